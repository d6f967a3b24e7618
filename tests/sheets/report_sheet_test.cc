// The cost report sheets drawn on the workbook model: where the blocks of
// processing (15 rows apart, longer blocks pushing the next ones down) and
// purchase bills (four empty rows apart) fall, what their item rows print,
// bills without items, the totals row, and the writers' own records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sheets/report_produce.h"
#include "sheets/report_purchase.h"
#include "sheets/sheet_test_util.h"

namespace tolva::sheets {
namespace {

using testing::At;
using testing::CellTexts;
using testing::ExpectTexts;
using testing::IsGrid;
using testing::IsMerged;
using testing::Shown;
using testing::StyleAt;

// Joins a column letter and a row counted from 1 into a reference: Cell('I', 7) gives "I7".
std::string Cell(char col, int row) { return std::string(1, col) + std::to_string(row); }

// One processing line. The delivery time is midnight UTC, which is 08:00 of the same day at UTC+8,
// so K prints 2024-04-01 with no change of day.
model::ProduceBillData Process(std::string name, int64_t confirmed = 4900) {
  model::ProduceBillData p;
  p.Name = std::move(name);
  p.Norm = "四色";
  p.Paper = "白卡纸";
  p.PaperSize = "600*900";
  p.PrintSize = "580*880";
  p.Price = 0.35;
  p.OrderCount = 5000;
  p.ConfirmCount = confirmed;
  p.Remark = "正面";
  p.DeliveryTime = At("2024-04-01T00:00:00Z");
  return p;
}

// A complete processing bill with the given number of lines. The serial number ends in that
// number, so 3 items give JG-000003. The default amounts of 1000 and 900 make the expected totals
// easy to work out: three such bills with items add up to 3000 and 2700.
model::ProduceBill ProduceBill(int items, double budget = 1000, double real = 900) {
  model::ProduceBill b;
  b.Type = "印刷";
  b.Status = "complete";
  b.CreateTime = At("2024-03-04T16:30:00Z");
  b.Supplier = "某印刷厂";
  b.ProductName = "礼盒";
  b.SerialNumber = "JG-00000" + std::to_string(items);
  b.BudgetAmount = budget;
  b.RealAmount = real;
  b.ConfirmCount = 4900;
  // Sets the optional list even for 0 items, because BlocksAndTotals reads Produces->size() of
  // each bill without checking that it is there.
  b.Produces.emplace();
  for (int i = 0; i < items; ++i) b.Produces->push_back(Process("工序" + std::to_string(i + 1)));
  return b;
}

// One purchase line. Price2 has a value but no Price2Unit is set, so the report shows "-" in the
// unit cell over 6800.000.
model::PaperBill Paper(std::string name, std::string unit = "元/张") {
  model::PaperBill p;
  p.Name = std::move(name);
  p.Norm = "250";
  p.Width = "600";
  p.Height = "900";
  p.Price = 12.5;
  p.Price2 = 6800;
  p.PriceUnit = std::move(unit);
  p.OrderCount = 1200;
  p.Remark = "加急";
  p.DeliveryTime = At("2024-03-09T16:00:00Z");
  return p;
}

// The purchase counterpart of ProduceBill, with the item count in its serial number. Each bill
// carries one budget and one real amount however many lines it has, which matters for the totals.
model::PurchaseBill PurchaseBill(int items, double budget = 15000, double real = 14800.25) {
  model::PurchaseBill b;
  b.Type = "纸张";
  b.Status = "complete";
  b.CreateTime = At("2024-03-04T16:30:00Z");
  b.Supplier = "上海某某纸业";
  b.ProductName = "礼盒";
  b.SerialNumber = "CG-00000" + std::to_string(items);
  b.BudgetAmount = budget;
  b.RealAmount = real;
  b.ConfirmCount = 1180;
  // Makes 0 items an empty list; a test that wants the list absent has to reset it.
  b.Paper.emplace();
  for (int i = 0; i < items; ++i) b.Paper->push_back(Paper("白卡纸" + std::to_string(i + 1)));
  return b;
}

// Draws a whole report into a new workbook through either report function. Bill is deduced from
// the type of draw, which lets a caller pass the bills as a braced list. The company name goes in
// front of the block titles, and the totals are copied out when the caller gives a place for them.
template <class Bill>
std::unique_ptr<xlsx::Workbook> Report(
    ReportTotals (*draw)(xlsx::Workbook&, const std::vector<Bill>&, std::string_view),
    const std::vector<Bill>& bills, ReportTotals* totals = nullptr) {
  testing::SheetTestSetup();
  auto wb = std::make_unique<xlsx::Workbook>();
  ReportTotals t = draw(*wb, bills, "苏州某某包装");
  if (totals) *totals = t;
  return wb;
}

// The rows of the sheet whose column A holds `text`.
std::vector<int> RowsHolding(const xlsx::Workbook& wb, const std::string& text) {
  // Rows are counted from 1 and follow the order of Cells(); callers compare them with lists in
  // ascending order.
  std::vector<int> rows;
  for (const auto& [at, cell] : wb.Cells()) {
    // text() has to be tested before it is dereferenced, since cells holding numbers are stored in
    // the same map.
    if (at.col == 0 && cell.text() && *cell.text() == text) rows.push_back(at.row + 1);
  }
  return rows;
}

// Drives a single block through the writer itself, without the report function, so that Offset,
// Row and the two sums can be seen.
TEST(ReportProduceSheetTest, WriterRecordAndOneBlock) {
  testing::SheetTestSetup();
  xlsx::Workbook wb;
  ReportProduceExcel block = NewReportProduceExcel(wb);
  EXPECT_EQ(block.Title, "Veldmark加工单");
  EXPECT_EQ(block.SheetName, "Sheet1");
  EXPECT_EQ(block.Offset, 0);
  EXPECT_EQ(block.Row, 0);
  EXPECT_EQ(block.BudgetCount, 0);
  EXPECT_EQ(block.RealCount, 0);
  EXPECT_TRUE(wb.Cells().empty());  // the constructor draws nothing
  block.Content = ProduceBill(3, 1234.5, 99.125);
  block.Content.Status = "created";               // G still shows the counts
  (*block.Content.Produces)[1].ConfirmCount = 0;  // G empty
  (*block.Content.Produces)[2].Price = 0;         // H empty
  // Offset counts the rows above the block: 30 puts the title in row 31, the header in 35 and 36
  // and the three items in 37 to 39.
  block.Offset = 30;
  block.Draws();
  // Row ends on the first row below the items: 30 + 6 rows of title and header + 3 items + 1 = 40.
  EXPECT_EQ(block.Row, 40);
  // The sums start at 0 and take the bill's amounts once, not once for each of its three items.
  EXPECT_EQ(block.BudgetCount, 1234.5);
  EXPECT_EQ(block.RealCount, 99.125);
  ExpectTexts(wb, {{"A31", "Veldmark加工单"},
                   {"A32", "类别：印刷"},
                   {"F32", "单号：JG-000003"},
                   {"F34", "状态：进行中"},
                   {"A35", "加工项目"},
                   {"G35", "完成数量"},
                   {"H35", "单价"},
                   {"H36", "元/张"},
                   {"I35", "预算金额"},
                   {"L35", "备注"},
                   {"A37", "工序1"},
                   {"E37", "580*880"},
                   {"F37", "5000"},
                   {"G37", "4900"},
                   {"H37", "0.350"},
                   {"K37", "2024-04-01"},
                   {"L37", "正面"},
                   {"G38", ""},
                   {"H39", ""},
                   // The amounts once, as numbers; the other item rows hold
                   // empty text there, never "-".
                   {"I37", "#1234.5"},
                   {"J37", "#99.125"},
                   {"I38", ""},
                   {"J39", ""},
                   // No footer and no sign-off area below the items.
                   {"A40", "<none>"},
                   {"A41", "<none>"},
                   {"A42", "<none>"}});
  for (const char* range :
       {"A31:L31", "A32:E32", "F34:L34", "A35:A36", "L35:L36", "I37:I39", "J37:J39"}) {
    EXPECT_TRUE(IsMerged(wb, range)) << range;
  }
  // The ranges above are a sample; the count covers the others as well.
  EXPECT_EQ(wb.Merges().size(), 20u);
  for (const char* ref : {"H35", "H36", "A37", "I38", "J39", "L39"}) {
    EXPECT_TRUE(IsGrid(StyleAt(wb, ref))) << ref;
    EXPECT_EQ(StyleAt(wb, ref)->size, 0) << ref;  // the workbook's default size
  }
  // Row and column numbers are zero-based here: 30 is the title row 31, 36 the first item row 37,
  // and column 11 is L.
  EXPECT_EQ(wb.RowHeight(30), 23);
  EXPECT_EQ(wb.RowHeight(36), 21);
  EXPECT_EQ(wb.RowHeight(34), 15);  // header rows keep the default
  EXPECT_EQ(wb.Margins().left, 0.15);
  EXPECT_EQ(wb.ColWidth(0), 12);
  EXPECT_EQ(wb.ColWidth(11), 10);
}

// A block with its title in row t has its header at t + 4 and its items from t + 6. The next title
// comes at t + 15, or right below the items if they reach further: 12 items from row 7 end in 18,
// so the next title is in 19. The totals stand at t + 7 + n of the last block, which for t = 16
// and one item is 24.
TEST(ReportProduceSheetTest, BlocksAndTotals) {
  struct Case {
    const char* what;
    std::vector<model::ProduceBill> bills;
    std::vector<int> titles;
    int total_row;
    // Text with three decimals, unlike the numeric amounts beside the items. Both are empty when
    // the real sum is 0, even if budgets of 500 and 700 were added. Bills without items are left
    // out: 5000 and 4000 beside a bill of 10 and 5 leave 10.000 and 5.000.
    std::string budget, real;  // I and J of the totals row
  } cases[] = {
      {"three items then one",
       {ProduceBill(3, 1000.5, 900.25), ProduceBill(1, 200, 100)},
       {1, 16},
       24,
       "1200.500",
       "1000.250"},
      {"three bills 15 rows apart",
       {ProduceBill(2), ProduceBill(9), ProduceBill(0)},
       {1, 16, 31},
       38,
       "2000.000",
       "1800.000"},
      {"nine items fill a block",
       {ProduceBill(9), ProduceBill(1)},
       {1, 16},
       24,
       "2000.000",
       "1800.000"},
      // A longer block pushes the next ones down, right below its items.
      {"twelve items push the next block down",
       {ProduceBill(12), ProduceBill(2), ProduceBill(1)},
       {1, 19, 34},
       42,
       "3000.000",
       "2700.000"},
      {"nothing spent: empty totals whatever the budgets",
       {ProduceBill(2, 500, 0), ProduceBill(1, 700, 0)},
       {1, 16},
       24,
       "",
       ""},
      {"a bill without items adds no amounts",
       {ProduceBill(0, 5000, 4000), ProduceBill(1, 10, 5)},
       {1, 16},
       24,
       "10.000",
       "5.000"},
      {"only a bill without items", {ProduceBill(0, 5000, 4000)}, {1}, 8, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportTotals totals;
    auto wb = Report(DrawProduceReport, c.bills, &totals);
    EXPECT_EQ(RowsHolding(*wb, "苏州某某包装加工单"), c.titles);
    // The header positions are derived from the titles by a lambda called on the spot, so a header
    // drawn without its title, or the other way round, fails.
    EXPECT_EQ(RowsHolding(*wb, "加工项目"), [&] {
      std::vector<int> headers;
      for (int t : c.titles) headers.push_back(t + 4);
      return headers;
    }());
    // Every block's items and amounts where its title puts them.
    for (size_t i = 0; i < c.bills.size(); ++i) {
      const int first = c.titles[i] + 6;
      const size_t n = c.bills[i].Produces->size();
      for (size_t k = 0; k < n; ++k) {
        // Item names start again from 工序1 in each bill, so a block whose items landed elsewhere
        // would not match here.
        EXPECT_EQ(Shown(*wb, Cell('A', first + static_cast<int>(k))),
                  "工序" + std::to_string(k + 1));
      }
      // A single item needs no merge, since its amount cell already spans all the item rows.
      if (n > 1) {
        const std::string last = std::to_string(first + static_cast<int>(n) - 1);
        EXPECT_TRUE(IsMerged(*wb, Cell('I', first) + ":I" + last));
        EXPECT_TRUE(IsMerged(*wb, Cell('J', first) + ":J" + last));
      }
      if (n > 0) {
        // Shown puts '#' before a numeric cell, so this tells a number from the same amount stored
        // as text.
        EXPECT_EQ(Shown(*wb, Cell('I', first)).front(), '#');
      }
    }
    const int r = c.total_row;
    EXPECT_EQ(totals.row, r);
    // The row above the totals must have no cell in A; it separates them from the last items.
    ExpectTexts(*wb, {{Cell('A', r), "汇总金额"},
                      {Cell('I', r), c.budget},
                      {Cell('J', r), c.real},
                      {Cell('A', r - 1), "<none>"}});
    EXPECT_TRUE(IsMerged(*wb, Cell('A', r) + ":H" + std::to_string(r)));
    EXPECT_EQ(wb->RowHeight(r - 1), 21);
    for (char col : {'A', 'H', 'I', 'J'}) EXPECT_TRUE(IsGrid(StyleAt(*wb, Cell(col, r)))) << col;
    EXPECT_EQ(StyleAt(*wb, Cell('A', r))->size, 0);
    // The totals row ends at J, so K must not carry on the grid.
    EXPECT_EQ(StyleAt(*wb, Cell('K', r)), nullptr);
  }
}

// Two writers get the same input through the base interface and differ in Offset alone. Their
// sheets must be identical, because this writer is placed by its Row, unlike the processing
// writer, which the test above places by Offset.
TEST(ReportPurchaseSheetTest, WriterThroughItsInterface) {
  testing::SheetTestSetup();
  xlsx::Workbook plain, moved;
  ReportPurchaseExcel a = NewReportPurchaseExcel(plain);
  ReportPurchaseExcel b = NewReportPurchaseExcel(moved);
  EXPECT_EQ(a.Title, "原材料采购单");
  EXPECT_EQ(a.SheetName, "Sheet1");
  EXPECT_EQ(a.Row, 0);
  EXPECT_EQ(a.Offset, 0);
  // Base references, so that the calls below go through the interface and not straight to the
  // concrete type.
  IRPurchBill& first = a;
  IRPurchBill& second = b;
  EXPECT_EQ(first.PrintPurchType(), "purchase report");
  EXPECT_EQ(second.PrintPurchType(), "purchase report");
  for (IRPurchBill* w : {&first, &second}) {
    // Row 20 means that 20 rows lie above the block, so the title is drawn in row 21 and the items
    // start in 27.
    w->SetRow(20);
    w->SetContent(PurchaseBill(2));
    w->SetTitle("标题");
  }
  second.SetOffset(40);  // changes nothing drawn
  EXPECT_EQ(b.Offset, 40);
  first.Draws();
  second.Draws();
  // 20 + 6 rows of title and header + 2 items + 1: Row ends just below the last item.
  EXPECT_EQ(first.GetRow(), 29);
  EXPECT_EQ(second.GetRow(), 29);
  // Equal counts let the loop run one way: if each cell of plain has its match in moved, moved has
  // no room for an extra one.
  ASSERT_EQ(plain.Cells().size(), moved.Cells().size());
  for (const auto& [at, cell] : plain.Cells()) {
    EXPECT_EQ(Shown(plain, at.Name()), Shown(moved, at.Name())) << at.Name();
  }
  EXPECT_EQ(testing::MergeNames(plain), testing::MergeNames(moved));
  ExpectTexts(plain,
              {{"A21", "标题"}, {"A25", "采购项目"}, {"A27", "白卡纸1"}, {"A28", "白卡纸2"}});
}

// The first block's items end in row 8, so the next title is five rows on, in 13, and its single
// item in 19. Both rows of the first bill print its full amounts, yet the totals count them once:
// 15000 + 15000 = 30000 and 14800.25 + 14800.25 = 29600.5.
TEST(ReportPurchaseSheetTest, BlockLayout) {
  model::PurchaseBill one = PurchaseBill(2);
  model::PurchaseBill two = PurchaseBill(1);
  (*two.Paper)[0].PriceUnit = "";
  (*two.Paper)[0].Price2Unit = "元/吨";
  auto wb = Report(DrawPurchaseReport, {one, two});
  ExpectTexts(*wb, {
                       {"A1", "苏州某某包装原材料采购单"},
                       {"A2", "类别：纸张"},
                       {"F2", "单号：CG-000002"},
                       {"A3", "供应商名称：上海某某纸业"},
                       {"F3", "下单时间：2024年03月05号 00:30:00"},
                       {"F4", "状态：已完成(1180)"},
                       {"A5", "采购项目"},
                       {"B5", "规格(克)"},
                       {"C5", "尺寸(mm)"},
                       {"C6", "长"},
                       {"D6", "宽"},
                       {"E5", "数量"},
                       {"F5", "完成数量"},
                       {"G5", "单价"},
                       {"G6", "元/张"},
                       {"H6", "-"},
                       {"I5", "预算金额"},
                       {"L5", "备注"},
                       {"A7", "白卡纸1"},
                       {"C7", "900"},
                       {"D7", "600"},
                       {"E7", "1200"},
                       {"F7", "1180"},
                       {"G7", "12.500"},
                       {"H7", "6800.000"},
                       {"I7", "15000.000"},
                       {"J7", "14800.250"},
                       {"K7", "2024-03-10"},
                       {"A8", "白卡纸2"},
                       {"J8", "14800.250"},
                       // Four empty rows, then the second block.
                       {"A9", "<none>"},
                       {"A12", "<none>"},
                       {"A13", "苏州某某包装原材料采购单"},
                       {"A17", "采购项目"},
                       {"E17", "数量"},
                       // Its own first item's units.
                       {"G18", "-"},
                       {"H18", "元/吨"},
                       {"A19", "白卡纸1"},
                       // The totals one row below the last items.
                       {"A20", "<none>"},
                       {"A21", "汇总金额"},
                       {"I21", "30000.000"},
                       {"J21", "29600.500"},
                   });
  for (const char* range : {"A1:L1", "C5:D5", "G5:H5", "E5:E6", "A13:L13", "A17:A18", "A21:H21"}) {
    EXPECT_TRUE(IsMerged(*wb, range)) << range;
  }
  EXPECT_FALSE(IsMerged(*wb, "I7:I8"));  // nothing merged over the items
  for (const char* ref : {"A5", "G6", "A7", "J8", "L19"}) {
    EXPECT_TRUE(IsGrid(StyleAt(*wb, ref))) << ref;
    // Purchase cells set size 10, whereas the processing report leaves its size at 0.
    EXPECT_EQ(StyleAt(*wb, ref)->size, 10) << ref;
  }
  EXPECT_EQ(wb->RowHeight(18), 21);  // the item row 19
  EXPECT_EQ(wb->RowHeight(20), 21);  // the totals row
}

// The totals follow the real sum: with 0 spent both cells are empty despite a budget of 500, while
// a budget of 0 with 10 spent prints 0.000 and 10.000. In contrast to the processing report, a
// bill without items counts: 100 + 10 = 110 and 50 + 5 = 55.
TEST(ReportPurchaseSheetTest, ItemColumnsAndTotals) {
  struct Case {
    const char* what;
    std::vector<model::PurchaseBill> bills;
    CellTexts want;
  } cases[] = {
      {"nothing confirmed or spent: F and J empty, a price of 0 prints",
       [] {
         model::PurchaseBill b = PurchaseBill(1, 500, 0);
         // The bill needs more than the helper's arguments can set, so a lambda called in place
         // builds it and returns a list of one.
         b.ConfirmCount = 0;
         (*b.Paper)[0].Price = 0;
         return std::vector{b};
       }(),
       {{"F7", ""}, {"I7", "500.000"}, {"J7", ""}, {"G7", "0.000"}, {"I9", ""}, {"J9", ""}}},
      {"no budget leaves I empty",
       {PurchaseBill(1, 0, 10)},
       {{"I7", ""}, {"J7", "10.000"}, {"I9", "0.000"}, {"J9", "10.000"}}},
      {"printed whatever the status",
       [] {
         model::PurchaseBill b = PurchaseBill(1);
         // The download sheet prints "-" in F and J for this status; the report must show the
         // figures all the same.
         b.Status = "created";
         return std::vector{b};
       }(),
       {{"F4", "状态：进行中"}, {"F7", "1180"}, {"J7", "14800.250"}}},
      // A bill without items is a block without item rows (units "-"),
      // and its own amounts count.
      {"a bill without items",
       {PurchaseBill(0, 100, 50), PurchaseBill(1, 10, 5)},
       {{"A5", "采购项目"},
        {"G6", "-"},
        {"H6", "-"},
        {"A7", "<none>"},
        {"A11", "苏州某某包装原材料采购单"},
        {"A17", "白卡纸1"},
        {"A19", "汇总金额"},
        {"I19", "110.000"},
        {"J19", "55.000"}}},
      {"absent items",
       [] {
         model::PurchaseBill b = PurchaseBill(0, 100, 50);
         // An absent list must draw like an empty one: the header ends in row 6, row 7 stays free
         // and the totals stand in 8, with the bill's own amounts.
         b.Paper.reset();
         return std::vector{b};
       }(),
       {{"A7", "<none>"}, {"A8", "汇总金额"}, {"I8", "100.000"}, {"J8", "50.000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto wb = Report(DrawPurchaseReport, c.bills);
    ExpectTexts(*wb, c.want);
  }
}

}  // namespace
}  // namespace tolva::sheets
