/*
 * Ties packs and production plans to their stored keys, with one table per nesting level. A
 * ProductPlan holds a Pack, which holds components, which hold stages. Only Pack and ProductPlan
 * name a collection of their own; the inner two are part of their owner. Each table is built on
 * first use and the same one is returned from then on.
 */
#include "db/model/pack.h"

namespace tolva::model {

const Table& ComponentStage::Fields() {
  using S = ComponentStage;
  // "id" and "_id" are two different things here: the client's own string for the stage, and the
  // ObjectId of the catalogue item it was copied from. Swapping them would lose the link to the
  // catalogue. BillId is text and not an ObjectId, so that empty can mean no bill.
  static const Table table = TableBuilder<S>("ComponentStage")
                                 .Add("id", &S::Id)
                                 .Add("_id", &S::TypeId)
                                 .Add("orderPrice", &S::OrderPrice)
                                 .Add("orderCount", &S::OrderCount)
                                 .Add("realPrice", &S::RealPrice)
                                 .Add("confirmCount", &S::RealCount)
                                 .Add("deliveryTime", &S::DeliveryTime)
                                 .Add("supplierInfo", &S::SupplierInfo)
                                 .Add("batchCount", &S::BatchCount)
                                 .Add("batchSizeWidth", &S::BatchSizeWidth)
                                 .Add("batchSizeHeight", &S::BatchSizeHeight)
                                 .Add("remark", &S::Remark)
                                 .Add("size", &S::Size)
                                 .Add("name", &S::Name)
                                 .Add("category", &S::Category)
                                 .Add("price", &S::Price)
                                 .Add("unit", &S::Unit)
                                 .Add("norm", &S::Norm)
                                 .Add("createTime", &S::CreateTime)
                                 .Add("updateTime", &S::UpdateTime)
                                 .Add("type", &S::Type)
                                 .Add("group", &S::Group)
                                 .Add("billId", &S::BillId)
                                 .Build();
  return table;
}

const Table& PackComponent::Fields() {
  using C = PackComponent;
  // Count and TotalPrice are plain stored values; nothing in this table derives them from the
  // stages.
  static const Table table = TableBuilder<C>("PackComponent")
                                 .Add("id", &C::Id)
                                 .Add("name", &C::Name)
                                 .Add("thumbnail", &C::Thumbnail)
                                 .Add("count", &C::Count)
                                 .Add("uv", &C::Uv)
                                 .Add("uvSize", &C::UvSize)
                                 .Add("stages", &C::Stages)
                                 .Add("remark", &C::Remark)
                                 .Add("totalPrice", &C::TotalPrice)
                                 .Build();
  return table;
}

const Table& Pack::Fields() {
  // CompCounts is a stored number beside the list, not one worked out on reading. Where the exact
  // count matters, take the length of Components.
  static const Table table = TableBuilder<Pack>("Pack")
                                 .Add("_id", &Pack::Id)
                                 .Add("name", &Pack::Name)
                                 .Add("thumbnail", &Pack::Thumbnail)
                                 .Add("compCounts", &Pack::CompCounts)
                                 .Add("designer", &Pack::Designer)
                                 .Add("components", &Pack::Components)
                                 .Add("createTime", &Pack::CreateTime)
                                 .Add("updateTime", &Pack::UpdateTime)
                                 .Build();
  return table;
}

const Table& ProductPlan::Fields() {
  using P = ProductPlan;
  // The three-argument Add gives the stored key first and the sent name second. Stored plans carry
  // the spelling "updteTime", so a query or sort on the collection must use it, while clients see
  // "updateTime".
  static const Table table = TableBuilder<P>("ProductPlan")
                                 .Add("_id", &P::Id)
                                 .Add("name", &P::Name)
                                 .Add("pack", &P::Pack)
                                 .Add("thumbnail", &P::Thumbnail)
                                 .Add("createUser", &P::CreateUser)
                                 .Add("total", &P::Total)
                                 .Add("status", &P::Status)
                                 .Add("totalPrice", &P::TotalPrice)
                                 .Add("updteTime", "updateTime", &P::UpdateTime)
                                 .Add("createTime", &P::CreateTime)
                                 .Build();
  return table;
}

}  // namespace tolva::model
