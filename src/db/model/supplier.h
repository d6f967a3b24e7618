// Suppliers (collection "supplier"), also embedded whole as the
// "supplierInfo" of pack stages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"

namespace tolva::model {

struct Supplier {
  ObjectId Id;
  std::string Name;
  std::string Address;
  std::string Phone;
  // The categories of goods and work offered; the list route filters on it.
  std::optional<std::vector<std::string>> Categorys;
  std::string Category;  // stored unchanged, not used by the service
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const Supplier&) const = default;
  static constexpr Collection kCollection{"supplier"};
  static const Table& Fields();
};

}  // namespace tolva::model
