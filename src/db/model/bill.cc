#include "db/model/bill.h"

namespace tolva::model {

const Table& BillHeader::Fields() {
  using B = BillHeader;
  // Nothing here sets a value: Reviewed is 0 in a fresh BillHeader, so the code that creates a
  // bill has to put in the -1 itself. A member added to the struct but not here would still count
  // in the defaulted operator==, though the table would not know it.
  static const Table table = TableBuilder<B>("BillHeader")
                                 .Add("_id", &B::Id)
                                 .Add("packId", &B::PackId)
                                 .Add("planId", &B::PlanId)
                                 .Add("supplierId", &B::SupplierId)
                                 .Add("userId", &B::UserId)
                                 .Add("userName", &B::UserName)
                                 .Add("type", &B::Type)
                                 .Add("status", &B::Status)
                                 .Add("reviewed", &B::Reviewed)
                                 .Add("signUsers", &B::SignUsers)
                                 .Add("createTime", &B::CreateTime)
                                 .Add("updateTime", &B::UpdateTime)
                                 .Add("completeTime", &B::CompleteTime)
                                 .Build();
  return table;
}

const Table& PaperBill::Fields() {
  using P = PaperBill;
  // These rows are held inside a PurchaseBill and so have no id of their own. Width and Height are
  // text, while the prices are doubles.
  static const Table table = TableBuilder<P>("PaperBill")
                                 .Add("name", &P::Name)
                                 .Add("norm", &P::Norm)
                                 .Add("width", &P::Width)
                                 .Add("height", &P::Height)
                                 .Add("price", &P::Price)
                                 .Add("price2", &P::Price2)
                                 .Add("priceUnit", &P::PriceUnit)
                                 .Add("price2Unit", &P::Price2Unit)
                                 .Add("orderCount", &P::OrderCount)
                                 .Add("remark", &P::Remark)
                                 .Add("deliveryTime", &P::DeliveryTime)
                                 .Build();
  return table;
}

const Table& ProduceBillData::Fields() {
  using P = ProduceBillData;
  // Price2, BatchCount and CraftNum have to stay listed although they are only stored and
  // returned, since the table is what ties them to their keys.
  static const Table table = TableBuilder<P>("ProduceBillData")
                                 .Add("name", &P::Name)
                                 .Add("norm", &P::Norm)
                                 .Add("price", &P::Price)
                                 .Add("price2", &P::Price2)
                                 .Add("orderCount", &P::OrderCount)
                                 .Add("remark", &P::Remark)
                                 .Add("paper", &P::Paper)
                                 .Add("paperSize", &P::PaperSize)
                                 .Add("printSize", &P::PrintSize)
                                 .Add("deliveryTime", &P::DeliveryTime)
                                 .Add("confirmCount", &P::ConfirmCount)
                                 .Add("batchCount", &P::BatchCount)
                                 .Add("craftNum", &P::CraftNum)
                                 .Build();
  return table;
}

const Table& ProductBillData::Fields() {
  using P = ProductBillData;
  // A finished product carries one price and one unit, where a PaperBill row has two prices, each
  // with its own unit.
  static const Table table = TableBuilder<P>("ProductBillData")
                                 .Add("name", &P::Name)
                                 .Add("norm", &P::Norm)
                                 .Add("price", &P::Price)
                                 .Add("orderCount", &P::OrderCount)
                                 .Add("remark", &P::Remark)
                                 .Add("deliveryTime", &P::DeliveryTime)
                                 .Add("confirmCount", &P::ConfirmCount)
                                 .Add("unit", &P::Unit)
                                 .Build();
  return table;
}

const Table& PurchaseBill::Fields() {
  using B = PurchaseBill;
  // The base comes first so that the header fields lead in the same order for all three kinds; a
  // field added to BillHeader's table reaches them all. PaperBill rows have no confirm count, so a
  // purchase has only the one on the bill.
  static const Table table = TableBuilder<B>("PurchaseBill")
                                 .AddBase<BillHeader>()
                                 .Add("supplier", &B::Supplier)
                                 .Add("sendTo", &B::SendTo)
                                 .Add("productName", &B::ProductName)
                                 .Add("papers", &B::Paper)
                                 .Add("serialNumber", &B::SerialNumber)
                                 .Add("remark", &B::Remark)
                                 .Add("realAmount", &B::RealAmount)
                                 .Add("budgetAmount", &B::BudgetAmount)
                                 .Add("confirmCount", &B::ConfirmCount)
                                 .Build();
  return table;
}

const Table& ProduceBill::Fields() {
  using B = ProduceBill;
  // This kind has no remark on the bill itself, unlike the other two; its remarks live in the rows
  // of Produces. That list is optional, so a bill without one and a bill with an empty one compare
  // as different.
  static const Table table = TableBuilder<B>("ProduceBill")
                                 .AddBase<BillHeader>()
                                 .Add("confirmCount", &B::ConfirmCount)
                                 .Add("realAmount", &B::RealAmount)
                                 .Add("budgetAmount", &B::BudgetAmount)
                                 .Add("supplier", &B::Supplier)
                                 .Add("sendTo", &B::SendTo)
                                 .Add("productName", &B::ProductName)
                                 .Add("produces", &B::Produces)
                                 .Add("serialNumber", &B::SerialNumber)
                                 .Build();
  return table;
}

const Table& ProductBill::Fields() {
  using B = ProductBill;
  // The rows go under "products", where the other kinds use "papers" and "produces", so code
  // reading the items has to know the kind of bill first.
  static const Table table = TableBuilder<B>("ProductBill")
                                 .AddBase<BillHeader>()
                                 .Add("confirmCount", &B::ConfirmCount)
                                 .Add("realAmount", &B::RealAmount)
                                 .Add("budgetAmount", &B::BudgetAmount)
                                 .Add("supplier", &B::Supplier)
                                 .Add("sendTo", &B::SendTo)
                                 .Add("productName", &B::ProductName)
                                 .Add("products", &B::Products)
                                 .Add("serialNumber", &B::SerialNumber)
                                 .Add("remark", &B::Remark)
                                 .Build();
  return table;
}

const Table& Increment::Fields() {
  // Index is 32 bits wide here but 64 in SerialClaim, so a value going from a claim to a counter
  // is narrowed.
  static const Table table = TableBuilder<Increment>("Increment")
                                 .Add("_id", &Increment::Id)
                                 .Add("index", &Increment::Index)
                                 .Add("type", &Increment::Type)
                                 .Build();
  return table;
}

const Table& SerialClaim::Fields() {
  // Id is a string rather than an ObjectId because the serial number itself is the key:
  // "CG-000001" goes with index 1.
  static const Table table = TableBuilder<SerialClaim>("SerialClaim")
                                 .Add("_id", &SerialClaim::Id)
                                 .Add("type", &SerialClaim::Type)
                                 .Add("index", &SerialClaim::Index)
                                 .Add("createTime", &SerialClaim::CreateTime)
                                 .Build();
  return table;
}

const Table& BillSignOff::Fields() {
  using B = BillSignOff;
  static const Table table = TableBuilder<B>("BillSignOff")
                                 .Add("_id", &B::Id)
                                 .Add("collection", &B::BillCollection)
                                 .Add("billId", &B::BillId)
                                 .Add("seq", &B::Seq)
                                 .Add("userId", &B::UserId)
                                 .Add("signUsers", &B::SignUsers)
                                 .Add("updateTime", &B::UpdateTime)
                                 .Add("basedOn", &B::BasedOn)
                                 .Add("life", &B::Life)
                                 .Add("cleared", &B::Cleared)
                                 .Build();
  return table;
}

}  // namespace tolva::model
