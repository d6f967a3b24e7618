#include "codec/record_internal.h"

namespace tolva::codec::internal {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Length(std::string_view s, size_t i) {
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

}  // namespace

std::string GoTypeName(const model::Field& f) {
  using model::Kind;
  switch (f.kind) {
    case Kind::kText: return "string";
    case Kind::kDouble: return "float64";
    case Kind::kInt64: return "int64";
    case Kind::kInt32: return "int32";
    case Kind::kId: return "primitive.ObjectID";
    case Kind::kTime:
    case Kind::kOptTime: return "time.Time";
    case Kind::kOptBool: return "bool";
    case Kind::kTextList: return "[]string";
    case Kind::kIdList: return "[]primitive.ObjectID";
    case Kind::kRecord: return "model." + std::string(f.sub->name());
    case Kind::kRecordList: return "[]model." + std::string(f.sub->name());
  }
  return "?";
}

void AssignUtf8(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) {
    out.assign(text.data(), text.size());
    return;
  }
  out.assign(text.data(), i);
  while (i < text.size()) {
    size_t n = Utf8Length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
}

}  // namespace tolva::codec::internal
