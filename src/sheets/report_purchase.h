// ReportPurchaseExcel: one completed purchase bill as a block of the
// purchase cost report. The upper part of the purchase bill sheet (title,
// sub-titles, table header with "数量" over column E, item rows; no footer,
// no sign-off), Row-based: drawn from Row = r, the block takes rows r + 1
// to r + 6 + items and leaves Row at r + 7 + items. Every item row repeats
// the bill's completed count and amounts, whatever its status.
//
// The report drives the writer through IRPurchBill only; DrawPurchaseReport
// lays a whole report out, one writer per bill on the same workbook, then
// the totals row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/model/bill.h"
#include "sheets/sheet_writer.h"

namespace tolva::sheets {

// A purchase block writer as the purchase report uses it.
class IRPurchBill {
 public:
  virtual ~IRPurchBill() = default;

  // Draws the block below the current row; never fails.
  virtual void Draws() = 0;
  virtual int GetRow() const = 0;
  // What kind of writer this is: "purchase report".
  virtual std::string PrintPurchType() const = 0;
  virtual void SetContent(const model::PurchaseBill& bill) = 0;
  // Kept, but the block is placed by its row alone.
  virtual void SetOffset(int offset) = 0;
  virtual void SetRow(int row) = 0;
  virtual void SetTitle(std::string title) = 0;
};

class ReportPurchaseExcel : public SheetWriter, public IRPurchBill {
 public:
  model::PurchaseBill Content;

  void Draws() override;
  int GetRow() const override { return Row; }
  std::string PrintPurchType() const override { return "purchase report"; }
  void SetContent(const model::PurchaseBill& bill) override { Content = bill; }
  void SetOffset(int offset) override { Offset = offset; }
  void SetRow(int row) override { Row = row; }
  void SetTitle(std::string title) override { Title = std::move(title); }

 private:
  friend ReportPurchaseExcel NewReportPurchaseExcel(xlsx::Workbook& excel);
  explicit ReportPurchaseExcel(xlsx::Workbook& excel);

  void drawTitle();
  void drawSubTitles();
  void drawTableTitle();
  void drawTableContent();
};

// A writer on `excel` titled "原材料采购单"; grid style of size 10.
ReportPurchaseExcel NewReportPurchaseExcel(xlsx::Workbook& excel);

// Empty rows between one purchase block's last item row and the next
// block's title.
inline constexpr int kPurchaseReportGapRows = 4;

// The purchase cost report of `bills`, in their order: each block titled
// `company` + "原材料采购单", four empty rows apart, the totals (the bills'
// own amounts) one row below the last block's items. A bill without items
// is a block without item rows, and its amounts count.
ReportTotals DrawPurchaseReport(xlsx::Workbook& excel,
                                const std::vector<model::PurchaseBill>& bills,
                                std::string_view company);

}  // namespace tolva::sheets
