/*
 * Draws one bill by moving the shared Row forward from step to step, so each step's place depends
 * on the ones run before it and their order in Draws is fixed. From Row 0 the title is in row 1,
 * the sub-titles start in row 2, the header in row 5 and the items in row 7. Draws does not reset
 * Row, so a second call would continue below the first drawing.
 */
#include "sheets/product_bill.h"

#include <algorithm>

namespace tolva::sheets {

using xlsx::Ref;

ProductBillExcel::ProductBillExcel(xlsx::Workbook& excel)
    : SheetWriter(excel, kTenColumns, "原材料采购单", 10) {}

ProductBillExcel NewProductBill(xlsx::Workbook& excel) { return ProductBillExcel(excel); }

void ProductBillExcel::Draws() {
  (void)drawTitle();
  (void)drawSubTitles();
  (void)drawTableTitle();
  (void)drawTableContent();
  (void)drawTableFooter();
  (void)drawRemark();
  (void)drawTableSignature();
}

Status ProductBillExcel::drawTitle() {
  Row += 1;
  return titleBlock(Row);
}

Status ProductBillExcel::drawSubTitles() {
  Row += 1;
  return subTitleBlock(Row, HeadOf(Content));
}

Status ProductBillExcel::drawTableTitle() {
  Row += 3;
  static constexpr std::string_view kCaptions[] = {"采购项目", "规格", "下单数量", "单位",
                                                   "完成数量", "单价", "预算金额", "实际金额",
                                                   "交货时间", "备注"};
  Status first;
  // The column letter doubles as the caption index: 'D' - 'A' is 3, the fourth caption. The column
  // range and the array length must therefore change together.
  for (char x = 'A'; x <= 'J'; ++x) {
    Status st = twoRowCell(x, Row, kCaptions[x - 'A']);
    // Keeps the first failure but still writes the remaining captions.
    if (first.ok()) first = st;
  }
  return first;
}

Status ProductBillExcel::drawTableContent() {
  Row += 2;
  // Row has already moved past the two header rows, so without a product list the footer follows
  // the header directly.
  if (!Content.Products) return {};
  for (const model::ProductBillData& item : *Content.Products) {
    std::string confirmed = Count(item.ConfirmCount);
    std::string price = Money(item.Price);
    std::string ordered_amount = Money(static_cast<double>(item.OrderCount) * item.Price);
    std::string real_amount = Money(static_cast<double>(item.ConfirmCount) * item.Price);
    // Rewrites the strings in place before they go into the row; the ordered count is not among
    // them and is printed as Count returns it.
    for (std::string* v : {&confirmed, &price, &ordered_amount, &real_amount}) FormatToEmpty(*v);
    (void)itemRow(Row, {item.Name, item.Norm, Count(item.OrderCount), item.Unit, confirmed, price,
                        ordered_amount, real_amount, DeliveryDate(item.DeliveryTime), item.Remark});
    ++Row;
  }
  return {};
}

Status ProductBillExcel::drawTableFooter() { return footerBlock(Row, Content.SendTo); }

Status ProductBillExcel::drawRemark() {
  xlsx::Workbook& wb = *Excel;
  Row += 1;
  (void)wb.SetCellStr(Ref('A', Row), "备注：");
  Row += 1;
  const int b = Row;
  // The block grows with the line breaks in the remark. With the footer in row 10, the label is in
  // row 11 and b is 12; two line breaks give k = 2, so A12 to J15 are merged, one row more than
  // the three lines of text.
  const int k = static_cast<int>(std::count(Content.Remark.begin(), Content.Remark.end(), '\n'));
  Row += k + 1;
  // Row already stands on the block's last row, so the sign-off keeps its place even when the
  // merge fails and the remark is left out.
  if (Status st = wb.MergeCell(Ref('A', b), Ref('J', b + k + 1)); !st.ok()) return st;
  return wb.SetCellStr(Ref('A', b), Content.Remark);
}

Status ProductBillExcel::drawTableSignature() {
  Row += 2;
  return signatureBlock(Row, Content.UserName, Content.Reviewed, Signatures);
}

}  // namespace tolva::sheets
