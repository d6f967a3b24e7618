#include "xlsx/writer.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <vector>

#include "xlsx/sheet_part.h"
#include "xlsx/zip_archive.h"

namespace tolva::xlsx {
namespace {

constexpr std::string_view kDrawingPart = "xl/drawings/drawing1.xml";
constexpr std::string_view kSheetPart = "xl/worksheets/sheet1.xml";
constexpr std::string_view kStringsPart = "xl/sharedStrings.xml";
// The zlib level of the parts written here. The sheet part of a large
// report is tens of megabytes of XML, most of the writer's time at the
// default level (6); level 1 packs it several times faster, for a file
// some 20% larger.
constexpr int kSheetLevel = 1;

// The libxlsxwriter workbook, written into memory: closed (and so
// written) exactly once, its output freed with it.
class LxwBook {
 public:
  LxwBook() {
    lxw_workbook_options opts{};
    opts.output_buffer = &output_;
    opts.output_buffer_size = &output_size_;
    wb_ = workbook_new_opt(nullptr, &opts);
  }
  ~LxwBook() {
    if (wb_) workbook_close(wb_);
    std::free(const_cast<char*>(output_));
  }
  LxwBook(const LxwBook&) = delete;
  LxwBook& operator=(const LxwBook&) = delete;
  lxw_workbook* get() const { return wb_; }
  lxw_error Close() {
    lxw_error e = workbook_close(wb_);
    wb_ = nullptr;
    return e;
  }
  // The file, once closed.
  std::string_view Output() const { return {output_, output_ ? output_size_ : 0}; }

 private:
  lxw_workbook* wb_ = nullptr;
  const char* output_ = nullptr;
  size_t output_size_ = 0;
};

lxw_format* MakeFormat(lxw_workbook* wb, const Style& s, const std::string& default_font) {
  lxw_format* f = workbook_add_format(wb);
  if (!f) return nullptr;
  format_set_font_name(f, s.family.empty() ? default_font.c_str() : s.family.c_str());
  if (s.size > 0) format_set_font_size(f, s.size);
  if (s.bold) format_set_bold(f);
  if (!s.number_format.empty()) format_set_num_format(f, s.number_format.c_str());
  switch (s.horizontal) {
    case HAlign::kGeneral:
      break;
    case HAlign::kLeft:
      format_set_align(f, LXW_ALIGN_LEFT);
      break;
    case HAlign::kCenter:
      format_set_align(f, LXW_ALIGN_CENTER);
      break;
    case HAlign::kRight:
      format_set_align(f, LXW_ALIGN_RIGHT);
      break;
  }
  switch (s.vertical) {
    case VAlign::kBottom:
      break;
    case VAlign::kTop:
      format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
      break;
    case VAlign::kCenter:
      format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
      break;
  }
  if (s.border.top) {
    format_set_top(f, LXW_BORDER_THIN);
    format_set_top_color(f, LXW_COLOR_BLACK);
  }
  if (s.border.left) {
    format_set_left(f, LXW_BORDER_THIN);
    format_set_left_color(f, LXW_COLOR_BLACK);
  }
  if (s.border.right) {
    format_set_right(f, LXW_BORDER_THIN);
    format_set_right_color(f, LXW_COLOR_BLACK);
  }
  if (s.border.bottom) {
    format_set_bottom(f, LXW_BORDER_THIN);
    format_set_bottom_color(f, LXW_COLOR_BLACK);
  }
  return f;
}

uint8_t ObjectPosition(Positioning p) {
  switch (p) {
    case Positioning::kMoveOnly:
      return LXW_OBJECT_MOVE_DONT_SIZE;
    case Positioning::kFixed:
      return LXW_OBJECT_DONT_MOVE_DONT_SIZE;
    case Positioning::kNone:
    case Positioning::kMoveAndSize:
      break;
  }
  return LXW_OBJECT_MOVE_AND_SIZE;  // writes no anchoring mode
}

// The scale that fits a picture into the (merged) cell it is anchored at,
// less its offsets: 1 when it fits already.
double FitScale(const Workbook& wb, const Picture& p) {
  CellRange area{p.anchor, p.anchor};
  if (const CellRange* merged = wb.MergeAt(p.anchor)) area = *merged;
  double width = 0, height = 0;
  for (int col = area.first.col; col <= area.last.col; ++col)
    width += ColumnPixels(wb.ColWidth(col));
  for (int row = area.first.row; row <= area.last.row; ++row)
    height += RowPixels(wb.RowHeight(row));
  width = std::max(1.0, width - p.options.x_offset);
  height = std::max(1.0, height - p.options.y_offset);
  double scale = 1;
  if (p.image.NaturalWidth() > width) scale = width / p.image.NaturalWidth();
  if (p.image.NaturalHeight() * scale > height) scale = height / p.image.NaturalHeight();
  return scale;
}

// libxlsxwriter writes every picture locked, printed and keeping its
// aspect ratio; the flags each picture asks for are set in the drawing
// part afterwards. Anchors come in the order the pictures were inserted.
Status SetPictureFlags(std::string& drawing, const std::vector<const PictureOptions*>& placed) {
  size_t at = 0;
  for (const PictureOptions* o : placed) {
    size_t begin = drawing.find("<xdr:twoCellAnchor", at);
    size_t end = begin == std::string::npos ? begin : drawing.find("</xdr:twoCellAnchor>", begin);
    if (end == std::string::npos) return Error("drawing part without the anchor of every picture");
    auto replace = [&](std::string_view from, const std::string& to) {
      size_t pos = drawing.find(from, begin);
      if (pos == std::string::npos || pos > end) return false;
      drawing.replace(pos, from.size(), to);
      end += to.size() - from.size();
      return true;
    };
    if (!replace(R"(<a:picLocks noChangeAspect="1"/>)",
                 o->lock_aspect_ratio ? R"(<a:picLocks noChangeAspect="1"/>)"
                                      : R"(<a:picLocks noChangeAspect="0"/>)") ||
        !replace("<xdr:clientData/>", std::string(R"(<xdr:clientData fLocksWithSheet=")") +
                                          (o->locked ? "1" : "0") + R"(" fPrintsWithSheet=")" +
                                          (o->print_obj ? "1" : "0") + R"("/>)")) {
      return Error("drawing part in an unexpected form");
    }
    at = end;
  }
  return {};
}

// The rows down to the lowest one a drawing covers (anything drawn on the
// sheet must be counted here: its place is worked out from the sizes of
// the rows above and under it).
int RowsDrawingsReach(const Workbook& wb) {
  int reach = 0;
  auto reaches = [&](int anchor_row, double bottom) {
    int row = anchor_row;
    for (double down = 0; down <= bottom && row < kMaxRows; ++row)
      down += RowPixels(wb.RowHeight(row));
    reach = std::max(reach, row + 1);
  };
  for (const Picture& p : wb.Pictures()) {
    const double fit = p.options.autofit ? FitScale(wb, p) : 1;
    reaches(p.anchor.row, p.options.y_offset + p.image.NaturalHeight() * fit * p.options.y_scale);
  }
  for (const Chart& c : wb.Charts()) reaches(c.anchor.row, c.height);
  return reach;
}

// libxlsxwriter keeps beside each chart series the values it shows, read
// from the cells of its sheet: the cells charts read are given to it too
// (they are dropped with the frame's cells).
Status WriteChartCells(lxw_worksheet* ws, const Workbook& wb) {
  auto write = [&](CellRange range) -> Status {
    for (int row = range.first.row; row <= range.last.row; ++row) {
      for (int col = range.first.col; col <= range.last.col; ++col) {
        std::optional<Cell> cell = wb.CellAt(CellRef{col, row});
        if (!cell) continue;
        lxw_error e = LXW_NO_ERROR;
        if (const std::string_view* text = cell->text()) {
          e = worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                     std::string(*text).c_str(), nullptr);
        } else if (const double* number = cell->number()) {
          e = worksheet_write_number(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                     *number, nullptr);
        }
        if (e != LXW_NO_ERROR) return Error(std::string("chart data: ") + lxw_strerror(e));
      }
    }
    return {};
  };
  for (const Chart& c : wb.Charts()) {
    for (const ChartSeries& s : c.series) {
      for (CellRange range : {CellRange{s.name, s.name}, s.categories, s.values}) {
        Status st = write(range);
        if (!st.ok()) return st;
      }
    }
  }
  return {};
}

}  // namespace

int ColumnPixels(double width) {
  constexpr double kDigit = 7, kPadding = 5;
  if (width <= 0) return 0;
  if (width < 1) return static_cast<int>(width * (kDigit + kPadding) + 0.5);
  return static_cast<int>(width * kDigit + 0.5) + static_cast<int>(kPadding);
}

int RowPixels(double height) { return static_cast<int>(4.0 / 3.0 * height); }

Result<std::string> WriteXlsx(const Workbook& model) {
  LxwBook book;
  lxw_workbook* wb = book.get();
  if (!wb) return Error("can not start the workbook");
  lxw_worksheet* ws = workbook_add_worksheet(wb, model.SheetName().c_str());
  if (!ws) return Error("can not add the sheet");
  worksheet_activate(ws);
  // The first format is the workbook's default (style 0): its font is the
  // default font of every cell.
  format_set_font_name(STAILQ_FIRST(wb->formats), model.DefaultFont().c_str());

  // Each style's format, registered in the styles part in the order of the
  // styles (formats that come out the same share one index).
  std::vector<int> xf{0};
  for (const Style& s : model.Styles()) {
    lxw_format* f = MakeFormat(wb, s, model.DefaultFont());
    if (!f) return Error("can not add a cell format");
    xf.push_back(lxw_format_get_xf_index(f));
  }

  // Columns in runs of one width.
  const auto& widths = model.ColWidths();
  for (auto it = widths.begin(); it != widths.end();) {
    auto run = it;
    while (std::next(run) != widths.end() && std::next(run)->first == run->first + 1 &&
           std::next(run)->second == it->second) {
      ++run;
    }
    worksheet_set_column(ws, static_cast<lxw_col_t>(it->first), static_cast<lxw_col_t>(run->first),
                         it->second, nullptr);
    it = std::next(run);
  }
  // Row heights place the drawings (the sheet part writes its rows
  // itself): libxlsxwriter gets those of the rows a drawing can reach.
  const int drawn_rows = RowsDrawingsReach(model);
  for (const auto& [row, height] : model.RowHeights()) {
    if (row >= drawn_rows) break;
    worksheet_set_row(ws, static_cast<lxw_row_t>(row), height, nullptr);
  }
  // A sheet with texts has a shared strings part, which one text gets
  // libxlsxwriter to list in the file (that cell is dropped with the
  // frame's; the part is replaced).
  for (const auto& [at, cell] : model.Cells()) {
    if (const std::string_view* text = cell.text(); text && !text->empty()) {
      if (worksheet_write_string(ws, 0, 0, "-", nullptr) != LXW_NO_ERROR)
        return Error("can not start the shared strings");
      break;
    }
  }
  const PageMargins& m = model.Margins();
  worksheet_set_margins(ws, m.left, m.right, m.top, m.bottom);
  ws->margin_header = m.header;  // no setter without a header text
  ws->margin_footer = m.footer;
  const PageSetup& setup = model.Setup();
  if (setup.landscape) worksheet_set_landscape(ws);
  if (setup.paper != 0) worksheet_set_paper(ws, static_cast<uint8_t>(setup.paper));
  if (setup.Fits()) {
    worksheet_fit_to_pages(ws, static_cast<uint16_t>(setup.fit_width),
                           static_cast<uint16_t>(setup.fit_height));
  }

  // The sheet's drawing: pictures (and anything else drawn on the sheet)
  // go through libxlsxwriter, which writes the drawing part, its
  // relationships and the media.
  std::vector<const PictureOptions*> placed;
  bool flags_differ = false;
  for (const Picture& p : model.Pictures()) {
    double fit = p.options.autofit ? FitScale(model, p) : 1;
    lxw_image_options o{};
    o.x_offset = p.options.x_offset;
    o.y_offset = p.options.y_offset;
    o.x_scale = fit * p.options.x_scale;
    o.y_scale = fit * p.options.y_scale;
    o.object_position = ObjectPosition(p.options.positioning);
    o.description = p.name.c_str();
    // A picture libxlsxwriter refuses is left out, as an unreadable one is.
    if (worksheet_insert_image_buffer_opt(ws, static_cast<lxw_row_t>(p.anchor.row),
                                          static_cast<lxw_col_t>(p.anchor.col),
                                          reinterpret_cast<const unsigned char*>(p.bytes.data()),
                                          p.bytes.size(), &o) != LXW_NO_ERROR) {
      continue;
    }
    placed.push_back(&p.options);
    flags_differ |= !p.options.lock_aspect_ratio || !p.options.locked || !p.options.print_obj;
  }

  // Charts go through libxlsxwriter as well, with the cells they read.
  if (!model.Charts().empty()) {
    Status st = WriteChartCells(ws, model);
    if (!st.ok()) return st.error();
  }
  for (const Chart& c : model.Charts()) {
    Status st = InsertChart(wb, ws, model.SheetName(), model.DefaultFont(), c);
    if (!st.ok()) return st.error();
  }

  lxw_error closed = book.Close();
  if (closed != LXW_NO_ERROR)
    return Error(std::string("writing the workbook: ") + lxw_strerror(closed));

  // libxlsxwriter's file holds the sheet part's frame, without cells or
  // merged ranges; the cells are streamed into it.
  Result<ZipArchive> zip = ZipArchive::Read(book.Output());
  if (!zip.ok()) return zip.error();
  Result<std::optional<std::string>> frame = zip->Extract(kSheetPart);
  if (!frame.ok()) return frame.error();
  if (!*frame) return Error("workbook without its sheet part");
  std::map<std::string, PackedPart, std::less<>> parts;
  Result<SheetParts> sheet = WriteSheetPart(model, **frame, xf, kSheetLevel);
  if (!sheet.ok()) return sheet.error();
  parts.emplace(kSheetPart, std::move(sheet->sheet));
  if (sheet->strings) parts.emplace(kStringsPart, std::move(*sheet->strings));
  if (flags_differ) {
    // Without the flags the file is still whole; it is sent so.
    Result<std::optional<std::string>> drawing = zip->Extract(kDrawingPart);
    if (drawing.ok() && *drawing && SetPictureFlags(**drawing, placed).ok()) {
      Result<PackedPart> packed = PartDeflater::PackWhole(**drawing, kSheetLevel);
      if (packed.ok()) parts.emplace(kDrawingPart, std::move(*packed));
    }
  }
  return zip->Rewrite(parts);
}

}  // namespace tolva::xlsx
