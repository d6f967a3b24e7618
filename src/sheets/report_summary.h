// The cost summary: the bills of a cost report added up per supplier and
// per month of completion, with the grand total, as one sheet with a
// clustered column chart of budget against actual per supplier beside the
// table.
//
// The figures are those of the report over the same bills: a bill counts
// with the amounts the report's totals row takes of it (SummaryBillOf), and
// the grand total is summed in the bills' order as the report sums it, so
// that both print the same "%.3f".
//
//   std::vector<SummaryBill> rows;
//   for (const model::ProduceBill& b : bills) rows.push_back(SummaryBillOf(b));
//   ReportSummary summary = SummarizeReport(rows, supplier_names);
//   DrawReportSummary(workbook, summary, {.title = company + "加工单汇总"});
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_id.h"
#include "base/time.h"
#include "db/model/bill.h"
#include "xlsx/workbook.h"

namespace tolva::sheets {

// One bill as the summary counts it.
struct SummaryBill {
  ObjectId supplier;
  Time completed;
  double budget = 0;
  double real = 0;
};

// A processing bill counts its amounts only when it has items (a block
// without item rows adds nothing to the report's totals); a purchase bill
// always counts its own amounts.
SummaryBill SummaryBillOf(const model::ProduceBill& bill);
SummaryBill SummaryBillOf(const model::PurchaseBill& bill);

// One line of the summary: its name, how many bills it holds and their
// summed amounts.
struct SummaryLine {
  std::string name;
  int64_t bills = 0;
  double budget = 0;
  double real = 0;
};

struct ReportSummary {
  // One line per supplier, in the order of their first bill, named as
  // `supplier_names` names them, or by their id (24 hex digits) when it
  // does not (a supplier deleted since).
  std::vector<SummaryLine> suppliers;
  // One line per month of completion ("2024-03", local time), the earliest
  // first; bills without a completion time last, as "-".
  std::vector<SummaryLine> months;
  // Every bill, named "合计".
  SummaryLine total;
};

// Adds `bills` up. Each line sums its bills in their order; the total sums
// all of them in their order (not the lines), as the report does.
ReportSummary SummarizeReport(const std::vector<SummaryBill>& bills,
                              const std::map<ObjectId, std::string>& supplier_names);

// How the summary sheet looks beyond its figures.
struct SummaryLook {
  std::string title;
  // The table's font size, 0 for the workbook's default (11): that of the
  // report's blocks.
  double font_size = 0;
};

// Where DrawReportSummary put things, rows from 1.
struct SummaryLayout {
  int supplier_header = 0;  // the header row of the supplier table
  int supplier_total = 0;   // its "合计" row
  int month_header = 0;
  int month_total = 0;
};

// The summary on the workbook's sheet: the title over A to D (row 1), the
// supplier table from row 2 ("供应商", "单数", "预算金额", "实际金额"; one row
// per supplier, then "合计"), one empty row, then the month table alike
// ("月份" in A). Amounts are numbers shown as "0.000", holding the "%.3f"
// the report prints; every table cell is bordered and centred. The chart
// is anchored at F2: the suppliers' budget and actual amounts side by side.
// Never fails: a failing step is left out, as on the other sheets.
SummaryLayout DrawReportSummary(xlsx::Workbook& excel, const ReportSummary& summary,
                                const SummaryLook& look);

}  // namespace tolva::sheets
