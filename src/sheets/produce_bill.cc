#include "sheets/produce_bill.h"

namespace tolva::sheets {

using xlsx::Ref;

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

Status ProduceBillExcel::drawTableTitle() {
  const int h = Offset + 5;
  Status first;
  for (Status st : {twoRowCell('A', h, "加工项目"), twoRowCell('B', h, "规格"),
                    twoRowCell('C', h, "纸张"), twoRowCell('D', h, "来纸尺寸"),
                    twoRowCell('E', h, "印刷尺寸"), twoRowCell('F', h, "下单数量"),
                    twoRowCell('G', h, "完成数量"), splitOneColumnCell('H', h, "单价", "元/张"),
                    twoRowCell('I', h, "预算金额"), twoRowCell('J', h, "实际金额"),
                    twoRowCell('K', h, "交货时间"), twoRowCell('L', h, "备注")}) {
    if (first.ok()) first = st;
  }
  return first;
}

Status ProduceBillExcel::drawTableContent() {
  Row = Offset + 7;
  if (!Content.Produces || Content.Produces->empty()) return {};
  const bool complete = Content.Status == "complete";
  const int first = Row;
  for (const model::ProduceBillData& item : *Content.Produces) {
    std::string confirmed = "-";
    if (complete) {
      confirmed = Count(item.ConfirmCount);
      FormatToEmpty(confirmed);
    }
    std::string price = Money(item.Price);
    FormatToEmpty(price);
    (void)itemRow(Row, {item.Name, item.Norm, item.Paper, item.PaperSize, item.PrintSize,
                        Count(item.OrderCount), confirmed, price, "-", "-",
                        DeliveryDate(item.DeliveryTime), item.Remark});
    ++Row;
  }
  // The amounts, once for the whole bill, over all item rows; the merge
  // covers the "-" the rows wrote there.
  const int last = Row - 1;
  xlsx::Workbook& wb = *Excel;
  (void)wb.MergeCell(Ref('I', first), Ref('I', last));
  (void)wb.SetCellFloat(Ref('I', first), Content.BudgetAmount);
  (void)wb.MergeCell(Ref('J', first), Ref('J', last));
  (void)wb.SetCellFloat(Ref('J', first), Content.RealAmount);
  return {};
}

Status ProduceBillExcel::drawTableFooter() { return footerBlock(Row, Content.SendTo); }

Status ProduceBillExcel::drawTableSignature() {
  Row += 2;
  return signatureBlock(Row, Content.UserName, Content.Reviewed, Signatures);
}

}  // namespace tolva::sheets
