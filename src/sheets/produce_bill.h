// ProduceBillExcel: the sheet of one processing bill. The frame of the
// purchase bill sheet (twelve columns, Offset-based), its own table columns,
// a grid style without a font of its own, and the bill's budget and actual
// amounts printed once, as numbers, each in a block merged over all item
// rows. A bill without items is drawn too, without item rows.
#pragma once

#include <vector>

#include "db/model/bill.h"
#include "db/model/signature.h"
#include "sheets/sheet_writer.h"

namespace tolva::sheets {

class ProduceBillExcel : public SheetWriter {
 public:
  model::ProduceBill Content;
  std::vector<model::Signature> Signatures;

  void Draws();

 private:
  friend ProduceBillExcel NewProduceBill(xlsx::Workbook& excel);
  explicit ProduceBillExcel(xlsx::Workbook& excel);

  void drawTitle();
  void drawSubTitles();
  void drawTableTitle();
  void drawTableContent();
  void drawTableFooter();
  void drawTableSignature();
};

// A writer on `excel` titled "Veldmark加工单"; grid style without a font.
ProduceBillExcel NewProduceBill(xlsx::Workbook& excel);

}  // namespace tolva::sheets
