#include "base/text.h"

#include <cstdint>

namespace tolva {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string MaskUrlCredentials(std::string_view url, bool mask_token) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t comma = url.find(',', start);
    std::string_view one =
        url.substr(start, comma == std::string_view::npos ? url.npos : comma - start);
    size_t scheme = one.find("://");
    size_t user = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t at = one.substr(0, one.find_first_of("/?#", user)).rfind('@');
    bool has_user = at != std::string_view::npos && at >= user;
    size_t colon = has_user ? one.substr(0, at).find(':', user) : std::string_view::npos;
    bool has_password = colon != std::string_view::npos;
    if (!has_user || (!has_password && !mask_token)) {
      out += one;
    } else {
      out += one.substr(0, has_password ? colon + 1 : user);
      out += "******";
      out += one.substr(at);
    }
    if (comma == std::string_view::npos) break;
    out += ',';
    start = comma + 1;
  }
  return out;
}

namespace {

// The backslash escapes: a backslash as \\, LF CR TAB as \n \r \t, the
// rest of the C0 set and DEL as \xHH, every other byte kept. With `quote`
// the double quote is escaped too; with `go` (Go's %q) also BEL BS FF VT
// as \a \b \f \v and each byte that is not UTF-8 as \xHH.
void AppendBackslashed(std::string& out, std::string_view text, bool quote, bool go) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = go ? Utf8SequenceLength(text, i) : 1;
      if (n != 0) {
        i += n;
        continue;
      }
    } else if (c >= 0x20 && c != 0x7f && c != '\\' && (c != '"' || !quote)) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    out.push_back('\\');
    char named = 0;
    switch (c) {
      case '\\':
      case '"':
        named = static_cast<char>(c);
        break;
      case '\n':
        named = 'n';
        break;
      case '\r':
        named = 'r';
        break;
      case '\t':
        named = 't';
        break;
      case '\a':
        named = go ? 'a' : 0;
        break;
      case '\b':
        named = go ? 'b' : 0;
        break;
      case '\f':
        named = go ? 'f' : 0;
        break;
      case '\v':
        named = go ? 'v' : 0;
        break;
    }
    if (named != 0) {
      out.push_back(named);
    } else {
      out.push_back('x');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string Quoted(std::string_view text, bool go) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendBackslashed(out, text, true, go);
  out.push_back('"');
  return out;
}

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view text) {
  AppendBackslashed(out, text, false, false);
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendBackslashed(out, text, false, false);
  return out;
}

std::string QuoteControls(std::string_view text) { return Quoted(text, false); }

std::string GoQuote(std::string_view text) { return Quoted(text, true); }

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolva
