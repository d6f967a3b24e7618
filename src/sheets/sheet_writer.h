// SheetWriter: the record every sheet writer is, and the blocks the bill
// and report pages are built from. A writer draws one bill onto a workbook
// its caller made (xlsx::Workbook: "Sheet1", default font "宋体") and later
// writes out; it never fails. Every block is drawn in Steps: a failing model
// operation ends the step (a cell, a row height, a picture) it belongs to,
// and drawing goes on with the next step and the next block.
//
// A page is a title row, three sub-title rows with the bill's header data,
// a two-row table header, one row per item and, on the bill sheets, a
// footer row with the delivery address and the sign-off area. The pages are
// twelve columns wide (A to L), the finished-product bill's ten (A to J);
// the few other ways the pages differ are their PageShape.
// Every page prints landscape on A4, the shop's paper, fitted to one page
// across (kPrintedPage), as the service's PDFs of it show.
//
// Rows are numbered from 1 and columns named by letter, as the layouts are
// written: Ref('H', g) is the cell in column H of row g.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "db/model/bill.h"
#include "db/model/signature.h"
#include "xlsx/workbook.h"

namespace tolva::sheets {

// The company name titles carry when the company information holds none.
inline constexpr std::string_view kDefaultCompanyName = "Veldmark";

// Where signature pictures are read from when the writer is given none
// (SheetWriter::SignaturePictures): the folder uploads store them in,
// relative to the working directory. A signature whose path leaves it is
// not printed.
inline constexpr std::string_view kSignatureFolder = "signature/";

// How every sheet the service draws is printed: landscape on A4, every
// column on one page across, as many pages down as the rows take.
inline constexpr xlsx::PageSetup kPrintedPage{
    .landscape = true, .fit_width = 1, .fit_height = 0, .paper = xlsx::kPaperA4};

// One drawing step: the workbook calls that make one thing of the page (a
// cell with its merge, style and text; a row height; a picture). The calls
// run in order until one fails; that failure ends the step and the calls
// after it are skipped. The workbook leaves a failed call undone, so the
// page stays valid whatever a step met.
//
//   Step(wb).Merge(Ref('A', 1), Ref('L', 1)).Style(Ref('A', 1), Ref('A', 1), id)
//       .Text(Ref('A', 1), title);
class Step {
 public:
  explicit Step(xlsx::Workbook& wb) : wb_(&wb) {}

  Step& Merge(xlsx::CellRef a, xlsx::CellRef b);
  Step& Style(xlsx::CellRef a, xlsx::CellRef b, xlsx::StyleId style);
  // Registers `style` and gives the range that style.
  Step& Style(xlsx::CellRef a, xlsx::CellRef b, const xlsx::Style& style);
  Step& Text(xlsx::CellRef at, std::string_view text);
  Step& Number(xlsx::CellRef at, double value);
  Step& RowHeight(int row, double points);
  Step& ColWidth(std::string_view first, std::string_view last, double width);
  Step& Margins(const xlsx::MarginUpdate& margins);
  Step& PageSetup(const xlsx::PageSetup& setup);
  Step& Picture(xlsx::CellRef at, const std::string& path, std::string_view options);
  Step& PictureData(xlsx::CellRef at, std::string name, std::string bytes,
                    std::string_view options);

 private:
  xlsx::Workbook* wb_;
  Status status_;  // the failure that ended the step
};

// Value formats.
std::string Money(double value);   // "%.3f": 12.5 -> "12.500"
std::string Count(int64_t value);  // "%d"
// "2024年03月05号 09:07:02" in local time; "" for the zero time.
std::string OrderTime(Time t);
// "2024-03-05" in local time; "" for the zero time.
std::string DeliveryDate(Time t);
// "已完成(<confirmed>)" for "complete", "进行中" for "created", else "".
std::string StatusText(std::string_view status, int64_t confirmed);
// Empties a text that is exactly "0" or "0.000".
void FormatToEmpty(std::string& text);

// What a page's shared blocks need to know of it.
struct PageShape {
  char last_column;          // 'L' or 'J'
  double title_left_margin;  // inches
  std::string_view footer_label;
  double footer_height;       // points
  bool signature_row_height;  // the first sign-off row is 21 points high
};
// The twelve-column pages (purchase and processing bills, the reports) and
// the finished-product bill's ten-column page.
inline constexpr PageShape kTwelveColumns{'L', 0.15, "送货地址", 21, true};
inline constexpr PageShape kTenColumns{'J', 0.25, "送货地址：", 30, false};

// The bill's header data the sub-titles print.
struct BillHead {
  std::string_view Type;
  std::string_view SerialNumber;
  std::string_view Supplier;
  Time CreateTime;
  std::string_view ProductName;
  std::string_view Status;
  int64_t ConfirmCount = 0;
};
template <class Bill>
BillHead HeadOf(const Bill& b) {
  return {b.Type,        b.SerialNumber, b.Supplier,    b.CreateTime,
          b.ProductName, b.Status,       b.ConfirmCount};
}

// The units under "单价" on the purchase pages, from the first item only:
// "-" and "-" without items, "元/张" and "元/吨" when the first item names
// neither, else each unit or "-" where it is empty.
std::pair<std::string, std::string> PriceUnits(
    const std::optional<std::vector<model::PaperBill>>& items);

// The item rows' values, A to L. The processing pages print a completed
// count (G) and a text in the amount columns (I, J) of their own; the
// purchase pages the bill's own completed count (F) and amounts (I, J) on
// every row.
std::vector<std::string> ProduceItemCells(const model::ProduceBillData& item, std::string confirmed,
                                          std::string_view amount);
std::vector<std::string> PurchaseItemCells(const model::PaperBill& item, std::string confirmed,
                                           std::string budget, std::string real);

// Where a drawn cost report put its totals row, and the totals it shows.
struct ReportTotals {
  int row = 0;
  double budget = 0;
  double real = 0;
};

// The totals row of a cost report in row r: "汇总金额" over A to H, the
// budget and the actual total in I and J ("%.3f"), both left empty unless
// the actual total is above 0; bordered and centred, 21 points high.
void ReportTotalRow(xlsx::Workbook& excel, int r, double budget_total, double real_total);

class SheetWriter {
 public:
  int Offset = 0;  // Offset-based pages: the title is in row Offset + 1
  int Row = 0;     // the running row
  std::string Title;
  xlsx::Workbook* Excel = nullptr;
  std::string SheetName = "Sheet1";
  xlsx::StyleId AlignCenterStyle = 0;  // the grid style; 0 when it could not be registered
  // The signers' pictures as the caller read them before drawing: each
  // image's bytes by its signature's Path. When set, a signature whose
  // picture is not here prints none; unset, the pictures are read from
  // kSignatureFolder by their Path.
  std::optional<std::map<std::string, std::string, std::less<>>> SignaturePictures;

  using Cells = std::vector<std::string>;

  // The rule every writer offers: "0" and "0.000" print as empty.
  static void FormatToEmpty(std::string& text) { sheets::FormatToEmpty(text); }

 protected:
  // Registers the grid style (font size `grid_font_size`, 0 for none), sets
  // the column widths of the shape and the top, left and right margins to 0.
  SheetWriter(xlsx::Workbook& excel, const PageShape& shape, std::string title,
              double grid_font_size);

  // A step on this writer's workbook.
  Step step() { return Step(*Excel); }

  // The shared blocks, each at the row given; they never fail (a failing
  // step ends there, the block goes on with its next step).
  void titleBlock(int t);
  void subTitleBlock(int s, const BillHead& head);
  // Header cells in rows h and h + 1, in the grid style; each one step.
  void twoRowCell(char x, int h, std::string_view caption);
  void splitCell(char x, char y, int h, std::string_view caption, std::string_view left,
                 std::string_view right);
  void splitOneColumnCell(char x, int h, std::string_view caption, std::string_view below);
  // The whole two-row table header of the processing pages, and that of
  // the purchase pages (column E captioned `quantity`, the price units
  // from the first of `items`).
  void produceHeaderBlock(int h);
  void purchaseHeaderBlock(int h, std::string_view quantity,
                           const std::optional<std::vector<model::PaperBill>>& items);
  // One item row, one step: each value as text in the grid style, "" past
  // the end of `values`, from A to the last column; row height 21.
  void itemRow(int r, const Cells& values);
  // The processing pages' amounts, printed once for the whole bill as
  // numbers: I{first}:I{last} merged over the budget amount, J over the
  // actual amount. The merges cover what the item rows wrote there.
  void amountBlock(int first, int last, double budget, double real);
  void footerBlock(int f, std::string_view send_to);
  // The sign-off area in rows g to g + 2; pictures only when `reviewed` is
  // 1, the first two signatures only.
  void signatureBlock(int g, std::string_view user_name, int64_t reviewed,
                      const std::vector<model::Signature>& signatures);

  const PageShape& shape() const { return *shape_; }

 private:
  // A left (A to E) or right (F to the last column) sub-title cell.
  void subTitleCell(int r, bool left, xlsx::StyleId style, std::string_view label,
                    std::string_view value);

  const PageShape* shape_;
};

}  // namespace tolva::sheets
