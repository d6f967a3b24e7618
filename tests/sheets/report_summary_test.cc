// The cost summary: its arithmetic over the bills of a report (suppliers in
// the order of their first bill and named by id when unknown, local months
// in order with the bills without a completion time last, the total summed
// in the bills' order as the report sums it, processing bills without
// items counted without their amounts), and the sheet it is drawn as,
// written and read back: the tables in bordered cells with amounts shown
// as "0.000", and the chart beside them reading the supplier table.
#include "sheets/report_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheets/sheet_test_util.h"
#include "xlsx/chart_test_util.h"
#include "xlsx/writer.h"

namespace tolva::sheets {
namespace {

using testing::At;
using testing::IsGrid;
using testing::Shown;
using testing::StyleAt;
using testing::TextOf;

const ObjectId kA = *ObjectId::FromHex("66d000000000000000000001");
const ObjectId kB = *ObjectId::FromHex("66d000000000000000000002");
const ObjectId kGone = *ObjectId::FromHex("66d0000000000000000000ff");

class ReportSummaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::SheetTestSetup(); }  // UTC+8
};

SummaryBill Bill(ObjectId supplier, const char* completed, double budget, double real) {
  return {supplier, completed ? At(completed) : Time(), budget, real};
}

TEST_F(ReportSummaryTest, LinesPerSupplierAndMonth) {
  const std::vector<SummaryBill> bills{
      Bill(kB, "2024-04-02T02:00:00Z", 10, 9),
      Bill(kA, "2024-03-31T16:30:00Z", 20, 18),   // 2024-04-01 00:30 local
      Bill(kGone, "2024-03-31T15:30:00Z", 5, 4),  // 2024-03-31 23:30 local
      Bill(kB, nullptr, 1, 1),
      Bill(ObjectId(), "2023-12-20T02:00:00Z", 2, 2),
      Bill(kA, "2024-04-20T02:00:00Z", 30, 27),
  };
  ReportSummary s = SummarizeReport(bills, {{kA, "甲厂"}, {kB, "乙厂"}});
  struct Want {
    std::string name;
    int64_t bills;
    double budget, real;
  };
  auto expect = [](const std::vector<SummaryLine>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].bills, want[i].bills);
      EXPECT_EQ(got[i].budget, want[i].budget);
      EXPECT_EQ(got[i].real, want[i].real);
    }
  };
  expect(s.suppliers, {{"乙厂", 2, 11, 10},
                       {"甲厂", 2, 50, 45},
                       {"66d0000000000000000000ff", 1, 5, 4},
                       {"000000000000000000000000", 1, 2, 2}});
  expect(s.months,
         {{"2023-12", 1, 2, 2}, {"2024-03", 1, 5, 4}, {"2024-04", 3, 60, 54}, {"-", 1, 1, 1}});
  expect({s.total}, {{"合计", 6, 68, 61}});
}

TEST_F(ReportSummaryTest, TheTotalIsSummedAsTheReportSumsIt) {
  // Summed in the bills' order 1e16 + 1 is lost beside 1e16 and the total
  // is 0; the suppliers' lines (1e16 - 1e16, and 1) would add up to 1.
  const std::vector<SummaryBill> bills{Bill(kA, nullptr, 1e16, 1e16), Bill(kB, nullptr, 1, 1),
                                       Bill(kA, nullptr, -1e16, -1e16)};
  ReportSummary s = SummarizeReport(bills, {});
  double report = 0;
  for (const SummaryBill& b : bills) report += b.budget;
  EXPECT_EQ(s.total.budget, report);
  EXPECT_EQ(s.total.real, 0);
  EXPECT_EQ(s.suppliers[0].budget + s.suppliers[1].budget, 1);

  // What a bill counts with: a processing bill without items adds no
  // amounts (its report block has no amount cells); a purchase bill always
  // adds its own.
  model::ProduceBill produce;
  produce.SupplierId = kA;
  produce.BudgetAmount = 100;
  produce.RealAmount = 90;
  EXPECT_EQ(SummaryBillOf(produce).budget, 0);
  produce.Produces.emplace();
  EXPECT_EQ(SummaryBillOf(produce).real, 0);
  produce.Produces->emplace_back();
  EXPECT_EQ(SummaryBillOf(produce).budget, 100);
  EXPECT_EQ(SummaryBillOf(produce).real, 90);
  EXPECT_EQ(SummaryBillOf(produce).supplier, kA);
  model::PurchaseBill purchase;
  purchase.BudgetAmount = 7;
  purchase.RealAmount = 6;
  EXPECT_EQ(SummaryBillOf(purchase).budget, 7);
  EXPECT_EQ(SummaryBillOf(purchase).real, 6);
}

TEST_F(ReportSummaryTest, SheetTablesAndChart) {
  const std::vector<SummaryBill> bills{
      Bill(kA, "2024-03-05T02:00:00Z", 1000.0004, 900.25),
      Bill(kB, "2024-04-05T02:00:00Z", 200, 150.125),
      Bill(kA, "2024-04-06T02:00:00Z", 0.1, 0.5),
  };
  xlsx::Workbook wb;
  SummaryLayout at = DrawReportSummary(wb, SummarizeReport(bills, {{kA, "甲厂"}, {kB, "乙厂"}}),
                                       {.title = "苏州某某包装加工单汇总", .font_size = 10});
  EXPECT_EQ(at.supplier_header, 2);
  EXPECT_EQ(at.supplier_total, 5);
  EXPECT_EQ(at.month_header, 7);
  EXPECT_EQ(at.month_total, 10);
  testing::ExpectTexts(wb, {
                               {"A1", "苏州某某包装加工单汇总"},
                               {"A2", "供应商"},
                               {"B2", "单数"},
                               {"C2", "预算金额"},
                               {"D2", "实际金额"},
                               {"A3", "甲厂"},
                               {"B3", "#2"},
                               {"C3", "#1000.1"},  // 1000.1004 as "%.3f" prints it
                               {"D3", "#900.75"},
                               {"A4", "乙厂"},
                               {"A5", "合计"},
                               {"B5", "#3"},
                               {"D5", "#1050.875"},
                               {"A6", "<none>"},
                               {"A7", "月份"},
                               {"A8", "2024-03"},
                               {"A9", "2024-04"},
                               {"C9", "#200.1"},
                               {"A10", "合计"},
                               {"C10", "#1200.1"},
                           });
  EXPECT_TRUE(testing::IsMerged(wb, "A1:D1"));
  for (const char* ref : {"A2", "A3", "B3", "C3", "D5", "A10", "D10"}) {
    SCOPED_TRACE(ref);
    EXPECT_TRUE(IsGrid(StyleAt(wb, ref)));
    EXPECT_EQ(StyleAt(wb, ref)->size, 10);
  }
  EXPECT_EQ(StyleAt(wb, "C3")->number_format, "0.000");
  EXPECT_EQ(StyleAt(wb, "B3")->number_format, "");
  ASSERT_EQ(wb.Charts().size(), 1u);
  const xlsx::Chart& chart = wb.Charts()[0];
  EXPECT_EQ(chart.anchor.Name(), "F2");
  ASSERT_EQ(chart.series.size(), 2u);
  EXPECT_EQ(chart.series[0].name.Name(), "C2");
  EXPECT_EQ(chart.series[0].categories.Name(), "A3:A4");
  EXPECT_EQ(chart.series[0].values.Name(), "C3:C4");
  EXPECT_EQ(chart.series[1].values.Name(), "D3:D4");

  // Written: each amount shows with three decimals, in the sheets' font
  // and borders; the chart holds the suppliers' amounts.
  Result<std::string> file = xlsx::WriteXlsx(wb);
  ASSERT_TRUE(file.ok()) << file.error().message();
  rapidjson::Document book = testing::ReadBack(*file);
  ASSERT_TRUE(book.HasMember("cells"));
  testing::ExpectPrintedLandscapeOnePageWide(book);
  const auto& amount = testing::CellOf(book, "C3");
  ASSERT_TRUE(amount.IsObject());
  EXPECT_EQ(TextOf(amount["numberFormat"]), "0.000");
  EXPECT_EQ(TextOf(amount["font"]["name"]), "宋体");
  EXPECT_EQ(TextOf(amount["border"]["bottom"]["style"]), "thin");
  EXPECT_EQ(amount["value"].GetDouble(), 1000.1);
  EXPECT_TRUE(testing::CellOf(book, "A1")["font"]["bold"].GetBool());
  rapidjson::Document charts = testing::ChartsOf(*file);
  ASSERT_EQ(charts["charts"].Size(), 1u);
  const auto& series = charts["charts"][0]["series"];
  ASSERT_EQ(series.Size(), 2u);
  EXPECT_EQ(TextOf(series[1]["values"]), "Sheet1!$D$3:$D$4");
  ASSERT_EQ(series[1]["valueCache"].Size(), 2u);
  EXPECT_EQ(series[1]["valueCache"][1].GetDouble(), 150.125);
}

TEST_F(ReportSummaryTest, ManySuppliersWidenTheChartUpToABound) {
  for (int suppliers : {1, 20, 400}) {
    SCOPED_TRACE(suppliers);
    std::vector<SummaryBill> bills;
    for (int i = 0; i < suppliers; ++i) {
      ObjectId id = *ObjectId::FromHex("66d0000000000000000" + std::to_string(10000 + i));
      bills.push_back(Bill(id, "2024-03-05T02:00:00Z", 1, 1));
    }
    xlsx::Workbook wb;
    DrawReportSummary(wb, SummarizeReport(bills, {}), {.title = "汇总"});
    ASSERT_EQ(wb.Charts().size(), 1u);
    const xlsx::Chart& chart = wb.Charts()[0];
    EXPECT_EQ(chart.series[0].categories.last.Name(), "A" + std::to_string(2 + suppliers));
    EXPECT_GE(chart.width, 640);
    EXPECT_LE(chart.width, 2400);
    EXPECT_TRUE(chart.Check().ok());
  }
}

}  // namespace
}  // namespace tolva::sheets
