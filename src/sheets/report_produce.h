// ReportProduceExcel: one completed processing bill as a block of the
// processing cost report. The upper part of the processing bill sheet
// (title, sub-titles, table header, item rows; no footer, no sign-off) at
// Offset, with the item rows' amount columns empty and the bill's amounts
// merged over them as numbers. The writer counts the amounts of a bill
// with items into BudgetCount and RealCount for the report's totals.
//
// DrawProduceReport lays a whole report out: one writer per bill on the
// same workbook, then the totals row.
#pragma once

#include <string_view>
#include <vector>

#include "db/model/bill.h"
#include "sheets/sheet_writer.h"

namespace tolva::sheets {

class ReportProduceExcel : public SheetWriter {
 public:
  model::ProduceBill Content;
  // The bill's budget and actual amounts once drawn; 0 for a bill without
  // items.
  double BudgetCount = 0;
  double RealCount = 0;

  // Draws the block from row Offset + 1; afterwards Row is the first row
  // below its items (Offset + 7 + items). Never fails.
  void Draws();

 private:
  friend ReportProduceExcel NewReportProduceExcel(xlsx::Workbook& excel);
  explicit ReportProduceExcel(xlsx::Workbook& excel);

  void drawTitle();
  void drawSubTitles();
  void drawTableTitle();
  void drawTableContent();
};

// A writer on `excel` titled "Veldmark加工单"; grid style without a font.
ReportProduceExcel NewReportProduceExcel(xlsx::Workbook& excel);

// Rows from one block's title to the next one's. A block of nine items
// fills them; a longer block pushes the following blocks down, so that
// the next title comes right below its last item row.
inline constexpr int kProduceReportBlockRows = 15;

// The processing cost report of `bills`, in their order: each block
// titled `company` + "加工单", the totals row one row below the last
// block's items.
ReportTotals DrawProduceReport(xlsx::Workbook& excel, const std::vector<model::ProduceBill>& bills,
                               std::string_view company);

}  // namespace tolva::sheets
