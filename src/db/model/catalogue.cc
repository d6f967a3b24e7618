#include "db/model/catalogue.h"

namespace tolva::model {
namespace {

template <class T>
Table CatalogueTable(std::string_view name) {
  return TableBuilder<T>(name)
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
}

}  // namespace

const Table& Material::Fields() {
  static const Table table = CatalogueTable<Material>("Material");
  return table;
}

const Table& Craft::Fields() {
  static const Table table = CatalogueTable<Craft>("Craft");
  return table;
}

const Table& Product::Fields() {
  static const Table table = CatalogueTable<Product>("Product");
  return table;
}

}  // namespace tolva::model
