// The purchase bill sheet drawn on the workbook model: the rows of each
// block for one and two items (and 500), header cells and units, the
// texts of the status and amount columns, empty fields, the sign-off
// pictures, and the written file read back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sheets/purchase_bill.h"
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

// Builds one bill line whose fields are the same on each call; the name alone tells rows apart.
// Price2 is 0 and no Price2Unit is set, which is why the layout test expects "-" as the second
// unit in H6 and 0.000 below it in H7. Changing a value here changes the texts expected in several
// tests.
model::PaperBill Item(std::string name) {
  model::PaperBill p;
  p.Name = std::move(name);
  p.Norm = "250";
  p.Width = "600";
  p.Height = "900";
  p.Price = 12.5;
  p.Price2 = 0;
  p.PriceUnit = "元/张";
  p.OrderCount = 1200;
  p.Remark = "加急";
  // 16:00 UTC on 9 March is midnight of 10 March at UTC+8, so K7 must read 2024-03-10; a date
  // taken in UTC would print the 9th.
  p.DeliveryTime = At("2024-03-09T16:00:00Z");
  return p;
}

// The base bill that the tests take and then alter a few fields at a time. It is created and not
// signed off (Reviewed -1), yet carries a confirmed count and a real amount, so the "-" expected
// in F7 and J7 shows that the status hides them, not that they are absent.
model::PurchaseBill OneItemBill() {
  model::PurchaseBill b;
  b.UserName = "王五";
  b.Type = "纸张";
  b.Status = "created";
  b.Reviewed = -1;
  // Half past midnight on 5 March at UTC+8, so F3 checks the change of day and the time of day
  // together.
  b.CreateTime = At("2024-03-04T16:30:00Z");
  b.Supplier = "上海某某纸业";
  b.SendTo = "苏州工业园区";
  b.ProductName = "礼盒";
  b.Paper = std::vector{Item("白卡纸")};
  b.SerialNumber = "CG-000001";
  b.BudgetAmount = 15000;
  b.RealAmount = 14800.25;
  b.ConfirmCount = 1180;
  return b;
}

// What is kept of a drawing: the workbook and the writer's final Row, copied out because the
// writer itself is local to Draw.
struct Drawn {
  xlsx::Workbook wb;
  int row = 0;
};

// The bill drawn as the download draws it.
std::unique_ptr<Drawn> Draw(const model::PurchaseBill& bill,
                            std::vector<model::Signature> sigs = {},
                            std::string title = "Veldmark原材料采购单") {
  testing::SheetTestSetup();
  auto d = std::make_unique<Drawn>();
  PurchaseBillExcel sheet = NewPurchaseBill(d->wb);
  // The writer's defaults are checked before they are overwritten below. These are EXPECT and not
  // ASSERT because a fatal assertion returns without a value, which does not compile in a function
  // that returns a pointer.
  EXPECT_EQ(sheet.Title, "原材料采购单");
  EXPECT_EQ(sheet.SheetName, "Sheet1");
  EXPECT_EQ(sheet.Offset, 0);
  EXPECT_TRUE(sheet.Signatures.empty());
  sheet.Signatures = std::move(sigs);
  sheet.Content = bill;
  sheet.Title = std::move(title);
  // Signatures, content and title have to be set before this call, which draws from them; Row has
  // its final value after it.
  sheet.Draws();
  d->row = sheet.Row;
  return d;
}

TEST(PurchaseSheetTest, OneItemLayout) {
  auto d = Draw(OneItemBill());
  const xlsx::Workbook& wb = d->wb;
  // One item puts the title in row 1, the sub-titles in 2 to 4, the header in 5 and 6, the item in
  // 7, the footer in 8 and the sign-off area in 10 to 12. C7 under 长 takes the Height (900) and D7
  // under 宽 the Width (600), so swapping the two fields would fail here.
  ExpectTexts(wb, {
                      {"A1", "Veldmark原材料采购单"},
                      {"A2", "类别：纸张"},
                      {"F2", "单号：CG-000001"},
                      {"A3", "供应商名称：上海某某纸业"},
                      {"F3", "下单时间：2024年03月05号 00:30:00"},
                      {"A4", "产品名称：礼盒"},
                      {"F4", "状态：进行中"},
                      {"A5", "采购项目"},
                      {"B5", "规格(克)"},
                      {"C5", "尺寸(mm)"},
                      {"C6", "长"},
                      {"D6", "宽"},
                      {"E5", "下单数量"},
                      {"F5", "完成数量"},
                      {"G5", "单价"},
                      {"G6", "元/张"},
                      {"H6", "-"},
                      {"I5", "预算金额"},
                      {"J5", "实际金额"},
                      {"K5", "交货时间"},
                      {"L5", "备注"},
                      {"A7", "白卡纸"},
                      {"B7", "250"},
                      {"C7", "900"},
                      {"D7", "600"},
                      {"E7", "1200"},
                      {"F7", "-"},
                      {"G7", "12.500"},
                      {"H7", "0.000"},
                      {"I7", "15000.000"},
                      {"J7", "-"},
                      {"K7", "2024-03-10"},
                      {"L7", "加急"},
                      {"A8", "送货地址"},
                      {"B8", "苏州工业园区"},
                      {"F8", "供应商签字："},
                      {"A9", "<none>"},
                      {"A11", "制单人："},
                      {"B11", "王五"},
                      {"H10", "审核签字："},
                      {"I10", ""},
                      {"K10", ""},
                  });
  for (const char* range :
       {"A1:L1", "A2:E2", "F2:L2", "A3:E3",   "F3:L3",   "A4:E4",  "F4:L4", "A5:A6",
        "B5:B6", "C5:D5", "E5:E6", "F5:F6",   "G5:H5",   "I5:I6",  "J5:J6", "K5:K6",
        "L5:L6", "B8:E8", "F8:L8", "H10:H12", "I10:J12", "K10:L12"}) {
    EXPECT_TRUE(IsMerged(wb, range)) << range;
  }
  // The list above holds 22 ranges, so the count rules out a merge that is not in it.
  EXPECT_EQ(wb.Merges().size(), 22u);
  EXPECT_FALSE(IsMerged(wb, "C6:D6"));  // the sub-captions stay apart
  EXPECT_EQ(d->row, 10);                // Row ends on the sign-off area

  // Heights: title 23, sub-titles, the item, the footer and the first
  // sign-off row 21; the header rows keep the default.
  std::map<int, double> heights{{0, 23}, {1, 21}, {2, 21}, {3, 21}, {6, 21}, {7, 21}, {9, 21}};
  // Keys are zero-based: 6 is the item row 7, 7 the footer row 8, 9 the sign-off row 10. The whole
  // map is compared, so a height set on another row, such as the empty row 9, fails too.
  EXPECT_EQ(wb.RowHeights(), heights);
  std::map<int, double> widths{{0, 12}, {11, 10}};
  // Columns B to K; A and L have their own widths in the line above.
  for (int c = 1; c <= 10; ++c) widths[c] = 9.5;
  EXPECT_EQ(wb.ColWidths(), widths);
  EXPECT_EQ(wb.Margins().left, 0.15);
  EXPECT_EQ(wb.Margins().top, 0);
  EXPECT_EQ(wb.Margins().right, 0);

  // Styles: the grid (size 10) on every header and item cell, empty ones too.
  for (const char* ref : {"A5", "A6", "C6", "D6", "G6", "H6", "L6", "A7", "H7", "L7"}) {
    const xlsx::Style* s = StyleAt(wb, ref);
    EXPECT_TRUE(IsGrid(s)) << ref;
    // The failed expectation above does not end the test, so the pointer is checked before it is
    // read.
    if (s) {
      EXPECT_EQ(s->size, 10) << ref;
    }
  }
  const xlsx::Style* title = StyleAt(wb, "A1");
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->bold);
  EXPECT_EQ(title->size, 18);
  EXPECT_FALSE(title->border.Any());
  EXPECT_EQ(StyleAt(wb, "B1"), nullptr);  // the title style is on A1 only
  EXPECT_EQ(StyleAt(wb, "A2")->horizontal, xlsx::HAlign::kLeft);
  EXPECT_EQ(StyleAt(wb, "F2")->horizontal, xlsx::HAlign::kRight);
  EXPECT_EQ(StyleAt(wb, "F2")->size, 11);
  // E8 and L8 are the covered last cells of B8:E8 and F8:L8. They need the style as well, or the
  // merged areas would lack their right border.
  for (const char* ref : {"A8", "B8", "E8", "F8", "L8"}) {
    const xlsx::Style* s = StyleAt(wb, ref);
    ASSERT_NE(s, nullptr) << ref;
    EXPECT_EQ(s->border, xlsx::Borders::All()) << ref;
    EXPECT_EQ(s->horizontal, xlsx::HAlign::kLeft) << ref;
    EXPECT_EQ(s->size, 0) << ref;
  }
  for (const char* ref : {"H10", "I10", "K10"}) {
    const xlsx::Style* s = StyleAt(wb, ref);
    ASSERT_NE(s, nullptr) << ref;
    EXPECT_FALSE(s->border.Any()) << ref;
    EXPECT_EQ(s->horizontal, xlsx::HAlign::kCenter) << ref;
  }
  // A11 and B11 hold text, as checked above, but carry no style.
  EXPECT_EQ(StyleAt(wb, "A11"), nullptr);
  EXPECT_EQ(StyleAt(wb, "B11"), nullptr);
  EXPECT_TRUE(wb.Pictures().empty());
  // Nothing beyond column L.
  for (const auto& [at, cell] : wb.Cells()) EXPECT_LE(at.col, 11) << at.Name();
}

// Items begin in row 7, so n items put the footer in row 7 + n and the sign-off area two rows
// below that: 2 items give 9 and 11, 500 give 507 and 509.
TEST(PurchaseSheetTest, ItemCountMovesFooterAndSignOff) {
  struct Case {
    int items;
    int footer;
    int sign;  // first sign-off row
  } cases[] = {{1, 8, 10}, {2, 9, 11}, {500, 507, 509}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    model::PurchaseBill b = OneItemBill();
    // The base bill already has a line, which would take row 7 and shift the expected rows by one.
    b.Paper->clear();
    for (int i = 0; i < c.items; ++i) b.Paper->push_back(Item("item " + std::to_string(i)));
    auto d = Draw(b);
    const std::string f = std::to_string(c.footer), g = std::to_string(c.sign);
    // Names count from 0, so the last item is n - 1 and stands right above the footer.
    ExpectTexts(d->wb, {{"A" + std::to_string(c.footer - 1), "item " + std::to_string(c.items - 1)},
                        {"A" + f, "送货地址"},
                        {"A" + std::to_string(c.sign + 1), "制单人："},
                        {"H" + g, "审核签字："}});
    EXPECT_TRUE(IsMerged(d->wb, "H" + g + ":H" + std::to_string(c.sign + 2)));
    // RowHeight takes a zero-based row, so footer - 1 is the footer row itself, whereas Row below
    // is compared with the sign-off row counted from 1.
    EXPECT_EQ(d->wb.RowHeight(c.footer - 1), 21);
    EXPECT_EQ(d->row, c.sign);
  }
}

// Each case alters a fresh base bill and lists the cells that matter to it. The confirmed count
// and real amount print for complete and are "-" for created and closed. An amount of 0 prints as
// empty text, but a price of 0 prints 0.000. With one unit given the missing one is "-"; with
// neither, both fall back to 元/张 and 元/吨.
TEST(PurchaseSheetTest, StatusAndAmountColumns) {
  struct Case {
    const char* what;
    std::function<void(model::PurchaseBill&)> change;
    CellTexts want;
  } cases[] = {
      {"created",
       [](auto&) {},
       {{"F4", "状态：进行中"}, {"F7", "-"}, {"I7", "15000.000"}, {"J7", "-"}}},
      {"created without budget",
       [](auto& b) { b.BudgetAmount = 0; },
       {{"F7", "-"}, {"I7", ""}, {"J7", "-"}}},
      {"complete",
       [](auto& b) { b.Status = "complete"; },
       {{"F4", "状态：已完成(1180)"}, {"F7", "1180"}, {"I7", "15000.000"}, {"J7", "14800.250"}}},
      {"complete with nothing confirmed",
       [](auto& b) {
         // Zeros on a complete bill tell the two kinds of blank apart: F7 and J7 become empty, not
         // "-", while the status text still shows the count as (0).
         b.Status = "complete";
         b.ConfirmCount = 0;
         b.RealAmount = 0;
       },
       {{"F4", "状态：已完成(0)"}, {"F7", ""}, {"J7", ""}}},
      {"another status",
       [](auto& b) { b.Status = "closed"; },
       {{"F4", "状态："}, {"F7", "-"}, {"J7", "-"}}},
      {"prices",
       [](auto& b) {
         (*b.Paper)[0].Price = 0;
         (*b.Paper)[0].Price2 = 3.14159;
       },
       {{"G7", "0.000"}, {"H7", "3.142"}}},
      {"units: second only",
       [](auto& b) {
         (*b.Paper)[0].PriceUnit = "";
         (*b.Paper)[0].Price2Unit = "元/吨";
       },
       {{"G6", "-"}, {"H6", "元/吨"}}},
      {"units: neither",
       [](auto& b) { (*b.Paper)[0].PriceUnit = ""; },
       {{"G6", "元/张"}, {"H6", "元/吨"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::PurchaseBill b = OneItemBill();
    c.change(b);
    auto d = Draw(b);
    ExpectTexts(d->wb, c.want);
    // Cells with empty text or "-" must keep the grid, or the printed table would have gaps.
    for (const char* ref : {"F7", "I7", "J7", "G7"})
      EXPECT_TRUE(IsGrid(StyleAt(d->wb, ref))) << ref;
  }
}

TEST(PurchaseSheetTest, EmptyAndOddFieldsPrintAsTheyAre) {
  model::PurchaseBill empty;
  // One default item rather than none, so that row 7 is drawn: its count prints 0 and its price
  // 0.000, while the amounts and the date stay empty.
  empty.Paper = std::vector<model::PaperBill>(1);
  auto d = Draw(empty, {}, "");
  ExpectTexts(d->wb, {{"A1", ""},
                      {"A2", "类别："},
                      {"F2", "单号："},
                      {"A3", "供应商名称："},
                      {"F3", "下单时间："},
                      {"A4", "产品名称："},
                      {"F4", "状态："},
                      {"A7", ""},
                      {"E7", "0"},
                      {"G7", "0.000"},
                      {"I7", ""},
                      {"K7", ""},
                      {"L7", ""},
                      {"B8", ""},
                      {"B11", ""}});
  for (char x = 'A'; x <= 'L'; ++x)
    EXPECT_TRUE(IsGrid(StyleAt(d->wb, std::string(1, x) + "7"))) << x;

  // Texts the file format cannot hold as they are still print.
  model::PurchaseBill odd = OneItemBill();
  // 40000 characters exceed the 32767 that a cell may hold, so drawing has to shorten the text,
  // label included.
  std::string long_text(40000, 'x');
  odd.Supplier = long_text;
  (*odd.Paper)[0].Name = "emoji 😀 and \x01 control";
  (*odd.Paper)[0].Remark = std::string("nul\0inside", 10);
  // One second past the zero value, so it counts as a set time and must print with year 0001; the
  // unset time of the empty bill above leaves the label alone in F3.
  odd.CreateTime = Time::FromMillis(Time::kZeroMillis + 1000);
  (*odd.Paper)[0].DeliveryTime = At("9999-12-31T23:59:59Z");
  auto o = Draw(odd);
  // Cut at the format's limit of characters: the label's six and 32761 x.
  EXPECT_EQ(Shown(o->wb, "A3"), "供应商名称：" + long_text.substr(0, xlsx::kMaxCellChars - 6));
  // The nul byte in the remark is dropped, whereas the \x01 in the name stays. The last second of
  // 9999 in UTC falls in the year 10000 at UTC+8, so the year prints with five digits.
  ExpectTexts(o->wb,
              {{"A7", "emoji 😀 and \x01 control"}, {"L7", "nulinside"}, {"K7", "10000-01-01"}});
  // Searching backwards from position 0 is a starts-with test: it fixes the date and leaves the
  // time of day open.
  EXPECT_EQ(Shown(o->wb, "F3").rfind("下单时间：0001年01月01号 ", 0), 0u) << Shown(o->wb, "F3");
  Result<std::string> file = xlsx::WriteXlsx(o->wb);
  ASSERT_TRUE(file.ok()) << file.error().message();
  rapidjson::Document book = testing::ReadBack(*file);
  // XML 1.0 does not allow U+0001 as a raw character, so the name comes back whole only if writer
  // and reader agree on an escape for it.
  EXPECT_EQ(testing::TextOf(testing::CellOf(book, "A7")["value"]), "emoji 😀 and \x01 control");
}

// A picture prints when the bill is signed off (Reviewed 1) and its file can be used. Its position
// in the list fixes its area, the first at I10 and the second at K10, so a missing first picture
// does not move the second: gone.png and b.png give K10 alone.
TEST(PurchaseSheetTest, SignOffPictures) {
  struct Case {
    const char* what;
    int64_t reviewed;
    std::vector<model::Signature> sigs;
    // The complete list of expected anchor cells; an empty list means that no picture may be
    // drawn.
    std::vector<std::string> anchors;
  } cases[] = {
      {"two signers", 1, {Sig("signature/a.png"), Sig("signature/b.png")}, {"I10", "K10"}},
      {"not signed off", -1, {Sig("signature/a.png"), Sig("signature/b.png")}, {}},
      {"signed off, no records", 1, {}, {}},
      {"one signer", 1, {Sig("signature/a.png")}, {"I10"}},
      {"a third signer is not printed",
       1,
       {Sig("signature/a.png"), Sig("signature/b.png"), Sig("signature/c.png")},
       {"I10", "K10"}},
      {"a missing or broken picture leaves its area empty",
       1,
       {Sig("signature/gone.png"), Sig("signature/not-image.png")},
       {}},
      {"the second area keeps its place",
       1,
       {Sig("signature/gone.png"), Sig("signature/b.png")},
       {"K10"}},
      {"paths outside the upload folder are not read",
       1,
       {Sig("outside.png"), Sig("signature/../outside.png")},
       {}},
      {"nor absolute ones",
       1,
       {Sig(std::filesystem::current_path().string() + "/signature/a.png")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::PurchaseBill b = OneItemBill();
    b.Reviewed = c.reviewed;
    auto d = Draw(b, c.sigs);
    EXPECT_EQ(PictureAnchors(d->wb), c.anchors);
    // The areas are there whatever is printed in them.
    EXPECT_TRUE(IsMerged(d->wb, "I10:J12"));
    EXPECT_TRUE(IsMerged(d->wb, "K10:L12"));
    EXPECT_EQ(Shown(d->wb, "H10"), "审核签字：");
  }
  // A signature without placement options: its natural size at the corner.
  model::PurchaseBill b = OneItemBill();
  // With the base bill's -1 no picture would be drawn at all.
  b.Reviewed = 1;
  model::Signature plain = Sig("signature/a.png");
  plain.Format = "";
  auto d = Draw(b, {plain});
  // Fatal, because the next lines index the first picture.
  ASSERT_EQ(d->wb.Pictures().size(), 1u);
  EXPECT_EQ(d->wb.Pictures()[0].anchor, xlsx::Ref('I', 10));
  EXPECT_EQ(d->wb.Pictures()[0].options, xlsx::PictureOptions{});
}

// Two items shift all that follows them down by one row against the one-item layout: the sign-off
// area starts in row 11 and 制单人： stands in A12. The checks read the written bytes rather than the
// model, so they cover the writer as well.
TEST(PurchaseSheetTest, WrittenFileReadsBack) {
  model::PurchaseBill b = OneItemBill();
  b.Reviewed = 1;
  b.Paper->push_back(Item("灰板纸"));
  auto d = Draw(b, {Sig("signature/a.png"), Sig("signature/b.png")});
  Result<std::string> file = xlsx::WriteXlsx(d->wb);
  ASSERT_TRUE(file.ok()) << file.error().message();
  rapidjson::Document book = testing::ReadBack(*file);
  ASSERT_TRUE(book.HasMember("merges"));
  testing::ExpectSameMergesAndAnchors(d->wb, book);
  const auto& g6 = testing::CellOf(book, "G6");
  EXPECT_EQ(testing::TextOf(g6["value"]), "元/张");
  EXPECT_EQ(testing::TextOf(g6["font"]["name"]), "宋体");
  EXPECT_EQ(g6["font"]["size"].GetDouble(), 10);
  EXPECT_EQ(testing::TextOf(g6["border"]["bottom"]["style"]), "thin");
  EXPECT_EQ(testing::TextOf(testing::CellOf(book, "A1")["value"]), "Veldmark原材料采购单");
  // I8 belongs to the second item: the bill's budget is repeated in full on each item row, not
  // split between them.
  EXPECT_EQ(testing::TextOf(testing::CellOf(book, "I8")["value"]), "15000.000");
  EXPECT_EQ(testing::TextOf(testing::CellOf(book, "A12")["value"]), "制单人：");
  EXPECT_EQ(book["margins"]["left"].GetDouble(), 0.15);
  EXPECT_EQ(book["margins"]["bottom"].GetDouble(), 0);
  for (const auto& p : book["pictures"].GetArray()) {
    EXPECT_TRUE(p["editAs"].IsNull());
    EXPECT_EQ(testing::TextOf(p["fLocksWithSheet"]), "0");
    // toRow is zero-based, so 12 is sheet row 13, the last of the three sign-off rows.
    EXPECT_LE(p["toRow"].GetInt(), 12);  // fitted inside rows 11 to 13
  }
}

}  // namespace
}  // namespace tolva::sheets
