// ProductBillExcel: the sheet of one finished-product bill. Ten columns (A
// to J), Row-based (each step moves Row forward first, so from Row 0 the
// title is in row 1), each item's ordered and actual amount computed, and
// the bill's remark in a block of its own between the footer and the
// sign-off area. A bill without items is drawn too.
#pragma once

#include <vector>

#include "db/model/bill.h"
#include "db/model/signature.h"
#include "sheets/sheet_writer.h"

namespace tolva::sheets {

class ProductBillExcel : public SheetWriter {
 public:
  model::ProductBill Content;
  std::vector<model::Signature> Signatures;

  void Draws();

 private:
  friend ProductBillExcel NewProductBill(xlsx::Workbook& excel);
  explicit ProductBillExcel(xlsx::Workbook& excel);

  void drawTitle();
  void drawSubTitles();
  void drawTableTitle();
  void drawTableContent();
  void drawTableFooter();
  void drawRemark();
  void drawTableSignature();
};

// A writer on `excel` titled "原材料采购单" (the download always replaces
// it); grid style of size 10; columns A to J 11.5 wide.
ProductBillExcel NewProductBill(xlsx::Workbook& excel);

}  // namespace tolva::sheets
