#include "db/model/supplier.h"

namespace tolva::model {

const Table& Supplier::Fields() {
  static const Table table = TableBuilder<Supplier>("Supplier")
                                 .Add("_id", &Supplier::Id)
                                 .Add("name", &Supplier::Name)
                                 .Add("address", &Supplier::Address)
                                 .Add("phone", &Supplier::Phone)
                                 .Add("categorys", &Supplier::Categorys)
                                 .Add("category", &Supplier::Category)
                                 .Add("createTime", &Supplier::CreateTime)
                                 .Add("updateTime", &Supplier::UpdateTime)
                                 .Build();
  return table;
}

}  // namespace tolva::model
