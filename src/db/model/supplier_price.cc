#include "db/model/supplier_price.h"

namespace tolva::model {

const Table& SupplierPrice::Fields() {
  static const Table table = TableBuilder<SupplierPrice>("SupplierPrice")
                                 .Add("_id", &SupplierPrice::Id)
                                 .Add("productId", &SupplierPrice::ProductId)
                                 .Add("supplierId", &SupplierPrice::SupplierId)
                                 .Add("price", &SupplierPrice::Price)
                                 .Add("createTime", &SupplierPrice::CreateTime)
                                 .Add("updateTime", &SupplierPrice::UpdateTime)
                                 .Build();
  return table;
}

const Table& SupplierCalcPrice::Fields() {
  static const Table table = TableBuilder<SupplierCalcPrice>("SupplierCalcPrice")
                                 .Add("_id", &SupplierCalcPrice::Id)
                                 .Add("supplierId", &SupplierCalcPrice::SupplierId)
                                 .Add("calc", &SupplierCalcPrice::Calc)
                                 .Add("createTime", &SupplierCalcPrice::CreateTime)
                                 .Add("updateTime", &SupplierCalcPrice::UpdateTime)
                                 .Build();
  return table;
}

}  // namespace tolva::model
