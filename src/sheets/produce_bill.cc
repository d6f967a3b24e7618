#include "sheets/produce_bill.h"

namespace tolva::sheets {

ProduceBillExcel::ProduceBillExcel(xlsx::Workbook& excel)
    : SheetWriter(excel, kTwelveColumns, std::string(kDefaultCompanyName) + "加工单", 0) {}

ProduceBillExcel NewProduceBill(xlsx::Workbook& excel) { return ProduceBillExcel(excel); }

void ProduceBillExcel::Draws() {
  drawTitle();
  drawSubTitles();
  drawTableTitle();
  drawTableContent();
  drawTableFooter();
  drawTableSignature();
}

void ProduceBillExcel::drawTitle() { titleBlock(Offset + 1); }

void ProduceBillExcel::drawSubTitles() { subTitleBlock(Offset + 2, HeadOf(Content)); }

void ProduceBillExcel::drawTableTitle() { produceHeaderBlock(Offset + 5); }

void ProduceBillExcel::drawTableContent() {
  Row = Offset + 7;
  if (!Content.Produces || Content.Produces->empty()) return;
  const bool complete = Content.Status == model::kBillComplete;
  const int first = Row;
  for (const model::ProduceBillData& item : *Content.Produces) {
    std::string confirmed = "-";
    if (complete) {
      confirmed = Count(item.ConfirmCount);
      FormatToEmpty(confirmed);
    }
    itemRow(Row, ProduceItemCells(item, std::move(confirmed), "-"));
    ++Row;
  }
  // The amounts, once for the whole bill, over all item rows.
  amountBlock(first, Row - 1, Content.BudgetAmount, Content.RealAmount);
}

void ProduceBillExcel::drawTableFooter() { footerBlock(Row, Content.SendTo); }

void ProduceBillExcel::drawTableSignature() {
  Row += 2;
  signatureBlock(Row, Content.UserName, Content.Reviewed, Signatures);
}

}  // namespace tolva::sheets
