#include "sheets/product_bill.h"

#include <algorithm>

namespace tolva::sheets {

using xlsx::Ref;

ProductBillExcel::ProductBillExcel(xlsx::Workbook& excel)
    : SheetWriter(excel, kTenColumns, "原材料采购单", 10) {}

ProductBillExcel NewProductBill(xlsx::Workbook& excel) { return ProductBillExcel(excel); }

void ProductBillExcel::Draws() {
  drawTitle();
  drawSubTitles();
  drawTableTitle();
  drawTableContent();
  drawTableFooter();
  drawRemark();
  drawTableSignature();
}

void ProductBillExcel::drawTitle() {
  Row += 1;
  titleBlock(Row);
}

void ProductBillExcel::drawSubTitles() {
  Row += 1;
  subTitleBlock(Row, HeadOf(Content));
}

void ProductBillExcel::drawTableTitle() {
  Row += 3;
  static constexpr std::string_view kCaptions[] = {"采购项目", "规格", "下单数量", "单位",
                                                   "完成数量", "单价", "预算金额", "实际金额",
                                                   "交货时间", "备注"};
  for (char x = 'A'; x <= 'J'; ++x) twoRowCell(x, Row, kCaptions[x - 'A']);
}

void ProductBillExcel::drawTableContent() {
  Row += 2;
  if (!Content.Products) return;
  for (const model::ProductBillData& item : *Content.Products) {
    std::string confirmed = Count(item.ConfirmCount);
    std::string price = Money(item.Price);
    std::string ordered_amount = Money(static_cast<double>(item.OrderCount) * item.Price);
    std::string real_amount = Money(static_cast<double>(item.ConfirmCount) * item.Price);
    for (std::string* v : {&confirmed, &price, &ordered_amount, &real_amount}) FormatToEmpty(*v);
    itemRow(Row, {item.Name, item.Norm, Count(item.OrderCount), item.Unit, confirmed, price,
                  ordered_amount, real_amount, DeliveryDate(item.DeliveryTime), item.Remark});
    ++Row;
  }
}

void ProductBillExcel::drawTableFooter() { footerBlock(Row, Content.SendTo); }

void ProductBillExcel::drawRemark() {
  Row += 1;
  step().Text(Ref('A', Row), "备注：");
  Row += 1;
  const int b = Row;
  const int k = static_cast<int>(std::count(Content.Remark.begin(), Content.Remark.end(), '\n'));
  Row += k + 1;
  step().Merge(Ref('A', b), Ref('J', b + k + 1)).Text(Ref('A', b), Content.Remark);
}

void ProductBillExcel::drawTableSignature() {
  Row += 2;
  signatureBlock(Row, Content.UserName, Content.Reviewed, Signatures);
}

}  // namespace tolva::sheets
