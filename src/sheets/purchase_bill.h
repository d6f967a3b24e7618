// PurchaseBillExcel: the sheet of one purchase bill (raw material and
// paper), twelve columns, Offset-based: title in row Offset + 1, sub-titles
// below it, the table header in rows Offset + 5 and + 6, one row per item
// from Offset + 7, then the footer, an empty row and the sign-off area.
//
//   xlsx::Workbook wb;
//   PurchaseBillExcel sheet = NewPurchaseBill(wb);
//   sheet.Content = bill;
//   sheet.Title = company + "原材料采购单";
//   sheet.Draws();
#pragma once

#include <vector>

#include "db/model/bill.h"
#include "db/model/signature.h"
#include "sheets/sheet_writer.h"

namespace tolva::sheets {

class PurchaseBillExcel : public SheetWriter {
 public:
  model::PurchaseBill Content;
  // The signers' signatures, in the order they are printed.
  std::vector<model::Signature> Signatures;

  // Draws the whole bill; never fails.
  void Draws();

 private:
  friend PurchaseBillExcel NewPurchaseBill(xlsx::Workbook& excel);
  explicit PurchaseBillExcel(xlsx::Workbook& excel);

  void drawTitle();
  void drawSubTitles();
  void drawTableTitle();
  void drawTableContent();
  void drawTableFooter();
  void drawTableSignature();
};

// A writer on `excel` titled "原材料采购单": registers its grid style (size
// 10), sets the column widths and the margins; draws nothing yet.
PurchaseBillExcel NewPurchaseBill(xlsx::Workbook& excel);

}  // namespace tolva::sheets
