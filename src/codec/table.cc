#include "codec/table.h"

#include "base/text.h"

namespace tolva::model {

Table::Table(std::string_view name, std::vector<Field> fields)
    : name_(name), fields_(std::move(fields)) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == "_id" && fields_[i].kind == Kind::kId) {
      id_ = static_cast<int>(i);
      break;
    }
  }
}

const Field* Table::FindJson(std::string_view key) const {
  return FindFold(fields_, key, [](const Field& f) { return std::string_view(f.json_key); });
}

const Field* Table::FindBson(std::string_view key, size_t& hint) const {
  const size_t n = fields_.size();
  for (size_t k = 0; k < n; ++k) {
    size_t i = hint + k;
    if (i >= n) i -= n;
    if (fields_[i].key == key) {
      hint = i + 1;
      return &fields_[i];
    }
  }
  return nullptr;
}

}  // namespace tolva::model
