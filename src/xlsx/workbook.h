// Workbook: the in-memory model of a one-sheet xlsx workbook that the sheet
// writers draw on, and that WriteXlsx (xlsx/writer.h) turns into a file.
//
//   xlsx::Workbook wb;                                  // "Sheet1", font "宋体"
//   Result<xlsx::StyleId> grid = wb.NewStyle({.border = xlsx::Borders::All(), ...});
//   wb.MergeCell(Ref('A', 1), Ref('L', 1));
//   wb.SetCellStyle(Ref('A', 5), Ref('A', 6), *grid);
//   wb.SetCellStr(Ref('A', 1), "Veldmark加工单");
//   Result<std::string> file = xlsx::WriteXlsx(wb);    // xlsx/writer.h
//
// The model holds registered styles (by description), merged ranges, per
// cell a text or a number and a style, row heights, column widths, page
// margins, the page setup (orientation, fitting), pictures with their placement options and
// charts over the sheet's cells (xlsx/chart.h). Every
// operation checks its input and leaves the model unchanged when it fails, so a writer can stop a
// step on the first failure and still hand a valid workbook out.
//
// One workbook belongs to one request and is never shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "xlsx/image.h"
#include "xlsx/picture_options.h"

namespace tolva::xlsx {

// The sheet's limits (those of the xlsx format).
inline constexpr int kMaxRows = 1048576;
inline constexpr int kMaxColumns = 16384;
// Text cells hold at most this many characters (code points); longer texts
// are cut there.
inline constexpr size_t kMaxCellChars = 32767;
// A printout is fitted to at most this many pages across or down (the
// format stores the counts in 16 bits).
inline constexpr int kMaxFitPages = 32767;
// Paper sizes by their number in the format's list, which ends at 118.
inline constexpr int kPaperA4 = 9;
inline constexpr int kMaxPaper = 118;

// One cell's position, both counted from 0 (A1 is {0, 0}).
struct CellRef {
  int col = 0;
  int row = 0;

  // "A1", "AB12" (letters in either case); nothing for any other text or
  // for a cell outside the sheet.
  static std::optional<CellRef> Parse(std::string_view name);
  std::string Name() const;
  bool Valid() const { return col >= 0 && col < kMaxColumns && row >= 0 && row < kMaxRows; }

  auto operator<=>(const CellRef&) const = default;
};

// The cell in column `letter` ('A' to 'Z') of row number `row` (from 1), as
// the sheet layouts name them: Ref('H', 10) is H10.
constexpr CellRef Ref(char letter, int row) { return CellRef{letter - 'A', row - 1}; }

// A rectangle of cells, corners included; first is top-left.
struct CellRange {
  CellRef first;
  CellRef last;

  // The range of two corners given in any order.
  static CellRange Of(CellRef a, CellRef b);
  bool Contains(CellRef c) const {
    return c.col >= first.col && c.col <= last.col && c.row >= first.row && c.row <= last.row;
  }
  bool Overlaps(const CellRange& o) const {
    return first.col <= o.last.col && o.first.col <= last.col && first.row <= o.last.row &&
           o.first.row <= last.row;
  }
  std::string Name() const;  // "A1:L1"
  bool operator==(const CellRange&) const = default;
};

enum class HAlign : uint8_t { kGeneral, kLeft, kCenter, kRight };
enum class VAlign : uint8_t { kBottom, kTop, kCenter };

// Which sides of a cell carry a border; every border is a thin black
// (000000) line.
struct Borders {
  bool top = false;
  bool left = false;
  bool right = false;
  bool bottom = false;

  static constexpr Borders All() { return {true, true, true, true}; }
  bool Any() const { return top || left || right || bottom; }
  bool operator==(const Borders&) const = default;
};

// A cell style as the writers describe it. A style names no fill, colour
// (beyond the borders') or wrapping.
struct Style {
  Borders border{};
  HAlign horizontal = HAlign::kGeneral;
  VAlign vertical = VAlign::kBottom;
  bool bold = false;
  double size = 0;       // points; 0 is the workbook's default size (11)
  std::string family{};  // empty is the workbook's default font
  // How numbers show ("0.000"); empty is the general format.
  std::string number_format{};

  bool operator==(const Style&) const = default;
};

// A registered style. 0 is the workbook's default style (no borders,
// default alignment and font), which every cell has until styled.
using StyleId = int;

// What a cell holds, as the model answers it: a view of the model's text
// (valid while the model is unchanged) or a number, and its style.
struct Cell {
  std::variant<std::monostate, std::string_view, double> value;
  StyleId style = 0;
  uint32_t text_id = 0;  // with a text: its place in Workbook::Texts()

  const std::string_view* text() const { return std::get_if<std::string_view>(&value); }
  const double* number() const { return std::get_if<double>(&value); }
};

// Page margins in inches. The writers set top, left and right; the others
// stay 0, which is how they are written.
struct PageMargins {
  double top = 0;
  double left = 0;
  double right = 0;
  double bottom = 0;
  double header = 0;
  double footer = 0;
};
// The margins to change; those left empty keep their value.
struct MarginUpdate {
  std::optional<double> top{}, left{}, right{}, bottom{}, header{}, footer{};
};

// How the sheet is laid on paper when printed: the orientation, the
// number of pages the printout is shrunk to fit across and down (0: as
// many as it takes), and the paper asked for. Fitting only ever shrinks
// the printout; with both counts 0 it is printed at its own size.
struct PageSetup {
  bool landscape = false;
  int fit_width = 0;
  int fit_height = 0;
  // The paper by its number in the file format's list (kPaperA4 is 9);
  // 0 leaves it to the printer's default, Letter on most of them.
  int paper = 0;

  bool Fits() const { return fit_width > 0 || fit_height > 0; }
  bool operator==(const PageSetup&) const = default;
};

struct Chart;  // xlsx/chart.h

// A picture anchored at a cell's top-left corner: the image file's content,
// what it is, and its placement options.
struct Picture {
  CellRef anchor;
  std::string name;   // the file's base name (the picture's description)
  std::string bytes;  // the image file's content
  ImageInfo image;
  PictureOptions options;
};

class Workbook {
  // A cell as the model keeps it, in 16 bytes: a sheet of a million cells
  // (a 5,000-bill report has three quarters of that) stays small. Each
  // distinct text is kept once (a report repeats a few thousand texts over
  // its cells), and cells refer to it by its id.
  struct Slot {
    uint16_t col = 0;
    uint8_t kind = 0;  // kEmpty, kText, kNumber
    StyleId style = 0;
    union {
      double number;
      uint32_t text;  // its id
    };
    Slot() : number(0) {}
  };
  static constexpr uint8_t kEmpty = 0, kText = 1, kNumber = 2;

 public:
  // The cells in the order of the sheet: by row, then by column. Iterating
  // yields (CellRef, Cell) pairs by value.
  class CellList {
   public:
    class Iterator {
     public:
      using value_type = std::pair<CellRef, Cell>;
      value_type operator*() const {
        const Slot& s = wb_->rows_[row_][slot_];
        return {CellRef{s.col, static_cast<int>(row_)}, wb_->ViewOf(s)};
      }
      Iterator& operator++() {
        ++slot_;
        Settle();
        return *this;
      }
      bool operator==(const Iterator& o) const { return row_ == o.row_ && slot_ == o.slot_; }

     private:
      friend class CellList;
      Iterator(const Workbook* wb, size_t row, size_t slot) : wb_(wb), row_(row), slot_(slot) {
        Settle();
      }
      // Onto the first cell at or after (row_, slot_).
      void Settle() {
        while (row_ < wb_->rows_.size() && slot_ >= wb_->rows_[row_].size()) {
          ++row_;
          slot_ = 0;
        }
      }
      const Workbook* wb_;
      size_t row_, slot_;
    };
    Iterator begin() const { return Iterator(wb_, 0, 0); }
    Iterator end() const { return Iterator(wb_, wb_->rows_.size(), 0); }
    size_t size() const { return wb_->cell_count_; }
    bool empty() const { return wb_->cell_count_ == 0; }

   private:
    friend class Workbook;
    explicit CellList(const Workbook* wb) : wb_(wb) {}
    const Workbook* wb_;
  };

  // A new workbook whose only sheet is "Sheet1", active, with
  // `default_font` as the workbook's default font.
  explicit Workbook(std::string default_font = "宋体");

  const std::string& DefaultFont() const { return default_font_; }
  const std::string& SheetName() const { return sheet_name_; }

  // Registers a style and answers its id (1 and up). Identical
  // descriptions share one id. Fails for a size outside 1 to 409 points.
  Result<StyleId> NewStyle(const Style& style);
  // The description of a registered style; nullptr for an unknown id (0
  // included).
  const Style* StyleOf(StyleId id) const;

  // Merges a range. A single cell needs no merging and succeeds unchanged;
  // a range that overlaps one merged before fails (the file would be
  // corrupt), as does a cell outside the sheet.
  Status MergeCell(CellRef a, CellRef b);
  // Gives every cell of the range the style (0 makes them unstyled).
  Status SetCellStyle(CellRef a, CellRef b, StyleId style);
  // Text is kept as valid UTF-8: invalid bytes become U+FFFD, NUL
  // characters are dropped, and a text is cut at kMaxCellChars characters.
  Status SetCellStr(CellRef at, std::string_view text);
  // A number shown in the general format. NaN and infinities are refused.
  Status SetCellFloat(CellRef at, double value);

  // Row height in points (0 to 409) of row number `row` (from 1).
  Status SetRowHeight(int row, double points);
  // Width, in characters (0 to 255), of the columns `first` to `last`
  // ("B", "K"; letters in either case).
  Status SetColWidth(std::string_view first, std::string_view last, double width);
  // Margins must lie in 0 to 49 inches (the format's limit).
  Status SetPageMargins(const MarginUpdate& margins);
  // Page counts must lie in 0 to kMaxFitPages, the paper in 0 to kMaxPaper.
  Status SetPageSetup(const PageSetup& setup);

  // Adds a picture at a cell from an image file of the local file system,
  // placed by `options` (PictureOptions::Parse). A file that is missing,
  // unreadable, over 64 MiB, not PNG or JPEG (by its extension and its
  // content), or options that do not read, fail and add nothing.
  Status AddPicture(CellRef at, const std::string& path, std::string_view options);
  // The same from an image already read: `name` is its file name (its
  // extension must say PNG or JPEG too), `bytes` its content.
  Status AddPictureData(CellRef at, std::string name, std::string bytes, std::string_view options);
  // Adds a chart over the sheet's cells; one that fails Chart::Check adds
  // nothing.
  Status AddChart(const Chart& chart);

  // What the model holds.
  std::optional<Cell> CellAt(CellRef at) const;
  CellList Cells() const { return CellList(this); }
  // Every distinct text given to a cell, by id (texts since overwritten
  // included).
  const std::vector<std::string_view>& Texts() const { return texts_; }
  // The smallest range holding every cell; nothing without cells.
  std::optional<CellRange> CellBounds() const;
  const std::vector<Style>& Styles() const { return styles_; }  // id 1 is styles_[0]
  const std::vector<CellRange>& Merges() const { return merges_; }
  // The merged range holding the cell, if any.
  const CellRange* MergeAt(CellRef at) const;
  const std::map<int, double>& RowHeights() const { return row_heights_; }  // row index -> points
  const std::map<int, double>& ColWidths() const { return col_widths_; }    // column index -> chars
  // Row height and column width in effect (the defaults 15 points and
  // 8.43 characters when not set).
  double RowHeight(int row_index) const;
  double ColWidth(int col_index) const;
  const PageMargins& Margins() const { return margins_; }
  const PageSetup& Setup() const { return page_setup_; }
  const std::vector<Picture>& Pictures() const { return pictures_; }
  const std::vector<Chart>& Charts() const { return charts_; }

 private:
  Slot& SlotFor(CellRef at);
  Slot* FindSlot(CellRef at);
  Cell ViewOf(const Slot& s) const {
    Cell c;
    c.style = s.style;
    if (s.kind == kText) {
      c.value = texts_[s.text];
      c.text_id = s.text;
    } else if (s.kind == kNumber) {
      c.value = s.number;
    }
    return c;
  }
  // The first merge that overlaps the range, if any.
  const CellRange* MergeOver(const CellRange& range) const;

  std::string default_font_;
  std::string sheet_name_ = "Sheet1";
  std::vector<Style> styles_;
  std::vector<std::vector<Slot>> rows_;  // by row index, each by column
  // The texts by id, their content in blocks that never move.
  std::vector<std::string_view> texts_;
  std::unordered_map<std::string_view, uint32_t> text_ids_;
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  size_t block_used_ = 0, block_room_ = 0;  // of the last block
  uint32_t KeepText(std::string_view text);
  size_t cell_count_ = 0;
  std::vector<CellRange> merges_;
  // The merges by their first row, and the most rows one spans beyond its
  // first: a range can only overlap merges that start at most that many
  // rows above it, so a sheet of many small merges (a report) is checked
  // in time that grows with the sheet, not with its square. Sorted by the
  // first row; sheets are drawn top to bottom, so a merge is added at or
  // near the end (one added far above the last moves those below it).
  std::vector<std::pair<int, size_t>> merges_by_row_;
  int merge_reach_ = 0;
  std::map<int, double> row_heights_;
  std::map<int, double> col_widths_;
  PageMargins margins_;
  PageSetup page_setup_;
  std::vector<Picture> pictures_;
  std::vector<Chart> charts_;
};

// The column index of a column name ("A" is 0, "AA" 26); nothing for any
// other text or a column outside the sheet.
std::optional<int> ColumnIndex(std::string_view name);
std::string ColumnName(int index);

}  // namespace tolva::xlsx

// The chart model, complete wherever a workbook (and its chart list) is
// made, copied or dropped.
#include "xlsx/chart.h"  // IWYU pragma: export
