/*
 * Draws one processing bill from top to bottom. The steps down to the table header take their rows
 * from Offset; drawTableContent then sets Row and moves it past the items, and the footer and
 * sign-off continue from there, so they must run after it. Draws discards each step's status, so a
 * failed step does not keep the later ones from running.
 */
#include "sheets/produce_bill.h"

namespace tolva::sheets {

ProduceBillExcel::ProduceBillExcel(xlsx::Workbook& excel)
    : SheetWriter(excel, kTwelveColumns, std::string(kDefaultCompanyName) + "加工单", 0) {}

ProduceBillExcel NewProduceBill(xlsx::Workbook& excel) { return ProduceBillExcel(excel); }

void ProduceBillExcel::Draws() {
  (void)drawTitle();
  (void)drawSubTitles();
  (void)drawTableTitle();
  (void)drawTableContent();
  (void)drawTableFooter();
  (void)drawTableSignature();
}

Status ProduceBillExcel::drawTitle() { return titleBlock(Offset + 1); }

Status ProduceBillExcel::drawSubTitles() { return subTitleBlock(Offset + 2, HeadOf(Content)); }

Status ProduceBillExcel::drawTableTitle() { return produceHeaderBlock(Offset + 5); }

Status ProduceBillExcel::drawTableContent() {
  Row = Offset + 7;
  // Returning here leaves Row at Offset + 7, so the footer comes right below the header. It also
  // keeps amountBlock from getting a range that ends above its start, such as rows 7 to 6.
  if (!Content.Produces || Content.Produces->empty()) return {};
  const bool complete = Content.Status == "complete";
  const int first = Row;
  for (const model::ProduceBillData& item : *Content.Produces) {
    std::string confirmed = "-";
    // The confirmed count appears only on a completed bill; before that each item shows "-".
    if (complete) {
      confirmed = Count(item.ConfirmCount);
      FormatToEmpty(confirmed);
    }
    (void)itemRow(Row, ProduceItemCells(item, std::move(confirmed), "-"));
    ++Row;
  }
  // The amounts, once for the whole bill, over all item rows.
  return amountBlock(first, Row - 1, Content.BudgetAmount, Content.RealAmount);
}

Status ProduceBillExcel::drawTableFooter() { return footerBlock(Row, Content.SendTo); }

Status ProduceBillExcel::drawTableSignature() {
  // With Offset 0 and three items the footer is in row 10 and the sign-off starts in row 12.
  Row += 2;
  return signatureBlock(Row, Content.UserName, Content.Reviewed, Signatures);
}

}  // namespace tolva::sheets
