// The finished-product bill sheet: ten columns, Row-based steps, the
// computed amounts of each item, the remark block of k + 2 rows, the
// sign-off area in the ten-column letters, and the written file read back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sheets/product_bill.h"
#include "sheets/sheet_test_util.h"
#include "xlsx/writer.h"

namespace tolva::sheets {
namespace {

using testing::At;
using testing::CellTexts;
using testing::ExpectTexts;
using testing::IsGrid;
using testing::IsMerged;
using testing::PictureAnchors;
using testing::Shown;
using testing::Sig;
using testing::StyleAt;

// The three numbers feed the computed columns: G is ordered times price and H is confirmed times
// price. 08:00 UTC is 16:00 local time, so the delivery date stays 2024-05-20.
model::ProductBillData Item(int64_t ordered, double price, int64_t confirmed) {
  model::ProductBillData p;
  p.Name = "手提袋";
  p.Norm = "30*40";
  p.OrderCount = ordered;
  p.Price = price;
  p.ConfirmCount = confirmed;
  p.Unit = "个";
  p.Remark = "覆膜";
  p.DeliveryTime = At("2024-05-20T08:00:00Z");
  return p;
}

model::ProductBill Bill() {
  model::ProductBill b;
  b.UserName = "赵六";
  b.Type = "成品";
  b.Status = "created";
  b.Reviewed = -1;
  b.CreateTime = At("2024-03-04T16:30:00Z");
  b.Supplier = "某包装厂";
  b.SendTo = "三号仓库";
  b.ProductName = "礼盒";
  b.SerialNumber = "CP-000003";
  // Neither bill amount follows from the item, whose own amounts are 12.5 and 11.25.
  // ComputedAmounts searches the cells for 777 to show that the budget is not printed.
  b.BudgetAmount = 777;
  b.RealAmount = 666;
  b.Products = std::vector{Item(100, 0.125, 90)};
  b.Remark = "请于周五前送达";
  return b;
}

// Row is copied out because the sheet object ends with Draw, while the workbook is kept for the
// checks.
struct Drawn {
  xlsx::Workbook wb;
  int row = 0;
};

// Title and Row are checked as the factory leaves them. The title is then replaced before Draws,
// so A1 must show the new one and not the default.
std::unique_ptr<Drawn> Draw(const model::ProductBill& bill,
                            std::vector<model::Signature> sigs = {}) {
  testing::SheetTestSetup();
  auto d = std::make_unique<Drawn>();
  ProductBillExcel sheet = NewProductBill(d->wb);
  EXPECT_EQ(sheet.Title, "原材料采购单");
  EXPECT_EQ(sheet.Row, 0);
  sheet.Signatures = std::move(sigs);
  sheet.Content = bill;
  sheet.Title = "Veldmark成品采购单";
  sheet.Draws();
  d->row = sheet.Row;
  return d;
}

// One item puts the address in row 7 + 1 = 8, the remark label in 9 and its block in 10 and 11.
// Row 12 stays free and the sign-off area starts at 13. The completed count 90 is printed although
// the status is "created", unlike on the processing bill.
TEST(ProductSheetTest, OneItemOneLineRemark) {
  model::ProductBill b = Bill();
  b.Reviewed = 1;
  auto d = Draw(b, {Sig("signature/a.png"), Sig("signature/b.png")});
  const xlsx::Workbook& wb = d->wb;
  ExpectTexts(wb, {{"A1", "Veldmark成品采购单"},
                   {"A2", "类别：成品"},
                   {"F2", "单号：CP-000003"},
                   {"F3", "下单时间：2024年03月05号 00:30:00"},
                   {"F4", "状态：进行中"},
                   {"A5", "采购项目"},
                   {"B5", "规格"},
                   {"C5", "下单数量"},
                   {"D5", "单位"},
                   {"E5", "完成数量"},
                   {"F5", "单价"},
                   {"G5", "预算金额"},
                   {"H5", "实际金额"},
                   {"I5", "交货时间"},
                   {"J5", "备注"},
                   {"A7", "手提袋"},
                   {"B7", "30*40"},
                   {"C7", "100"},
                   {"D7", "个"},
                   {"E7", "90"},
                   {"F7", "0.125"},
                   {"G7", "12.500"},
                   {"H7", "11.250"},
                   {"I7", "2024-05-20"},
                   {"J7", "覆膜"},
                   {"A8", "送货地址："},
                   {"B8", "三号仓库"},
                   {"F8", "供应商签字："},
                   {"A9", "备注："},
                   {"A10", "请于周五前送达"},
                   {"A12", "<none>"},
                   {"A14", "制单人："},
                   {"B14", "赵六"},
                   {"F13", "审核签字："}});
  for (const char* range : {"A1:J1", "A2:E2", "F2:J2", "A5:A6", "J5:J6", "B8:E8", "F8:J8",
                            "A10:J11", "F13:F15", "G13:H15", "I13:J15"}) {
    EXPECT_TRUE(IsMerged(wb, range)) << range;
  }
  // Each picture is anchored at the first cell of its merged field, G13:H15 and I13:J15.
  EXPECT_EQ(PictureAnchors(wb), (std::vector<std::string>{"G13", "I13"}));
  EXPECT_EQ(d->row, 13);
  // Heights: title 23, sub-titles and the item 21, the footer 30; no
  // height in the sign-off area.
  std::map<int, double> heights{{0, 23}, {1, 21}, {2, 21}, {3, 21}, {6, 21}, {7, 30}};
  // The keys are 0-based, so 6 is the item in row 7 and 7 the footer in row 8. Comparing the whole
  // map also catches a height set on a row that should have none, such as the header rows 5 and 6.
  EXPECT_EQ(wb.RowHeights(), heights);
  std::map<int, double> widths;
  // Indexes 0 to 9 are columns A to J.
  for (int c = 0; c < 10; ++c) widths[c] = 11.5;
  EXPECT_EQ(wb.ColWidths(), widths);
  EXPECT_EQ(wb.Margins().left, 0.25);
  // The remark block and its label carry no style; the grid has size 10.
  EXPECT_EQ(StyleAt(wb, "A9"), nullptr);
  EXPECT_EQ(StyleAt(wb, "A10"), nullptr);
  EXPECT_TRUE(IsGrid(StyleAt(wb, "E7")));
  EXPECT_EQ(StyleAt(wb, "E7")->size, 10);
  // Column K onwards is never written.
  for (const auto& [at, cell] : wb.Cells()) EXPECT_LE(at.col, 9) << at.Name();
  for (const xlsx::CellRange& m : wb.Merges()) EXPECT_LE(m.last.col, 9) << m.Name();
}

// With n items and k line feeds in the remark, the sign-off area starts at row n + k + 12. One
// item and two feeds give 15, two items and no feed give 14. An empty remark still takes its two
// rows and writes an empty text.
TEST(ProductSheetTest, RemarkAndItemsMoveTheRows) {
  struct Case {
    const char* what;
    std::function<void(model::ProductBill&)> change;
    const char* remark_block;
    int sign;  // first sign-off row
    CellTexts want;
  } cases[] = {
      {"one-line remark", [](auto&) {}, "A10:J11", 13, {{"A9", "备注："}}},
      {"two line feeds",
       [](auto& b) { b.Remark = "第一行\n第二行\n第三行"; },
       "A10:J13",
       15,
       {{"A10", "第一行\n第二行\n第三行"}}},
      {"empty remark", [](auto& b) { b.Remark.clear(); }, "A10:J11", 13, {{"A10", ""}}},
      {"no items",
       [](auto& b) { b.Products.reset(); },
       "A9:J10",
       12,
       {{"A7", "送货地址："}, {"A8", "备注："}, {"A13", "制单人："}, {"F12", "审核签字："}}},
      {"two items",
       [](auto& b) { b.Products->push_back(Item(1, 2, 3)); },
       "A11:J12",
       14,
       {{"A9", "送货地址："}, {"C8", "1"}, {"G8", "2.000"}, {"H8", "6.000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::ProductBill b = Bill();
    c.change(b);
    auto d = Draw(b);
    EXPECT_TRUE(IsMerged(d->wb, c.remark_block)) << testing::MergeNames(d->wb).size();
    const std::string g = std::to_string(c.sign);
    EXPECT_EQ(Shown(d->wb, "F" + g), "审核签字：");
    // The label covers three rows from the first sign-off row, for example F13:F15, and 制单人 stands
    // in the middle one.
    EXPECT_TRUE(IsMerged(d->wb, "F" + g + ":F" + std::to_string(c.sign + 2)));
    EXPECT_EQ(Shown(d->wb, "A" + std::to_string(c.sign + 1)), "制单人：");
    // Row stays at the first sign-off row after drawing, not at the end of the area.
    EXPECT_EQ(d->row, c.sign);
    ExpectTexts(d->wb, c.want);
  }
}

// Zeros differ by column: an ordered count of 0 prints "0", while a completed count, price or
// amount of 0 leaves the cell empty. The count 3000000000 does not fit in 32 bits, so both the
// count and its product must be computed in wider types.
TEST(ProductSheetTest, ComputedAmounts) {
  struct Case {
    const char* what;
    model::ProductBillData item;
    CellTexts want;
  } cases[] = {
      {"ordered 100 at 0.125",
       Item(100, 0.125, 0),
       {{"C7", "100"}, {"F7", "0.125"}, {"G7", "12.500"}, {"E7", ""}, {"H7", ""}}},
      {"nothing ordered", Item(0, 3, 2), {{"C7", "0"}, {"G7", ""}, {"E7", "2"}, {"H7", "6.000"}}},
      {"no price", Item(5, 0, 5), {{"F7", ""}, {"G7", ""}, {"H7", ""}}},
      {"large counts", Item(3000000000, 0.5, 1), {{"C7", "3000000000"}, {"G7", "1500000000.000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::ProductBill b = Bill();
    // The completed count prints under this status too, as it does for the "created" bill above.
    b.Status = "complete";
    b.Products = std::vector{c.item};
    auto d = Draw(b);
    ExpectTexts(d->wb, c.want);
    // In the first case E7 is empty, but it must keep its border so that the grid has no gap.
    EXPECT_TRUE(IsGrid(StyleAt(d->wb, "E7")));
    // The bill's own amounts are not printed on this sheet.
    for (const auto& [at, cell] : d->wb.Cells()) {
      // A cell need not hold text, so the result is tested before it is read.
      if (cell.text()) {
        EXPECT_EQ(cell.text()->find("777"), std::string::npos) << at.Name();
      }
    }
  }
}

TEST(ProductSheetTest, WrittenFileReadsBack) {
  model::ProductBill b = Bill();
  b.Reviewed = 1;
  // One line feed makes the remark block three rows, A10:J12, and moves the sign-off area to row
  // 14.
  b.Remark = "一\n二";
  auto d = Draw(b, {Sig("signature/a.png"), Sig("signature/b.png")});
  Result<std::string> file = xlsx::WriteXlsx(d->wb);
  ASSERT_TRUE(file.ok()) << file.error().message();
  rapidjson::Document book = testing::ReadBack(*file);
  ASSERT_TRUE(book.HasMember("merges"));
  testing::ExpectSameMergesAndAnchors(d->wb, book);
  EXPECT_EQ(testing::TextOf(testing::CellOf(book, "A10")["value"]), "一\n二");
  // The line feed must survive in the value even though the unstyled cell does not turn wrapping
  // on.
  EXPECT_FALSE(testing::CellOf(book, "A10")["wrap"].GetBool());
  // Rows in the read-back document are keyed by their 1-based number, so "8" is the footer that
  // RowHeights lists under 7.
  EXPECT_EQ(book["rows"]["8"].GetDouble(), 30);
  EXPECT_EQ(book["margins"]["left"].GetDouble(), 0.25);
  EXPECT_FALSE(book["cols"].HasMember("K"));
  EXPECT_EQ(testing::TextOf(testing::CellOf(book, "A8")["horizontal"]), "left");
}

}  // namespace
}  // namespace tolva::sheets
