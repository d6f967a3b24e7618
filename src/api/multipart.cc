#include "api/multipart.h"

#include <fmt/format.h>

#include <map>

#include "base/text.h"  // EqualFold, LowerAscii

namespace tolva::api {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: "A" (0x41) becomes 0x61. Neighbours such as "@"
  // (0x60 after it) and bytes from 0x80 up stay outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A character a boundary may hold (a blank only inside it).
bool IsBoundaryChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("'()+_,-./:=? ").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// Returns an empty token and leaves `s` alone when the first character does not fit, so callers
// must test for empty.
std::string_view TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted-string at the front of `s` (starting at its '"'), unescaped.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  std::string out;
  // Starts past the opening quote. `s` moves only when the closing quote is found; on failure it
  // is unchanged.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      // The character after a backslash is taken literally, even a quote. A backslash at the very
      // end means the closing quote is missing.
      if (++i == s.size()) break;
      c = s[i];
    }
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// A header value of the form `type; name=value; ...` (Content-Type,
// Content-Disposition): the type and parameter names in lower case, each
// value a token or a quoted-string. A parameter given twice is refused.
struct HeaderValue {
  std::string type;
  std::map<std::string, std::string> params;
};

Result<HeaderValue> ParseHeaderValue(std::string_view s) {
  HeaderValue out;
  SkipBlanks(s);
  std::string_view type = TakeToken(s);
  if (type.empty()) return Error("no type before its parameters");
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    std::string_view sub = TakeToken(s);
    if (sub.empty()) return Error(fmt::format("no subtype after \"{}/\"", type));
    out.type = LowerAscii(type) + "/" + LowerAscii(sub);
  } else {
    out.type = LowerAscii(type);
  }
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) return out;
    if (s.front() != ';') return Error(fmt::format("unexpected text after \"{}\"", out.type));
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty()) return out;  // a closing ";" is common enough to pass
    std::string name = LowerAscii(TakeToken(s));
    if (name.empty() || s.empty() || s.front() != '=')
      return Error("a parameter without a name or \"=\"");
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      std::optional<std::string> quoted = TakeQuoted(s);
      if (!quoted) return Error(fmt::format("the value of \"{}\" has no closing quote", name));
      value = std::move(*quoted);
    } else {
      value = std::string(TakeToken(s));
      if (value.empty()) return Error(fmt::format("parameter \"{}\" has no value", name));
    }
    if (!out.params.emplace(name, std::move(value)).second) {
      return Error(fmt::format("parameter \"{}\" given twice", name));
    }
  }
}

// What one part's header block says about it.
struct PartHeaders {
  std::optional<HeaderValue> disposition;
  // A view into the body, unlike the disposition, whose strings are copies because unescaping may
  // change them.
  std::string_view content_type;
};

// Reads the header lines of a part from `s` (just after its boundary line)
// up to and including the empty line that ends them.
Result<PartHeaders> ReadPartHeaders(std::string_view& s) {
  PartHeaders out;
  // Kept apart from content_type, since a Content-Type header with an empty value would otherwise
  // look like none and could be repeated.
  bool has_type = false;
  for (;;) {
    size_t end = s.find(kCrlf);
    if (end == std::string_view::npos) return Error("the body ends inside the part's headers");
    std::string_view line = s.substr(0, end);
    s.remove_prefix(end + kCrlf.size());
    if (line.empty()) return out;
    // Lines are split at CRLF only, so a lone CR or LF is still inside the line and is refused
    // here.
    for (char c : line) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f)
        return Error("a control character in the part's headers");
    }
    if (IsBlank(line.front())) return Error("a folded header line");
    std::string_view rest = line;
    std::string_view name = TakeToken(rest);
    if (name.empty() || rest.empty() || rest.front() != ':') {
      return Error("a header line that is not \"Name: value\"");
    }
    rest.remove_prefix(1);
    std::string_view value = TrimBlanks(rest);
    // Other headers must have valid syntax too, but their values are ignored.
    if (EqualFold(name, "Content-Disposition")) {
      if (out.disposition) return Error("Content-Disposition given twice");
      Result<HeaderValue> parsed = ParseHeaderValue(value);
      if (!parsed) return parsed.error().Wrap("Content-Disposition");
      out.disposition = std::move(*parsed);
    } else if (EqualFold(name, "Content-Type")) {
      if (has_type) return Error("Content-Type given twice");
      has_type = true;
      out.content_type = value;
    }
  }
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type) {
  Result<HeaderValue> parsed = ParseHeaderValue(content_type);
  // An empty Content-Type does not parse, yet it gets the "isn't multipart" message; other parse
  // failures are reported as malformed below.
  if ((parsed && parsed->type != "multipart/form-data") || TrimBlanks(content_type).empty()) {
    return Error("request Content-Type isn't multipart/form-data");
  }
  if (!parsed) return Error("malformed Content-Type: " + parsed.error().message());
  auto it = parsed->params.find("boundary");
  if (it == parsed->params.end()) return Error("multipart: no boundary in the Content-Type");
  const std::string& b = it->second;
  bool valid = !b.empty() && b.size() <= 70 && b.back() != ' ';
  for (char c : b) valid = valid && IsBoundaryChar(static_cast<unsigned char>(c));
  if (!valid) return Error("multipart: the Content-Type's boundary is not a valid boundary");
  return b;
}

Result<MultipartForm> MultipartForm::Read(std::string_view content_type, std::string_view body,
                                          uint64_t max_bytes) {
  Result<std::string> boundary = MultipartBoundary(content_type);
  if (!boundary) return boundary.error();
  if (body.size() > max_bytes) {
    return Error(fmt::format("multipart: a body of {} bytes is over the limit of {}", body.size(),
                             max_bytes));
  }
  const std::string dash = "--" + *boundary;
  const std::string delimiter = std::string(kCrlf) + dash;

  // The first boundary line opens the body, or follows a preamble.
  size_t at = 0;
  // At the very start the boundary needs no line break before it. Anywhere else it is searched for
  // with one, so that "--" and the boundary in the middle of a preamble line do not count.
  if (!body.starts_with(dash)) {
    at = body.find(delimiter);
    if (at == std::string_view::npos)
      return Error(fmt::format("multipart: no boundary \"{}\" in the body", dash));
    // Steps over the line break: `at` points at the "--" of a boundary line whenever the loop
    // starts a turn.
    at += kCrlf.size();
  }

  MultipartForm form;
  for (size_t n = 1;; ++n) {
    std::string_view rest = body.substr(at + dash.size());
    // Tested before the part limit, so a form of exactly 1000 parts is accepted when its closing
    // boundary comes up with n at 1001.
    if (rest.starts_with("--")) return form;  // the closing boundary; what follows is ignored
    auto fail = [n](std::string_view what) {
      return Error(fmt::format("multipart: part {}: {}", n, what));
    };
    if (n > kMaxParts) return Error(fmt::format("multipart: more than {} parts", kMaxParts));
    // Blanks may follow the boundary on its line; anything else before the line break is refused.
    SkipBlanks(rest);
    if (!rest.starts_with(kCrlf)) return fail("its boundary line goes on after the boundary");
    rest.remove_prefix(kCrlf.size());

    Result<PartHeaders> headers = ReadPartHeaders(rest);
    if (!headers) return fail(headers.error().message());
    const std::optional<HeaderValue>& disposition = headers->disposition;
    if (!disposition || disposition->type != "form-data")
      return fail("no Content-Disposition: form-data");
    auto name = disposition->params.find("name");
    if (name == disposition->params.end()) return fail("its Content-Disposition has no name");

    // The content ends where the line break before the next boundary line
    // starts; an empty part may meet that line without the line break.
    size_t end = 0, next = 0;
    // When the boundary follows the headers' empty line directly, both offsets stay 0 and the
    // content is empty.
    if (!rest.starts_with(dash)) {
      end = rest.find(delimiter);
      if (end == std::string_view::npos)
        return fail("the body ends before the part's closing boundary");
      // The line break belongs to the delimiter, not to the content: with 30 bytes of content, end
      // is 30 and next is 32.
      next = end + kCrlf.size();
    }

    FormPart part;
    part.name = name->second;
    if (auto filename = disposition->params.find("filename");
        filename != disposition->params.end()) {
      part.filename = filename->second;
    }
    part.content_type = headers->content_type;
    part.content = rest.substr(0, end);
    form.parts_.push_back(std::move(part));
    // Turns the offset in `rest` back into one in the body: if the content starts at 120 and next
    // is 32, the next turn starts at 152.
    at = static_cast<size_t>(rest.data() - body.data()) + next;
  }
}

const FormPart* MultipartForm::File(std::string_view name) const {
  for (const FormPart& part : parts_) {
    // A file input left blank is commonly sent with an empty file name, and such a part is passed
    // over.
    if (part.name == name && part.filename && !part.filename->empty()) return &part;
  }
  return nullptr;
}

}  // namespace tolva::api
