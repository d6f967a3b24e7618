// Small text rules shared by every package: UTF-8 sequence checks, the
// letter-case-blind comparison and lookup of keys (configuration keys, JSON
// members), and the printable form of outside text.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace tolva {

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or
// 0 when the bytes there are not one (overlong forms and surrogates
// included).
size_t Utf8SequenceLength(std::string_view s, size_t i);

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

}  // namespace tolva
