/*
 * Gives the record codec the Go type names for its error messages and a text copy that replaces
 * invalid UTF-8.
 */
#include "base/text.h"
#include "codec/record_internal.h"

namespace tolva::codec::internal {

std::string GoTypeName(const model::Field& f) {
  using model::Kind;
  switch (f.kind) {
    case Kind::kText:
      return "string";
    case Kind::kDouble:
      return "float64";
    case Kind::kInt64:
      return "int64";
    case Kind::kInt32:
      return "int32";
    case Kind::kId:
      return "primitive.ObjectID";
    case Kind::kTime:
    case Kind::kOptTime:
      return "time.Time";
    case Kind::kOptBool:
      return "bool";
    case Kind::kTextList:
      return "[]string";
    case Kind::kIdList:
      return "[]primitive.ObjectID";
    case Kind::kRecord:
      return "model." + std::string(f.sub->name());
    case Kind::kRecordList:
      return "[]model." + std::string(f.sub->name());
  }
  return "?";
}

void AssignUtf8(std::string& out, std::string_view text) {
  // Pure ASCII text needs only this scan and one assign. Otherwise the ASCII prefix is copied
  // whole and the rest is checked sequence by sequence.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) {
    out.assign(text.data(), text.size());
    return;
  }
  out.assign(text.data(), i);
  while (i < text.size()) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      // Length 0 marks a bad byte. Only that byte is skipped, so FF 41 gives U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
}

}  // namespace tolva::codec::internal
