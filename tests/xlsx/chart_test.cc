// Charts on the workbook model: the charts that can not be drawn are
// refused and leave the model as it was; those added are written as chart
// parts whose series read the sheet's cells (references and cached values
// read back from the file), anchored at their cell, beside pictures whose
// own flags stay theirs.
#include "xlsx/chart.h"

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "xlsx/chart_test_util.h"
#include "xlsx/workbook.h"
#include "xlsx/writer.h"
#include "xlsx/xlsx_test_util.h"

namespace tolva::xlsx {
namespace {

using testing::TempDir;
using testing::TextOf;

ChartSeries Series(char column, int first, int last) {
  return {.name = Ref(column, first - 1),
          .categories = {Ref('A', first), Ref('A', last)},
          .values = {Ref(column, first), Ref(column, last)}};
}

Chart TwoSeries() {
  return {.anchor = Ref('F', 2), .series = {Series('C', 3, 5), Series('D', 3, 5)}};
}

TEST(ChartTest, ChartsThatCanNotBeDrawnAreRefused) {
  struct Case {
    const char* why;
    void (*change)(Chart&);
  } cases[] = {
      {"no series", [](Chart& c) { c.series.clear(); }},
      {"too many series", [](Chart& c) { c.series.resize(Chart::kMaxSeries + 1, c.series[0]); }},
      {"anchor outside the sheet",
       [](Chart& c) {
         c.anchor = {kMaxColumns, 0};
       }},
      {"too narrow", [](Chart& c) { c.width = Chart::kMinSide - 1; }},
      {"too high", [](Chart& c) { c.height = Chart::kMaxSide + 1; }},
      {"name outside the sheet",
       [](Chart& c) {
         c.series[1].name = {0, kMaxRows};
       }},
      {"categories over two columns", [](Chart& c) { c.series[0].categories.last.col = 1; }},
      {"values over two columns", [](Chart& c) { c.series[0].values.last.col = 4; }},
      {"values outside the sheet", [](Chart& c) { c.series[0].values.last.row = kMaxRows; }},
      {"fewer values than categories", [](Chart& c) { c.series[1].values.last.row = 3; }},
  };
  Workbook wb;
  ASSERT_TRUE(wb.AddChart(TwoSeries()).ok());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Chart chart = TwoSeries();
    k.change(chart);
    EXPECT_FALSE(chart.Check().ok());
    EXPECT_FALSE(wb.AddChart(chart).ok());
    EXPECT_EQ(wb.Charts().size(), 1u);
  }
  // Categories in a row, values in a column of as many cells: one line each.
  Chart across = TwoSeries();
  across.series[0].categories = {Ref('A', 1), Ref('C', 1)};
  EXPECT_TRUE(across.Check().ok());
}

TEST(ChartTest, SeriesReadTheSheetsCells) {
  TempDir dir;
  Workbook wb;
  const char* names[] = {"甲厂", "乙厂", "丙厂"};
  ASSERT_TRUE(wb.SetCellStr(Ref('C', 2), "预算金额").ok());
  ASSERT_TRUE(wb.SetCellStr(Ref('D', 2), "实际金额").ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wb.SetCellStr(Ref('A', 3 + i), names[i]).ok());
    ASSERT_TRUE(wb.SetCellFloat(Ref('C', 3 + i), 100.5 * (i + 1)).ok());
    ASSERT_TRUE(wb.SetCellFloat(Ref('D', 3 + i), 90.25 * (i + 1)).ok());
  }
  // A picture with flags of its own shares the drawing part with the charts.
  ASSERT_TRUE(wb.AddPicture(Ref('A', 10), dir.WriteFile("p.png", testing::MakePng(30, 10)),
                            R"({"locked":false,"print_obj":false})")
                  .ok());
  Chart column = TwoSeries();
  column.width = 720;
  column.height = 360;
  column.title = "预算金额与实际金额";
  column.x_axis = "供应商";
  column.y_axis = "金额";
  ASSERT_TRUE(wb.AddChart(column).ok());
  Chart bar{.type = ChartType::kBar, .anchor = Ref('F', 30), .series = {Series('D', 3, 5)}};
  ASSERT_TRUE(wb.AddChart(bar).ok());

  Result<std::string> file = WriteXlsx(wb);
  ASSERT_TRUE(file.ok()) << file.error().message();
  rapidjson::Document charts = testing::ChartsOf(*file);
  const auto& parts = charts["charts"];
  ASSERT_EQ(parts.Size(), 2u);
  const auto& c = parts[0];
  EXPECT_EQ(TextOf(c["kind"]), "barChart");
  EXPECT_EQ(TextOf(c["barDir"]), "col");
  EXPECT_EQ(TextOf(c["grouping"]), "clustered");
  EXPECT_EQ(TextOf(c["title"]), "预算金额与实际金额");
  ASSERT_EQ(c["axes"].Size(), 2u);
  EXPECT_EQ(TextOf(c["axes"][0]), "供应商");
  EXPECT_EQ(TextOf(c["axes"][1]), "金额");
  bool song = false;
  for (const auto& f : c["fonts"].GetArray()) song |= TextOf(f) == "宋体";
  EXPECT_TRUE(song);
  ASSERT_EQ(c["series"].Size(), 2u);
  struct Want {
    const char *name, *cached_name, *values;
    double first, last;
  } wants[] = {{"Sheet1!$C$2", "预算金额", "Sheet1!$C$3:$C$5", 100.5, 301.5},
               {"Sheet1!$D$2", "实际金额", "Sheet1!$D$3:$D$5", 90.25, 270.75}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& s = c["series"][i];
    EXPECT_EQ(TextOf(s["name"]), wants[i].name);
    ASSERT_EQ(s["nameCache"].Size(), 1u);
    EXPECT_EQ(TextOf(s["nameCache"][0]), wants[i].cached_name);
    EXPECT_EQ(TextOf(s["categories"]), "Sheet1!$A$3:$A$5");
    ASSERT_EQ(s["categoryCache"].Size(), 3u);
    EXPECT_EQ(TextOf(s["categoryCache"][2]), "丙厂");
    EXPECT_EQ(TextOf(s["values"]), wants[i].values);
    ASSERT_EQ(s["valueCache"].Size(), 3u);
    EXPECT_EQ(s["valueCache"][0].GetDouble(), wants[i].first);
    EXPECT_EQ(s["valueCache"][2].GetDouble(), wants[i].last);
  }
  EXPECT_EQ(TextOf(parts[1]["barDir"]), "bar");
  EXPECT_TRUE(parts[1]["title"].IsNull());
  ASSERT_EQ(charts["anchors"].Size(), 2u);
  EXPECT_EQ(charts["anchors"][0]["col"].GetInt(), 5);  // F2
  EXPECT_EQ(charts["anchors"][0]["row"].GetInt(), 1);
  EXPECT_EQ(charts["anchors"][1]["row"].GetInt(), 29);

  // The picture kept its flags.
  rapidjson::Document book = testing::ReadBack(*file);
  bool found = false;
  for (const auto& p : book["pictures"].GetArray()) {
    if (!p["descr"].IsString()) continue;  // a chart's anchor
    found = true;
    EXPECT_EQ(TextOf(p["fLocksWithSheet"]), "0");
    EXPECT_EQ(TextOf(p["fPrintsWithSheet"]), "0");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tolva::xlsx
