/*
 * Defines the one Fields that materials, crafts and products share; the List parameter supplies
 * the record name, and the keys are the same for all three.
 */
#include "db/model/catalogue.h"

namespace tolva::model {

template <class List>
const Table& CatalogueItem<List>::Fields() {
  using T = CatalogueItem<List>;
  static const Table table = TableBuilder<T>(List::kName)
                                 .Add("_id", &T::Id)
                                 .Add("name", &T::Name)
                                 .Add("unit", &T::Unit)
                                 .Add("price", &T::Price)
                                 .Add("norm", &T::Norm)
                                 .Add("category", &T::Category)
                                 .Add("remark", &T::Remark)
                                 .Add("createTime", &T::CreateTime)
                                 .Add("updateTime", &T::UpdateTime)
                                 .Build();
  return table;
}

// The template body is visible only in this source file, so a new list needs its line here as well
// as the extern one in the header, or linking fails.
template struct CatalogueItem<MaterialList>;
template struct CatalogueItem<CraftList>;
template struct CatalogueItem<ProductList>;

}  // namespace tolva::model
