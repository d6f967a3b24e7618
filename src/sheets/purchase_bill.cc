#include "sheets/purchase_bill.h"

namespace tolva::sheets {

PurchaseBillExcel::PurchaseBillExcel(xlsx::Workbook& excel)
    : SheetWriter(excel, kTwelveColumns, "原材料采购单", 10) {}

PurchaseBillExcel NewPurchaseBill(xlsx::Workbook& excel) { return PurchaseBillExcel(excel); }

void PurchaseBillExcel::Draws() {
  (void)drawTitle();
  (void)drawSubTitles();
  (void)drawTableTitle();
  (void)drawTableContent();
  (void)drawTableFooter();
  (void)drawTableSignature();
}

Status PurchaseBillExcel::drawTitle() { return titleBlock(Offset + 1); }

Status PurchaseBillExcel::drawSubTitles() { return subTitleBlock(Offset + 2, HeadOf(Content)); }

Status PurchaseBillExcel::drawTableTitle() {
  const int h = Offset + 5;
  auto [u1, u2] = PriceUnits(Content.Paper);
  Status first;
  for (Status st :
       {twoRowCell('A', h, "采购项目"), twoRowCell('B', h, "规格(克)"),
        twoRowCell('E', h, "下单数量"), twoRowCell('F', h, "完成数量"),
        splitCell('C', 'D', h, "尺寸(mm)", "长", "宽"), splitCell('G', 'H', h, "单价", u1, u2),
        twoRowCell('I', h, "预算金额"), twoRowCell('J', h, "实际金额"),
        twoRowCell('K', h, "交货时间"), twoRowCell('L', h, "备注")}) {
    if (first.ok()) first = st;
  }
  return first;
}

Status PurchaseBillExcel::drawTableContent() {
  Row = Offset + 7;
  if (!Content.Paper) return {};
  const bool complete = Content.Status == "complete";
  // The bill's own quantity and amounts, the same on every row.
  std::string confirmed = "-", real = "-";
  if (complete) {
    confirmed = Count(Content.ConfirmCount);
    FormatToEmpty(confirmed);
    real = Money(Content.RealAmount);
    FormatToEmpty(real);
  }
  std::string budget = Money(Content.BudgetAmount);
  FormatToEmpty(budget);
  for (const model::PaperBill& item : *Content.Paper) {
    (void)itemRow(Row, {item.Name, item.Norm, item.Height, item.Width, Count(item.OrderCount),
                        confirmed, Money(item.Price), Money(item.Price2), budget, real,
                        DeliveryDate(item.DeliveryTime), item.Remark});
    ++Row;
  }
  return {};
}

Status PurchaseBillExcel::drawTableFooter() { return footerBlock(Row, Content.SendTo); }

Status PurchaseBillExcel::drawTableSignature() {
  Row += 2;
  return signatureBlock(Row, Content.UserName, Content.Reviewed, Signatures);
}

}  // namespace tolva::sheets
