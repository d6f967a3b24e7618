// A drawing step: its calls run until one fails, the rest of that step is
// skipped, and the next step is drawn all the same.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "sheets/sheet_writer.h"

namespace tolva::sheets {
namespace {

using xlsx::Ref;

std::optional<std::string> TextAt(const xlsx::Workbook& wb, xlsx::CellRef at) {
  std::optional<xlsx::Cell> cell = wb.CellAt(at);
  return cell && cell->text() ? std::optional<std::string>(*cell->text()) : std::nullopt;
}

TEST(SheetStepTest, AFailedCallEndsItsStepOnly) {
  struct Case {
    const char* what;
    // Draws "before" in A1, then the call that fails, then "after" in A2.
    std::function<void(Step&)> failing;
  } cases[] = {
      {"a merge over an earlier merge", [](Step& s) { s.Merge(Ref('C', 1), Ref('D', 1)); }},
      {"a cell outside the sheet", [](Step& s) { s.Text(Ref('A', xlsx::kMaxRows + 1), "x"); }},
      {"a number without a form", [](Step& s) { s.Number(Ref('E', 1), std::nan("")); }},
      {"a style that cannot be registered",
       [](Step& s) { s.Style(Ref('E', 1), Ref('E', 1), xlsx::Style{.size = 500}); }},
      {"a picture that cannot be read",
       [](Step& s) { s.Picture(Ref('E', 1), "signature/none.png", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xlsx::Workbook wb;
    ASSERT_TRUE(wb.MergeCell(Ref('B', 1), Ref('C', 1)).ok());
    Step step(wb);
    step.Text(Ref('A', 1), "before");
    c.failing(step);
    step.Text(Ref('A', 2), "after").RowHeight(2, 30);

    ASSERT_TRUE(TextAt(wb, Ref('A', 1)));
    EXPECT_EQ(*TextAt(wb, Ref('A', 1)), "before");
    EXPECT_FALSE(TextAt(wb, Ref('A', 2)));  // the rest of the step is skipped
    EXPECT_FALSE(wb.CellAt(Ref('E', 1)));   // the failed call left nothing
    EXPECT_TRUE(wb.RowHeights().empty());
    EXPECT_TRUE(wb.Styles().empty());
    EXPECT_EQ(wb.Merges().size(), 1u);
    EXPECT_TRUE(wb.Pictures().empty());

    // The next step is drawn.
    Step(wb).Text(Ref('A', 3), "next");
    ASSERT_TRUE(TextAt(wb, Ref('A', 3)));
    EXPECT_EQ(*TextAt(wb, Ref('A', 3)), "next");
  }
}

}  // namespace
}  // namespace tolva::sheets
