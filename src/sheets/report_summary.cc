#include "sheets/report_summary.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "sheets/sheet_writer.h"

namespace tolva::sheets {
namespace {

using xlsx::Ref;

constexpr double kTitleHeight = 23;
constexpr double kRowHeight = 21;
constexpr std::string_view kNoMonth = "-";
constexpr int kChartHeight = 360;
constexpr int kChartMinWidth = 640;
constexpr int kChartMaxWidth = 2400;
constexpr int kChartWidthPerSupplier = 48;

void Add(SummaryLine& line, const SummaryBill& bill) {
  ++line.bills;
  line.budget += bill.budget;
  line.real += bill.real;
}

// "2024-03" of a local day "2024-03-05".
std::string MonthOf(Time t) {
  if (t.IsZero()) return std::string(kNoMonth);
  std::string day = DeliveryDate(t);
  return day.substr(0, day.size() - 3);
}

// The amount the report prints, as a number: "%.3f" of it reads back as
// the report's text.
double Printed(double amount) {
  std::string text = Money(amount);
  return std::strtod(text.c_str(), nullptr);
}

xlsx::StyleId Register(xlsx::Workbook& wb, const xlsx::Style& style) {
  Result<xlsx::StyleId> id = wb.NewStyle(style);
  return id.ok() ? *id : 0;
}

struct TableStyles {
  xlsx::StyleId text;
  xlsx::StyleId amount;
};

// A line of a table in row r: name, bill count, budget, actual.
void LineRow(xlsx::Workbook& wb, int r, const SummaryLine& line, const TableStyles& styles) {
  Step(wb).Text(Ref('A', r), line.name).Style(Ref('A', r), Ref('A', r), styles.text);
  Step(wb)
      .Number(Ref('B', r), static_cast<double>(line.bills))
      .Style(Ref('B', r), Ref('B', r), styles.text);
  Step(wb).Number(Ref('C', r), Printed(line.budget)).Style(Ref('C', r), Ref('C', r), styles.amount);
  Step(wb).Number(Ref('D', r), Printed(line.real)).Style(Ref('D', r), Ref('D', r), styles.amount);
  Step(wb).RowHeight(r, kRowHeight);
}

// A table from row h: its header, its lines, the total. Answers the total's
// row.
int Table(xlsx::Workbook& wb, int h, std::string_view first, const std::vector<SummaryLine>& lines,
          const SummaryLine& total, const TableStyles& styles) {
  const std::string_view captions[] = {first, "单数", "预算金额", "实际金额"};
  for (int i = 0; i < 4; ++i) {
    const xlsx::CellRef at = Ref(static_cast<char>('A' + i), h);
    Step(wb).Text(at, captions[i]).Style(at, at, styles.text);
  }
  Step(wb).RowHeight(h, kRowHeight);
  int r = h + 1;
  for (const SummaryLine& line : lines) LineRow(wb, r++, line, styles);
  LineRow(wb, r, total, styles);
  return r;
}

}  // namespace

SummaryBill SummaryBillOf(const model::ProduceBill& bill) {
  const bool items = bill.Produces && !bill.Produces->empty();
  return {bill.SupplierId, bill.CompleteTime, items ? bill.BudgetAmount : 0,
          items ? bill.RealAmount : 0};
}

SummaryBill SummaryBillOf(const model::PurchaseBill& bill) {
  return {bill.SupplierId, bill.CompleteTime, bill.BudgetAmount, bill.RealAmount};
}

ReportSummary SummarizeReport(const std::vector<SummaryBill>& bills,
                              const std::map<ObjectId, std::string>& supplier_names) {
  ReportSummary out;
  out.total.name = "合计";
  std::map<ObjectId, size_t> supplier_line;
  std::map<std::string, SummaryLine> months;
  for (const SummaryBill& bill : bills) {
    auto [at, added] = supplier_line.try_emplace(bill.supplier, out.suppliers.size());
    if (added) {
      auto named = supplier_names.find(bill.supplier);
      out.suppliers.push_back(
          {.name = named != supplier_names.end() ? named->second : bill.supplier.Hex()});
    }
    Add(out.suppliers[at->second], bill);
    std::string month = MonthOf(bill.completed);
    SummaryLine& line = months[month];
    if (line.name.empty()) line.name = month;
    Add(line, bill);
    Add(out.total, bill);
  }
  // "YYYY-MM" sorts by time; the bills without a month go last.
  auto none = months.find(std::string(kNoMonth));
  for (auto& [month, line] : months) {
    if (month != kNoMonth) out.months.push_back(std::move(line));
  }
  if (none != months.end()) out.months.push_back(std::move(none->second));
  return out;
}

SummaryLayout DrawReportSummary(xlsx::Workbook& excel, const ReportSummary& summary,
                                const SummaryLook& look) {
  xlsx::Style grid{.border = xlsx::Borders::All(),
                   .horizontal = xlsx::HAlign::kCenter,
                   .vertical = xlsx::VAlign::kCenter,
                   .size = look.font_size};
  xlsx::Style amount = grid;
  amount.number_format = "0.000";
  const TableStyles styles{Register(excel, grid), Register(excel, amount)};
  const xlsx::StyleId title = Register(excel, {.horizontal = xlsx::HAlign::kCenter,
                                               .vertical = xlsx::VAlign::kCenter,
                                               .bold = true,
                                               .size = 18});

  // The page: as the report's.
  Step(excel)
      .ColWidth("A", "A", 28)
      .ColWidth("B", "B", 8)
      .ColWidth("C", "D", 16)
      .Margins({.top = 0, .left = 0.15, .right = 0})
      .PageSetup(kPrintedPage);
  Step(excel)
      .Merge(Ref('A', 1), Ref('D', 1))
      .Style(Ref('A', 1), Ref('A', 1), title)
      .RowHeight(1, kTitleHeight)
      .Text(Ref('A', 1), look.title);

  SummaryLayout at;
  at.supplier_header = 2;
  at.supplier_total =
      Table(excel, at.supplier_header, "供应商", summary.suppliers, summary.total, styles);
  at.month_header = at.supplier_total + 2;
  at.month_total = Table(excel, at.month_header, "月份", summary.months, summary.total, styles);

  if (!summary.suppliers.empty()) {
    const int first = at.supplier_header + 1, last = at.supplier_total - 1;
    xlsx::Chart chart{
        .anchor = Ref('F', at.supplier_header),
        .width = std::clamp(kChartWidthPerSupplier * static_cast<int>(summary.suppliers.size()),
                            kChartMinWidth, kChartMaxWidth),
        .height = kChartHeight,
        .title = "预算金额与实际金额",
        .x_axis = "供应商",
        .y_axis = "金额",
    };
    for (char column : {'C', 'D'}) {
      chart.series.push_back({.name = Ref(column, at.supplier_header),
                              .categories = {Ref('A', first), Ref('A', last)},
                              .values = {Ref(column, first), Ref(column, last)}});
    }
    (void)excel.AddChart(chart);  // a chart that can not be drawn is left out
  }
  return at;
}

}  // namespace tolva::sheets
