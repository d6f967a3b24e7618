/*
 * Maps the service's small reference records (units, categories, company settings and price
 * calculations) to their stored keys. Each Fields builds its table once, on the first call, and
 * hands out a reference to that same table from then on.
 */
#include "db/model/setting.h"

namespace tolva::model {

const Table& Unit::Fields() {
  // Catalogue items keep a unit by name and not by id, so renaming a unit does not by itself
  // change the items that use it.
  static const Table table = TableBuilder<Unit>("Unit")
                                 .Add("_id", &Unit::Id)
                                 .Add("name", &Unit::Name)
                                 .Add("createTime", &Unit::CreateTime)
                                 .Build();
  return table;
}

const Table& Category::Fields() {
  // A bill's Type is the name of a category, so this name is a link as well as a label: a rename
  // has to take the stored bills into account.
  static const Table table = TableBuilder<Category>("Category")
                                 .Add("_id", &Category::Id)
                                 .Add("name", &Category::Name)
                                 .Add("letterName", &Category::LetterName)
                                 .Add("createTime", &Category::CreateTime)
                                 .Build();
  return table;
}

const Table& Setting::Fields() {
  static const Table table = TableBuilder<Setting>("Setting")
                                 .Add("_id", &Setting::Id)
                                 .Add("updateTime", &Setting::UpdateTime)
                                 .Add("address", &Setting::Address)
                                 .Add("companyName", &Setting::CompanyName)
                                 .Add("phone", &Setting::Phone)
                                 .Build();
  return table;
}

const Table& PriceCalc::Fields() {
  // The parameters are five separate keys and not a list, so a sixth needs its own member and its
  // own line here.
  static const Table table = TableBuilder<PriceCalc>("PriceCalc")
                                 .Add("_id", &PriceCalc::Id)
                                 .Add("category", &PriceCalc::Category)
                                 .Add("name", &PriceCalc::Name)
                                 .Add("remark", &PriceCalc::Remark)
                                 .Add("param1", &PriceCalc::Param1)
                                 .Add("param2", &PriceCalc::Param2)
                                 .Add("param3", &PriceCalc::Param3)
                                 .Add("param4", &PriceCalc::Param4)
                                 .Add("param5", &PriceCalc::Param5)
                                 .Add("createTime", &PriceCalc::CreateTime)
                                 .Add("updateTime", &PriceCalc::UpdateTime)
                                 .Add("isDefault", &PriceCalc::IsDefault)
                                 .Build();
  return table;
}

}  // namespace tolva::model
