// Materials, crafts and finished products: the three basic catalogue lists
// (collections "material", "craft", "product"). The three records have one
// shape, CatalogueItem, and differ only in the list they belong to: its
// record name (shown in decoding errors) and its collection.
#pragma once

#include <string>
#include <string_view>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"

namespace tolva::model {

struct MaterialList {
  static constexpr std::string_view kName = "Material";
  static constexpr Collection kCollection{"material"};
};
struct CraftList {
  static constexpr std::string_view kName = "Craft";
  static constexpr Collection kCollection{"craft"};
};
struct ProductList {
  static constexpr std::string_view kName = "Product";
  static constexpr Collection kCollection{"product"};
};

template <class List>
struct CatalogueItem {
  ObjectId Id;
  std::string Name;
  std::string Unit;  // a name from the units list, not checked
  double Price = 0;
  std::string Norm;
  std::string Category;
  std::string Remark;
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const CatalogueItem&) const = default;
  static constexpr Collection kCollection = List::kCollection;
  static const Table& Fields();
};

using Material = CatalogueItem<MaterialList>;
using Craft = CatalogueItem<CraftList>;
using Product = CatalogueItem<ProductList>;

extern template struct CatalogueItem<MaterialList>;
extern template struct CatalogueItem<CraftList>;
extern template struct CatalogueItem<ProductList>;

}  // namespace tolva::model
