// Small text rules shared by every package: UTF-8 sequence checks, the one
// ASCII letter-case fold and the case-blind comparison and lookup of keys
// (configuration keys, JSON members), and the escapers of outside text:
// JSON strings (answers and log entries), printed lines (bare, quoted, and
// as Go's %q) and HTML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace tolva {

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or
// 0 when the bytes there are not one (overlong forms and surrogates
// included).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// The ASCII letter case: only A-Z and a-z change, so every other byte (UTF-8
// text included) is kept.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);

// True when a and b are equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// The one case-blind key lookup (configuration keys, JSON members, field
// tables): the element of `range` whose key (`key_of(element)`) is `key`,
// or else the first whose key is `key` ignoring the case of ASCII letters;
// nullptr when there is none. An exact key wins over a folded one.
template <class Range, class KeyOf>
auto FindFold(Range&& range, std::string_view key, KeyOf key_of) -> decltype(&*std::begin(range)) {
  decltype(&*std::begin(range)) folded = nullptr;
  for (auto& element : range) {
    std::string_view k = key_of(element);
    if (k.size() != key.size()) continue;
    if (k == key) return &element;
    if (!folded && EqualFold(k, key)) folded = &element;
  }
  return folded;
}

// A connection URL (or several, joined by ",") with the password of each
// user part replaced by "******": "mongodb://user:******@host/db". With
// `mask_token`, a user part without a password is a token (as the bus takes
// it) and is masked whole: "nats://******@host".
std::string MaskUrlCredentials(std::string_view url, bool mask_token);

// Outside text (a request's path, a client's value inside an error) made
// safe to print on a line of its own: every control character is written
// as an escape, so the text can neither start a line nor move a terminal's
// cursor. CR, LF and TAB become \r \n \t, the rest of the C0 set and DEL
// become \xHH, and a backslash becomes \\ so that the escapes read back
// unambiguously. Every other byte is kept.
void AppendEscapedControls(std::string& out, std::string_view text);
std::string EscapeControls(std::string_view text);
// The same escapes in double quotes, the quote itself written as \":
// a"b<LF> -> "a\"b\n".
std::string QuoteControls(std::string_view text);
// A text as Go's %q prints it: QuoteControls, with BEL BS FF VT as \a \b
// \f \v and each byte that is not UTF-8 as \xHH as well.
std::string GoQuote(std::string_view text);

// Text made safe inside HTML, in text or in a quoted attribute: < > & " '
// as &lt; &gt; &amp; &#34; &#39;.
std::string EscapeHtml(std::string_view text);

// How a JSON string is escaped. Both forms write the quote and the backslash
// as \" and \\, LF CR TAB BS FF as \n \r \t \b \f and every other
// control character as \u00xx; DEL and valid UTF-8 are kept. They differ in
// the rest:
enum class JsonForm : uint8_t {
  // The service's answers, safe inside HTML and JavaScript as well: < > &
  // as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and a
  // byte that is not UTF-8 as \ufffd.
  kWeb,
  // Log entries: a byte that is not UTF-8 becomes U+FFFD itself, everything
  // else is kept.
  kPlain,
};

// Appends `s` escaped as the inside of a JSON string (no quotes around)
// to `out`: a std::string, or any buffer with append(first, last) and
// push_back (the log's). Runs of bytes that need no escape are copied whole:
// the answers' writer calls this for every text it writes.
template <JsonForm kForm, class Out>
void AppendJsonText(Out& out, std::string_view s);

// ---------------------------------------------------------------------------

namespace text_internal {

inline void Put(std::string& out, const char* p, size_t n) { out.append(p, n); }
template <class Out>
void Put(Out& out, const char* p, size_t n) {
  out.append(p, p + n);
}

// What a byte is to the JSON escaper: copied as it is (0), the first byte
// of a UTF-8 sequence (or not UTF-8) to be checked (1), or the letter of
// its escape: \n, \", ... and 'u' for \u00xx.
inline constexpr uint8_t kJsonCopy = 0;
inline constexpr uint8_t kJsonSequence = 1;
struct JsonClasses {
  uint8_t of[256];
};
constexpr JsonClasses MakeJsonClasses(JsonForm form) {
  JsonClasses t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = c >= 0x80 ? kJsonSequence : kJsonCopy;
    if (c < 0x20 || (form == JsonForm::kWeb && (c == '<' || c == '>' || c == '&'))) k = 'u';
    t.of[c] = k;
  }
  const char named[][2] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                           {'\t', 't'}, {'\b', 'b'},  {'\f', 'f'}};
  for (const auto& [c, letter] : named)
    t.of[static_cast<unsigned char>(c)] = static_cast<uint8_t>(letter);
  return t;
}
inline constexpr JsonClasses kJsonClasses[2] = {MakeJsonClasses(JsonForm::kWeb),
                                                MakeJsonClasses(JsonForm::kPlain)};

}  // namespace text_internal

template <JsonForm kForm, class Out>
void AppendJsonText(Out& out, std::string_view s) {
  using namespace text_internal;
  const uint8_t* classes = kJsonClasses[static_cast<int>(kForm)].of;
  const char* p = s.data();
  const size_t size = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < size) {
    const auto c = static_cast<unsigned char>(p[i]);
    const uint8_t k = classes[c];
    if (k == kJsonCopy) {
      ++i;
      continue;
    }
    if (k == kJsonSequence) {
      const size_t n = Utf8SequenceLength(s, i);
      // U+2028 and U+2029 (E2 80 A8/A9) end a JavaScript string literal.
      const bool separator = kForm == JsonForm::kWeb && n == 3 && c == 0xE2 &&
                             static_cast<unsigned char>(p[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      Put(out, p + run, i - run);
      if (separator) {
        Put(out, (p[i + 2] & 1) ? "\\u2029" : "\\u2028", 6);
        i += 3;
      } else if (kForm == JsonForm::kWeb) {
        Put(out, "\\ufffd", 6);
        ++i;
      } else {
        Put(out, "\xEF\xBF\xBD", 3);
        ++i;
      }
      run = i;
      continue;
    }
    Put(out, p + run, i - run);
    if (k == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      Put(out, u, 6);
    } else {
      const char named[2] = {'\\', static_cast<char>(k)};
      Put(out, named, 2);
    }
    run = ++i;
  }
  Put(out, p + run, size - run);
}

}  // namespace tolva
