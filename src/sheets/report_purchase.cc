#include "sheets/report_purchase.h"

namespace tolva::sheets {

ReportPurchaseExcel::ReportPurchaseExcel(xlsx::Workbook& excel)
    : SheetWriter(excel, kTwelveColumns, "原材料采购单", 10) {}

ReportPurchaseExcel NewReportPurchaseExcel(xlsx::Workbook& excel) {
  return ReportPurchaseExcel(excel);
}

void ReportPurchaseExcel::Draws() {
  drawTitle();
  drawSubTitles();
  drawTableTitle();
  drawTableContent();
}

void ReportPurchaseExcel::drawTitle() {
  Row += 1;
  titleBlock(Row);
}

void ReportPurchaseExcel::drawSubTitles() {
  Row += 1;
  subTitleBlock(Row, HeadOf(Content));
  Row += 2;
}

void ReportPurchaseExcel::drawTableTitle() {
  Row += 1;
  purchaseHeaderBlock(Row, "数量", Content.Paper);
}

void ReportPurchaseExcel::drawTableContent() {
  Row += 2;
  if (!Content.Paper) return;
  // The bill's own quantity and amounts on every row, whatever its status.
  std::string confirmed = Count(Content.ConfirmCount);
  FormatToEmpty(confirmed);
  std::string budget = Money(Content.BudgetAmount);
  FormatToEmpty(budget);
  std::string real = Money(Content.RealAmount);
  FormatToEmpty(real);
  for (const model::PaperBill& item : *Content.Paper) {
    itemRow(Row, PurchaseItemCells(item, confirmed, budget, real));
    ++Row;
  }
}

ReportTotals DrawPurchaseReport(xlsx::Workbook& excel,
                                const std::vector<model::PurchaseBill>& bills,
                                std::string_view company) {
  ReportTotals totals;
  const std::string title = std::string(company) + "原材料采购单";
  int row = 0;    // the row the next block is drawn below
  int below = 0;  // the first row below the last block's items
  for (const model::PurchaseBill& bill : bills) {
    ReportPurchaseExcel writer = NewReportPurchaseExcel(excel);
    IRPurchBill& block = writer;
    block.SetRow(row);
    block.SetContent(bill);
    block.SetTitle(title);
    block.Draws();
    totals.budget += bill.BudgetAmount;
    totals.real += bill.RealAmount;
    below = block.GetRow();
    row = below + kPurchaseReportGapRows - 1;
  }
  // One empty row below the last block's items.
  totals.row = below + 1;
  ReportTotalRow(excel, totals.row, totals.budget, totals.real);
  return totals;
}

}  // namespace tolva::sheets
