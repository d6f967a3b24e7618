// Suppliers' price lists: one price of one supplier for one item
// (collections "supplier-mats", "supplier-crafts", "supplier-product", which
// differ in what ProductId refers to), and the pricing scheme a supplier
// applies for one category ("supplier-calcprice").
#pragma once

#include <optional>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"
#include "db/model/setting.h"

namespace tolva::model {

struct SupplierPrice {
  ObjectId Id;
  ObjectId ProductId;  // a Material, Craft or Product, by collection
  ObjectId SupplierId;
  double Price = 0;
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const SupplierPrice&) const = default;
  // One record kind, three price lists, by what ProductId refers to.
  static constexpr Collection kMaterialPrices{"supplier-mats"};
  static constexpr Collection kCraftPrices{"supplier-crafts"};
  static constexpr Collection kProductPrices{"supplier-product"};
  static const Table& Fields();
};

struct SupplierCalcPrice {
  ObjectId Id;
  ObjectId SupplierId;
  std::optional<PriceCalc> Calc;  // the scheme, copied whole
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const SupplierCalcPrice&) const = default;
  static constexpr Collection kCollection{"supplier-calcprice"};
  static const Table& Fields();
};

}  // namespace tolva::model
