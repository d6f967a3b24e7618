// The processing bill sheet: its header (the one-column split "单价"), the
// amount blocks merged over the item rows as numbers, the completed-count
// column, a bill without items, and the written file read back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sheets/produce_bill.h"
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

// Every item costs 0.35, which column H prints as "0.350". Midnight UTC is 08:00 local time, so
// the delivery date stays 2024-04-01.
model::ProduceBillData Item(std::string name, int64_t confirmed = 0) {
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

// The item list is present even for zero items; the case without a list resets it. Names count
// from 1, so 工序1 stands in row 7 and 工序3 in row 9.
model::ProduceBill Bill(int items) {
  model::ProduceBill b;
  b.UserName = "李四";
  b.Type = "印刷";
  b.Status = "created";
  b.Reviewed = -1;
  b.CreateTime = At("2024-03-04T16:30:00Z");
  b.Supplier = "某印刷厂";
  b.SendTo = "二号仓库";
  b.ProductName = "礼盒";
  b.SerialNumber = "JG-000002";
  b.BudgetAmount = 1234.5;
  // Zero on purpose in the expectations: J7 must hold the number 0, not an empty cell or "-".
  b.RealAmount = 0;
  b.ConfirmCount = 4900;
  b.Produces.emplace();
  for (int i = 0; i < items; ++i) b.Produces->push_back(Item("工序" + std::to_string(i + 1), 4900));
  return b;
}

// Keeps what the tests need once the sheet object, local to Draw, is gone. The grid id belongs to
// this workbook and is looked up there with StyleOf.
struct Drawn {
  xlsx::Workbook wb;
  int row = 0;
  xlsx::StyleId grid = 0;
};

// The order matters: the time zone is set first, the sheet is bound to the workbook, then
// signatures and content go in before Draws reads them. Row is copied afterwards because drawing
// advances it.
std::unique_ptr<Drawn> Draw(const model::ProduceBill& bill,
                            std::vector<model::Signature> sigs = {}) {
  testing::SheetTestSetup();
  auto d = std::make_unique<Drawn>();
  ProduceBillExcel sheet = NewProduceBill(d->wb);
  EXPECT_EQ(sheet.Title, "Veldmark加工单");
  sheet.Signatures = std::move(sigs);
  sheet.Content = bill;
  sheet.Draws();  // the default title stays
  d->row = sheet.Row;
  d->grid = sheet.AlignCenterStyle;
  return d;
}

// The header takes rows 5 and 6, the items 7 to 9 and the address row 10; the sign-off area starts
// at 12. With n items it starts at row n + 9. The status is "created", so column G shows "-"
// although each item has a count of 4900.
TEST(ProduceSheetTest, ThreeItemsWithAmountBlocks) {
  auto d = Draw(Bill(3));
  const xlsx::Workbook& wb = d->wb;
  ExpectTexts(wb, {{"A1", "Veldmark加工单"},
                   {"F2", "单号：JG-000002"},
                   {"F4", "状态：进行中"},
                   {"A5", "加工项目"},
                   {"B5", "规格"},
                   {"C5", "纸张"},
                   {"D5", "来纸尺寸"},
                   {"E5", "印刷尺寸"},
                   {"F5", "下单数量"},
                   {"G5", "完成数量"},
                   {"H5", "单价"},
                   {"H6", "元/张"},
                   {"I5", "预算金额"},
                   {"J5", "实际金额"},
                   {"K5", "交货时间"},
                   {"L5", "备注"},
                   {"A7", "工序1"},
                   {"B7", "四色"},
                   {"C7", "白卡纸"},
                   {"D7", "600*900"},
                   {"E7", "580*880"},
                   {"F7", "5000"},
                   {"G7", "-"},
                   {"H7", "0.350"},
                   {"K7", "2024-04-01"},
                   {"L7", "正面"},
                   {"A9", "工序3"},
                   {"G9", "-"},
                   // The amounts as numbers over the merged blocks; the "-"
                   // below them is covered.
                   {"I7", "#1234.5"},
                   {"J7", "#0"},
                   {"I8", "-"},
                   {"J9", "-"},
                   {"A10", "送货地址"},
                   {"B10", "二号仓库"},
                   {"F10", "供应商签字："},
                   {"A13", "制单人："},
                   {"B13", "李四"},
                   {"H12", "审核签字："}});
  // The amount blocks span exactly the item rows, so I7:I9 and J7:J9 change with the number of
  // items. The header pairs in rows 5 and 6 do not move.
  for (const char* range : {"I7:I9", "J7:J9", "A5:A6", "G5:G6", "L5:L6", "B10:E10", "F10:L10",
                            "H12:H14", "I12:J14", "K12:L14"}) {
    EXPECT_TRUE(IsMerged(wb, range)) << range;
  }
  // H is split in its one column: two cells, both in the grid.
  EXPECT_FALSE(IsMerged(wb, "H5:H6"));
  // This lookup names no range, so it also catches a merge of another extent at H5, which the
  // check for exactly H5:H6 would let through.
  EXPECT_EQ(wb.MergeAt(xlsx::Ref('H', 5)), nullptr);
  EXPECT_TRUE(IsGrid(StyleAt(wb, "H5")));
  EXPECT_TRUE(IsGrid(StyleAt(wb, "H6")));
  // The amount blocks keep the rows' borders.
  for (const char* ref : {"I7", "I8", "I9", "J9"}) EXPECT_TRUE(IsGrid(StyleAt(wb, ref))) << ref;
  // The grid style names no font: the default font at its default size.
  ASSERT_NE(wb.StyleOf(d->grid), nullptr);
  EXPECT_EQ(wb.StyleOf(d->grid)->size, 0);
  EXPECT_EQ(wb.StyleOf(d->grid)->family, "");
  // Row is the sheet's own 1-based number of the first sign-off row, here 12. RowHeight takes a
  // 0-based index, so 11 below means that same row and 12 means row 13.
  EXPECT_EQ(d->row, 12);
  EXPECT_EQ(wb.RowHeight(11), 21);  // first sign-off row
  EXPECT_EQ(wb.RowHeight(12), 15);
}

// Each case redraws a three-item bill after one change. Without items the address moves up to row
// 7 and the sign-off area to row 9, with 制单人 one row below its start.
TEST(ProduceSheetTest, ItemsAndStatus) {
  struct Case {
    const char* what;
    std::function<void(model::ProduceBill&)> change;
    CellTexts want;
    // Ranges in A1 notation that must exist, or must not exist, as merges after the change.
    std::vector<std::string> merged, not_merged;
  } cases[] = {
      {"no items",
       [](auto& b) { b.Produces.reset(); },
       {{"A7", "送货地址"}, {"A10", "制单人："}, {"H9", "审核签字："}, {"I7", "<none>"}},
       {"I9:J11", "B7:E7"},
       {"I7:I7"}},
      {"an empty item list", [](auto& b) { b.Produces->clear(); }, {{"A7", "送货地址"}}, {}, {}},
      {"one item: the block is one cell",
       [](auto& b) { b.Produces = std::vector{Item("只一项")}; },
       {{"I7", "#1234.5"}, {"J7", "#0"}, {"A8", "送货地址"}},
       {},
       {}},
      {"complete",
       [](auto& b) {
         // Once complete, column G prints each item's own count, and a count of 0 becomes an empty
         // cell instead of "0". The 4900 in the status text is the bill's count, so clearing the
         // second item's leaves it alone.
         b.Status = "complete";
         (*b.Produces)[1].ConfirmCount = 0;
       },
       {{"F4", "状态：已完成(4900)"}, {"G7", "4900"}, {"G8", ""}, {"G9", "4900"}},
       {},
       {}},
      {"price 0 leaves H empty",
       [](auto& b) { (*b.Produces)[0].Price = 0; },
       {{"H7", ""}, {"H8", "0.350"}},
       {},
       {}},
      {"actual amount printed whatever the status",
       [](auto& b) { b.RealAmount = 99.125; },
       {{"J7", "#99.125"}},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh bill for every case, so no change carries over into the next one.
    model::ProduceBill b = Bill(3);
    c.change(b);
    auto d = Draw(b);
    ExpectTexts(d->wb, c.want);
    for (const auto& r : c.merged) EXPECT_TRUE(IsMerged(d->wb, r)) << r;
    for (const auto& r : c.not_merged) EXPECT_FALSE(IsMerged(d->wb, r)) << r;
  }
  // No merge takes a single cell: a one-item bill merges nothing in I or J.
  model::ProduceBill one = Bill(0);
  // Replaces the empty list from Bill(0) with one item, which makes the amount block I7 alone.
  one.Produces = std::vector{Item("只一项")};
  auto d = Draw(one);
  EXPECT_EQ(d->wb.MergeAt(xlsx::Ref('I', 7)), nullptr);
  EXPECT_TRUE(IsGrid(StyleAt(d->wb, "H7")));
}

TEST(ProduceSheetTest, WrittenFileReadsBack) {
  model::ProduceBill b = Bill(3);
  b.Reviewed = 1;
  // The bill is marked reviewed and gets two signatures. The pictures sit at the top left cells of
  // the merged fields I12:J14 and K12:L14.
  auto d = Draw(b, {Sig("signature/a.png"), Sig("signature/b.png")});
  EXPECT_EQ(PictureAnchors(d->wb), (std::vector<std::string>{"I12", "K12"}));
  Result<std::string> file = xlsx::WriteXlsx(d->wb);
  ASSERT_TRUE(file.ok()) << file.error().message();
  rapidjson::Document book = testing::ReadBack(*file);
  // Checked with ASSERT because the comparison below reads this member, and rapidjson must not be
  // asked for a member that is absent.
  ASSERT_TRUE(book.HasMember("merges"));
  testing::ExpectSameMergesAndAnchors(d->wb, book);
  const auto& i7 = testing::CellOf(book, "I7");
  EXPECT_EQ(testing::TextOf(i7["type"]), "n");
  // 1234.5 has an exact binary form, so the number can be compared without a tolerance after the
  // round trip.
  EXPECT_EQ(i7["value"].GetDouble(), 1234.5);
  EXPECT_EQ(testing::TextOf(i7["numberFormat"]), "General");
  // The grid without a font: 宋体 at 11.
  const auto& a5 = testing::CellOf(book, "A5");
  EXPECT_EQ(testing::TextOf(a5["font"]["name"]), "宋体");
  EXPECT_EQ(a5["font"]["size"].GetDouble(), 11);
  EXPECT_EQ(testing::TextOf(a5["border"]["left"]["color"]), "FF000000");
  EXPECT_EQ(testing::TextOf(testing::CellOf(book, "H6")["value"]), "元/张");
  // I9 is covered by the merge I7:I9, yet it carries the bottom edge of the block. If the covered
  // cells lost their style, the frame would be open below.
  EXPECT_EQ(testing::TextOf(testing::CellOf(book, "I9")["border"]["bottom"]["style"]), "thin");
}

}  // namespace
}  // namespace tolva::sheets
