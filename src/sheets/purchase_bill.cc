/*
 * Draws one purchase bill in two stages. The title, sub-titles and header are placed by Offset
 * alone; drawTableContent then sets Row from Offset, and the footer and sign-off follow the row it
 * ends on, which is why it has to run before them.
 */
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
  return purchaseHeaderBlock(Offset + 5, "下单数量", Content.Paper);
}

Status PurchaseBillExcel::drawTableContent() {
  Row = Offset + 7;
  // Without an item list Row stays at Offset + 7, and the footer is drawn there.
  if (!Content.Paper) return {};
  const bool complete = Content.Status == "complete";
  // The bill's own quantity and amounts, the same on every row.
  std::string confirmed = "-", real = "-";
  // Until the bill is complete its confirmed quantity and actual amount print as "-"; the budget
  // below is printed in every status.
  if (complete) {
    confirmed = Count(Content.ConfirmCount);
    FormatToEmpty(confirmed);
    real = Money(Content.RealAmount);
    FormatToEmpty(real);
  }
  std::string budget = Money(Content.BudgetAmount);
  FormatToEmpty(budget);
  for (const model::PaperBill& item : *Content.Paper) {
    (void)itemRow(Row, PurchaseItemCells(item, confirmed, budget, real));
    // Row moves on even when a row could not be written, so later items keep their places. With
    // Offset 0 and two items it ends at 9, the footer's row, and the sign-off starts in row 11.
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
