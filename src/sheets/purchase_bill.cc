#include "sheets/purchase_bill.h"

namespace tolva::sheets {

PurchaseBillExcel::PurchaseBillExcel(xlsx::Workbook& excel)
    : SheetWriter(excel, kTwelveColumns, "原材料采购单", 10) {}

PurchaseBillExcel NewPurchaseBill(xlsx::Workbook& excel) { return PurchaseBillExcel(excel); }

void PurchaseBillExcel::Draws() {
  drawTitle();
  drawSubTitles();
  drawTableTitle();
  drawTableContent();
  drawTableFooter();
  drawTableSignature();
}

void PurchaseBillExcel::drawTitle() { titleBlock(Offset + 1); }

void PurchaseBillExcel::drawSubTitles() { subTitleBlock(Offset + 2, HeadOf(Content)); }

void PurchaseBillExcel::drawTableTitle() {
  purchaseHeaderBlock(Offset + 5, "下单数量", Content.Paper);
}

void PurchaseBillExcel::drawTableContent() {
  Row = Offset + 7;
  if (!Content.Paper) return;
  const bool complete = Content.Status == model::kBillComplete;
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
    itemRow(Row, PurchaseItemCells(item, confirmed, budget, real));
    ++Row;
  }
}

void PurchaseBillExcel::drawTableFooter() { footerBlock(Row, Content.SendTo); }

void PurchaseBillExcel::drawTableSignature() {
  Row += 2;
  signatureBlock(Row, Content.UserName, Content.Reviewed, Signatures);
}

}  // namespace tolva::sheets
