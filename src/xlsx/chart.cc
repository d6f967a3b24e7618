#include "xlsx/chart.h"

#include <xlsxwriter.h>

namespace tolva::xlsx {
namespace {

// libxlsxwriter's charts are 480 x 288 pixels before scaling.
constexpr double kLxwChartWidth = 480;
constexpr double kLxwChartHeight = 288;

bool OneLine(const CellRange& r) {
  return r.first.Valid() && r.last.Valid() &&
         (r.first.col == r.last.col || r.first.row == r.last.row);
}

size_t Length(const CellRange& r) {
  return static_cast<size_t>(r.last.col - r.first.col + r.last.row - r.first.row + 1);
}

}  // namespace

Status Chart::Check() const {
  if (!anchor.Valid()) return Error("chart outside the sheet");
  if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide) {
    return Error("chart size " + std::to_string(width) + "x" + std::to_string(height) +
                 " is out of range");
  }
  if (series.empty()) return Error("chart without a series");
  if (series.size() > kMaxSeries) return Error("chart with more than 255 series");
  for (const ChartSeries& s : series) {
    if (!s.name.Valid()) return Error("series name outside the sheet");
    if (!OneLine(s.categories) || !OneLine(s.values)) {
      return Error("series range " + s.categories.Name() + " or " + s.values.Name() +
                   " is not one column or row of the sheet");
    }
    if (Length(s.categories) != Length(s.values)) {
      return Error("series values " + s.values.Name() + " are not as many as the categories " +
                   s.categories.Name());
    }
  }
  return {};
}

Status Workbook::AddChart(const Chart& chart) {
  Status st = chart.Check();
  if (!st.ok()) return st;
  charts_.push_back(chart);
  return {};
}

Status InsertChart(lxw_workbook* book, lxw_worksheet* sheet, const std::string& sheet_name,
                   const std::string& font, const Chart& chart) {
  lxw_chart* c =
      workbook_add_chart(book, chart.type == ChartType::kBar ? LXW_CHART_BAR : LXW_CHART_COLUMN);
  if (!c) return Error("can not add a chart");
  const char* sheet_c = sheet_name.c_str();
  for (const ChartSeries& s : chart.series) {
    lxw_chart_series* series = chart_add_series(c, nullptr, nullptr);
    if (!series) return Error("can not add a chart series");
    chart_series_set_name_range(series, sheet_c, static_cast<lxw_row_t>(s.name.row),
                                static_cast<lxw_col_t>(s.name.col));
    chart_series_set_categories(series, sheet_c, static_cast<lxw_row_t>(s.categories.first.row),
                                static_cast<lxw_col_t>(s.categories.first.col),
                                static_cast<lxw_row_t>(s.categories.last.row),
                                static_cast<lxw_col_t>(s.categories.last.col));
    chart_series_set_values(series, sheet_c, static_cast<lxw_row_t>(s.values.first.row),
                            static_cast<lxw_col_t>(s.values.first.col),
                            static_cast<lxw_row_t>(s.values.last.row),
                            static_cast<lxw_col_t>(s.values.last.col));
  }
  // Every text of the chart in the workbook's font: Calibri, the chart's
  // own default, has no Chinese characters.
  lxw_chart_font text{};
  text.name = const_cast<char*>(font.c_str());
  lxw_chart_font title = text;
  title.bold = LXW_TRUE;
  title.size = 14;
  if (chart.title.empty()) {
    chart_title_off(c);
  } else {
    chart_title_set_name(c, chart.title.c_str());
    chart_title_set_name_font(c, &title);
  }
  struct Axis {
    lxw_chart_axis* axis;
    const std::string& name;
  };
  for (const Axis& a : {Axis{c->x_axis, chart.x_axis}, Axis{c->y_axis, chart.y_axis}}) {
    chart_axis_set_num_font(a.axis, &text);
    if (a.name.empty()) continue;
    chart_axis_set_name(a.axis, a.name.c_str());
    chart_axis_set_name_font(a.axis, &text);
  }
  chart_legend_set_position(c, LXW_CHART_LEGEND_BOTTOM);
  chart_legend_set_font(c, &text);

  lxw_chart_options o{};
  o.x_scale = chart.width / kLxwChartWidth;
  o.y_scale = chart.height / kLxwChartHeight;
  lxw_error e = worksheet_insert_chart_opt(sheet, static_cast<lxw_row_t>(chart.anchor.row),
                                           static_cast<lxw_col_t>(chart.anchor.col), c, &o);
  if (e != LXW_NO_ERROR) return Error(std::string("chart: ") + lxw_strerror(e));
  return {};
}

}  // namespace tolva::xlsx
