#include "sheets/report_produce.h"

#include <algorithm>
#include <string>

namespace tolva::sheets {

ReportProduceExcel::ReportProduceExcel(xlsx::Workbook& excel)
    : SheetWriter(excel, kTwelveColumns, std::string(kDefaultCompanyName) + "加工单", 0) {}

ReportProduceExcel NewReportProduceExcel(xlsx::Workbook& excel) {
  return ReportProduceExcel(excel);
}

void ReportProduceExcel::Draws() {
  drawTitle();
  drawSubTitles();
  drawTableTitle();
  drawTableContent();
}

void ReportProduceExcel::drawTitle() { titleBlock(Offset + 1); }

void ReportProduceExcel::drawSubTitles() { subTitleBlock(Offset + 2, HeadOf(Content)); }

void ReportProduceExcel::drawTableTitle() { produceHeaderBlock(Offset + 5); }

void ReportProduceExcel::drawTableContent() {
  Row = Offset + 7;
  if (!Content.Produces || Content.Produces->empty()) return;
  const int first = Row;
  for (const model::ProduceBillData& item : *Content.Produces) {
    // The report shows each item's completed count whatever the status.
    std::string confirmed = Count(item.ConfirmCount);
    FormatToEmpty(confirmed);
    itemRow(Row, ProduceItemCells(item, std::move(confirmed), ""));
    ++Row;
  }
  amountBlock(first, Row - 1, Content.BudgetAmount, Content.RealAmount);
  BudgetCount += Content.BudgetAmount;
  RealCount += Content.RealAmount;
}

ReportTotals DrawProduceReport(xlsx::Workbook& excel, const std::vector<model::ProduceBill>& bills,
                               std::string_view company) {
  ReportTotals totals;
  const std::string title = std::string(company) + "加工单";
  int offset = 0, row = 0;
  for (const model::ProduceBill& bill : bills) {
    ReportProduceExcel block = NewReportProduceExcel(excel);
    block.Content = bill;
    block.Title = title;
    block.Offset = offset;
    block.Draws();
    totals.budget += block.BudgetCount;
    totals.real += block.RealCount;
    row = block.Row;
    // The next title goes 15 rows down, or right below a longer block.
    offset = std::max(offset + kProduceReportBlockRows, row - 1);
  }
  totals.row = row + 1;
  ReportTotalRow(excel, totals.row, totals.budget, totals.real);
  return totals;
}

}  // namespace tolva::sheets
