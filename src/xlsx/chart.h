// Chart: a chart drawn over cells of the workbook's sheet, as the workbook
// model holds it (Workbook::AddChart) and WriteXlsx writes it. A chart
// reads its data from the sheet: each series names the cell holding its
// name, a run of category labels and a run of values as long, so that the
// figures a chart shows are always those of the table beside it.
//
//   xlsx::Chart chart{.anchor = Ref('F', 2), .width = 720, .height = 360,
//                     .title = "预算与实际"};
//   chart.series.push_back({.name = Ref('C', 2),
//                           .categories = {Ref('A', 3), Ref('A', 9)},
//                           .values = {Ref('C', 3), Ref('C', 9)}});
//   workbook.AddChart(std::move(chart));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "xlsx/workbook.h"

struct lxw_workbook;
struct lxw_worksheet;

namespace tolva::xlsx {

// Clustered columns (upright) or clustered bars (lying): the series of one
// category side by side.
enum class ChartType : uint8_t { kColumn, kBar };

struct ChartSeries {
  CellRef name{};          // the cell that holds the series' name
  CellRange categories{};  // one column or one row of category labels
  CellRange values{};      // the numbers, as many as categories, in one column or row
};

struct Chart {
  // Charts are at least this small and at most this large, in pixels.
  static constexpr int kMinSide = 50;
  static constexpr int kMaxSide = 8000;
  // A chart holds at most this many series (the format's limit).
  static constexpr size_t kMaxSeries = 255;

  ChartType type = ChartType::kColumn;
  CellRef anchor{};  // the chart's top-left corner is this cell's
  int width = 480;   // pixels
  int height = 288;
  std::string title{};   // none when empty
  std::string x_axis{};  // the axes' names; none when empty
  std::string y_axis{};
  std::vector<ChartSeries> series{};

  // Why the chart can not be drawn: no series or too many, a cell or a
  // range outside the sheet, a range that is not one column or one row,
  // values not as many as their categories, a side out of bounds.
  Status Check() const;
};

// Draws `chart` on `sheet` of `book` (the sheet named `sheet_name`), its
// texts in `font`: WriteXlsx's part of writing a workbook with charts.
Status InsertChart(lxw_workbook* book, lxw_worksheet* sheet, const std::string& sheet_name,
                   const std::string& font, const Chart& chart);

}  // namespace tolva::xlsx
