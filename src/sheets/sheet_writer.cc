#include "sheets/sheet_writer.h"

#include <cmath>
#include <cstdio>

#include "db/model/bill.h"

namespace tolva::sheets {

using xlsx::Ref;

namespace {

constexpr double kTitleHeight = 23;
constexpr double kRowHeight = 21;

xlsx::Style Aligned(xlsx::HAlign h, double size = 0, bool bold = false, xlsx::Borders border = {}) {
  return {.border = border,
          .horizontal = h,
          .vertical = xlsx::VAlign::kCenter,
          .bold = bold,
          .size = size};
}

// The style's id; 0 (unstyled) when it cannot be registered.
xlsx::StyleId Register(xlsx::Workbook& wb, const xlsx::Style& style) {
  Result<xlsx::StyleId> id = wb.NewStyle(style);
  // Falling back to 0 lets a block still print its text. titleBlock and subTitleBlock call
  // NewStyle themselves because they stop on a failed style.
  return id.ok() ? *id : 0;
}

// "2024-03-05 09:07:02" (the local time, the year perhaps longer or
// negative) split into its date and its time of day.
std::pair<std::string, std::string> LocalParts(Time t) {
  std::string s = t.LocalDateTime();
  // For "2024-03-05 09:07:02" the space is at index 10, which gives "2024-03-05" and "09:07:02". A
  // text without a space would come back whole in both parts, since npos + 1 wraps to 0.
  size_t space = s.rfind(' ');
  return {s.substr(0, space), s.substr(space + 1)};
}

// A signature picture is read only from inside the upload folder.
bool InSignatureFolder(std::string_view path) {
  // The prefix includes its slash, so "signatures/a.png" does not match. The bare folder name is
  // refused because it names no file.
  if (!path.starts_with(kSignatureFolder) || path.size() == kSignatureFolder.size()) return false;
  // Walks the path one segment at a time. After the last segment `at` becomes size + 1, which ends
  // the loop.
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    // Compares whole segments: "signature/../a.png" is refused, while a file named "a..b.png"
    // passes.
    if (path.substr(at, slash - at) == "..") return false;
    at = slash + 1;
  }
  return true;
}

}  // namespace

Step& Step::Merge(xlsx::CellRef a, xlsx::CellRef b) {
  if (status_.ok()) status_ = wb_->MergeCell(a, b);
  return *this;
}

Step& Step::Style(xlsx::CellRef a, xlsx::CellRef b, xlsx::StyleId style) {
  if (status_.ok()) status_ = wb_->SetCellStyle(a, b, style);
  return *this;
}

Step& Step::Style(xlsx::CellRef a, xlsx::CellRef b, const xlsx::Style& style) {
  if (!status_.ok()) return *this;
  Result<xlsx::StyleId> id = wb_->NewStyle(style);
  if (!id.ok()) {
    status_ = id.error();
    return *this;
  }
  return Style(a, b, *id);
}

Step& Step::Text(xlsx::CellRef at, std::string_view text) {
  if (status_.ok()) status_ = wb_->SetCellStr(at, text);
  return *this;
}

Step& Step::Number(xlsx::CellRef at, double value) {
  if (status_.ok()) status_ = wb_->SetCellFloat(at, value);
  return *this;
}

Step& Step::RowHeight(int row, double points) {
  if (status_.ok()) status_ = wb_->SetRowHeight(row, points);
  return *this;
}

Step& Step::ColWidth(std::string_view first, std::string_view last, double width) {
  if (status_.ok()) status_ = wb_->SetColWidth(first, last, width);
  return *this;
}

Step& Step::Margins(const xlsx::MarginUpdate& margins) {
  if (status_.ok()) status_ = wb_->SetPageMargins(margins);
  return *this;
}

Step& Step::PageSetup(const xlsx::PageSetup& setup) {
  if (status_.ok()) status_ = wb_->SetPageSetup(setup);
  return *this;
}

Step& Step::Picture(xlsx::CellRef at, const std::string& path, std::string_view options) {
  if (status_.ok()) status_ = wb_->AddPicture(at, path, options);
  return *this;
}

Step& Step::PictureData(xlsx::CellRef at, std::string name, std::string bytes,
                        std::string_view options) {
  if (status_.ok()) status_ = wb_->AddPictureData(at, std::move(name), std::move(bytes), options);
  return *this;
}

std::string Money(double value) {
  // Go's spellings of the values printf has none for.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 digits before the point
  // A sign, 309 digits, the point, three decimals and the terminator need 315 bytes, so nothing is
  // cut off and n is the full text length.
  int n = std::snprintf(buf, sizeof buf, "%.3f", value);
  return std::string(buf, static_cast<size_t>(n));
}

std::string Count(int64_t value) { return std::to_string(value); }

std::string OrderTime(Time t) {
  if (t.IsZero()) return "";
  auto [date, time] = LocalParts(t);
  // date is Y-MM-DD, the year at least four digits.
  size_t n = date.size();
  // Cuts from the end so that a longer or negative year stays whole. For "2024-03-05" n is 10: the
  // year is the first 4 characters, the month starts at 5 and the day at 8.
  return date.substr(0, n - 6) + "年" + date.substr(n - 5, 2) + "月" + date.substr(n - 2) + "号 " +
         time;
}

std::string DeliveryDate(Time t) {
  if (t.IsZero()) return "";
  return LocalParts(t).first;
}

std::string StatusText(std::string_view status, int64_t confirmed) {
  if (status == model::kBillComplete) return "已完成(" + Count(confirmed) + ")";
  if (status == model::kBillCreated) return "进行中";
  return "";
}

void FormatToEmpty(std::string& text) {
  // Tests the formatted text, not the number: 0.0004 has become "0.000" and is cleared, while
  // -0.0004 gives "-0.000" and stays.
  if (text == "0" || text == "0.000") text.clear();
}

std::pair<std::string, std::string> PriceUnits(
    const std::optional<std::vector<model::PaperBill>>& items) {
  // An absent list counts as an empty one. This test must come before front(), which is undefined
  // on an empty vector.
  if (!items || items->empty()) return {"-", "-"};
  const model::PaperBill& first = items->front();
  if (first.PriceUnit.empty() && first.Price2Unit.empty()) return {"元/张", "元/吨"};
  return {first.PriceUnit.empty() ? "-" : first.PriceUnit,
          first.Price2Unit.empty() ? "-" : first.Price2Unit};
}

// The order of the values is the column layout, because itemRow puts index i in column 'A' + i. A
// value added in the middle would shift the rest away from the captions of produceHeaderBlock.
std::vector<std::string> ProduceItemCells(const model::ProduceBillData& item, std::string confirmed,
                                          std::string_view amount) {
  std::string price = Money(item.Price);
  // A zero price prints as an empty cell here, whereas PurchaseItemCells keeps "0.000".
  FormatToEmpty(price);
  return {item.Name,
          item.Norm,
          item.Paper,
          item.PaperSize,
          item.PrintSize,
          Count(item.OrderCount),
          std::move(confirmed),
          std::move(price),
          std::string(amount),
          std::string(amount),
          DeliveryDate(item.DeliveryTime),
          item.Remark};
}

// The order must match purchaseHeaderBlock: Height and Width fall in C and D under "尺寸(mm)", Price
// and Price2 in G and H above which the two units stand.
std::vector<std::string> PurchaseItemCells(const model::PaperBill& item, std::string confirmed,
                                           std::string budget, std::string real) {
  return {item.Name,
          item.Norm,
          item.Height,
          item.Width,
          Count(item.OrderCount),
          std::move(confirmed),
          Money(item.Price),
          Money(item.Price2),
          std::move(budget),
          std::move(real),
          DeliveryDate(item.DeliveryTime),
          item.Remark};
}

void ReportTotalRow(xlsx::Workbook& excel, int r, double budget_total, double real_total) {
  xlsx::StyleId style =
      Register(excel, Aligned(xlsx::HAlign::kCenter, 0, false, xlsx::Borders::All()));
  // Both totals show only when something was actually spent.
  const bool spent = real_total > 0;
  Step(excel)
      .Merge(Ref('A', r), Ref('H', r))
      .Style(Ref('A', r), Ref('H', r), style)
      .Text(Ref('A', r), "汇总金额");
  Step(excel)
      .Text(Ref('I', r), spent ? Money(budget_total) : "")
      .Text(Ref('J', r), spent ? Money(real_total) : "")
      .Style(Ref('I', r), Ref('J', r), style);
  Step(excel).RowHeight(r, kRowHeight);
}

SheetWriter::SheetWriter(xlsx::Workbook& excel, const PageShape& shape, std::string title,
                         double grid_font_size)
    : Title(std::move(title)), Excel(&excel), shape_(&shape) {
  AlignCenterStyle =
      Register(excel, Aligned(xlsx::HAlign::kCenter, grid_font_size, false, xlsx::Borders::All()));
  // The page frame: column widths and margins.
  Step frame = step();
  if (shape.last_column == 'L') {
    frame.ColWidth("A", "A", 12).ColWidth("B", "K", 9.5).ColWidth("L", "L", 10);
  } else {
    frame.ColWidth("A", std::string(1, shape.last_column), 11.5);
  }
  frame.Margins({.top = 0, .left = 0, .right = 0});
  step().PageSetup(kPrintedPage);
}

void SheetWriter::titleBlock(int t) {
  step().Margins({.left = shape().title_left_margin});
  step()
      .Merge(Ref('A', t), Ref(shape().last_column, t))
      .Style(Ref('A', t), Ref('A', t), Aligned(xlsx::HAlign::kCenter, 18, true))
      .RowHeight(t, kTitleHeight)
      .Text(Ref('A', t), Title);
}

void SheetWriter::subTitleCell(int r, bool left, xlsx::StyleId style, std::string_view label,
                               std::string_view value) {
  xlsx::CellRef from = left ? Ref('A', r) : Ref('F', r);
  xlsx::CellRef to = left ? Ref('E', r) : Ref(shape().last_column, r);
  std::string text(label);
  text += value;
  step().Merge(from, to).Style(from, from, style).Text(from, text);
}

void SheetWriter::subTitleBlock(int s, const BillHead& head) {
  xlsx::Workbook& wb = *Excel;
  // Both styles are registered first, in this order (the file numbers them
  // so); without them there is nothing to draw.
  Result<xlsx::StyleId> left = wb.NewStyle(Aligned(xlsx::HAlign::kLeft, 11));
  if (!left.ok()) return;
  Result<xlsx::StyleId> right = wb.NewStyle(Aligned(xlsx::HAlign::kRight, 11));
  if (!right.ok()) return;
  struct Line {
    std::string_view left_label;
    std::string left_value;
    std::string_view right_label;
    std::string right_value;
  };
  const Line lines[] = {
      {"类别：", std::string(head.Type), "单号：", std::string(head.SerialNumber)},
      {"供应商名称：", std::string(head.Supplier), "下单时间：", OrderTime(head.CreateTime)},
      {"产品名称：", std::string(head.ProductName), "状态：",
       StatusText(head.Status, head.ConfirmCount)},
  };
  for (int i = 0; i < 3; ++i) {
    int r = s + i;
    subTitleCell(r, true, *left, lines[i].left_label, lines[i].left_value);
    subTitleCell(r, false, *right, lines[i].right_label, lines[i].right_value);
    step().RowHeight(r, kRowHeight);
  }
}

void SheetWriter::twoRowCell(char x, int h, std::string_view caption) {
  step()
      .Merge(Ref(x, h), Ref(x, h + 1))
      .Style(Ref(x, h), Ref(x, h + 1), AlignCenterStyle)
      .Text(Ref(x, h), caption);
}

void SheetWriter::splitCell(char x, char y, int h, std::string_view caption, std::string_view left,
                            std::string_view right) {
  step()
      .Merge(Ref(x, h), Ref(y, h))
      .Style(Ref(x, h), Ref(y, h), AlignCenterStyle)
      .Text(Ref(x, h), caption)
      .Style(Ref(x, h + 1), Ref(x, h + 1), AlignCenterStyle)
      .Text(Ref(x, h + 1), left)
      .Style(Ref(y, h + 1), Ref(y, h + 1), AlignCenterStyle)
      .Text(Ref(y, h + 1), right);
}

void SheetWriter::splitOneColumnCell(char x, int h, std::string_view caption,
                                     std::string_view below) {
  step()
      .Style(Ref(x, h), Ref(x, h + 1), AlignCenterStyle)
      .Text(Ref(x, h), caption)
      .Text(Ref(x, h + 1), below);
}

void SheetWriter::produceHeaderBlock(int h) {
  twoRowCell('A', h, "加工项目");
  twoRowCell('B', h, "规格");
  twoRowCell('C', h, "纸张");
  twoRowCell('D', h, "来纸尺寸");
  twoRowCell('E', h, "印刷尺寸");
  twoRowCell('F', h, "下单数量");
  twoRowCell('G', h, "完成数量");
  splitOneColumnCell('H', h, "单价", "元/张");
  twoRowCell('I', h, "预算金额");
  twoRowCell('J', h, "实际金额");
  twoRowCell('K', h, "交货时间");
  twoRowCell('L', h, "备注");
}

void SheetWriter::purchaseHeaderBlock(int h, std::string_view quantity,
                                      const std::optional<std::vector<model::PaperBill>>& items) {
  auto [u1, u2] = PriceUnits(items);
  twoRowCell('A', h, "采购项目");
  twoRowCell('B', h, "规格(克)");
  twoRowCell('E', h, quantity);
  twoRowCell('F', h, "完成数量");
  splitCell('C', 'D', h, "尺寸(mm)", "长", "宽");
  splitCell('G', 'H', h, "单价", u1, u2);
  twoRowCell('I', h, "预算金额");
  twoRowCell('J', h, "实际金额");
  twoRowCell('K', h, "交货时间");
  twoRowCell('L', h, "备注");
}

void SheetWriter::amountBlock(int first, int last, double budget, double real) {
  // Each merge and each number is a step of its own: an amount is printed
  // even where its merge would run past the sheet's last row, and an amount
  // without a form (NaN) still has its merge.
  step().Merge(Ref('I', first), Ref('I', last));
  step().Number(Ref('I', first), budget);
  step().Merge(Ref('J', first), Ref('J', last));
  step().Number(Ref('J', first), real);
}

void SheetWriter::itemRow(int r, const Cells& values) {
  static const std::string kEmpty;
  Step row = step();
  for (char x = 'A'; x <= shape().last_column; ++x) {
    size_t i = static_cast<size_t>(x - 'A');
    row.Text(Ref(x, r), i < values.size() ? values[i] : kEmpty)
        .Style(Ref(x, r), Ref(x, r), AlignCenterStyle);
  }
  row.RowHeight(r, kRowHeight);
}

void SheetWriter::footerBlock(int f, std::string_view send_to) {
  const char last = shape().last_column;
  xlsx::StyleId style =
      Register(*Excel, Aligned(xlsx::HAlign::kLeft, 0, false, xlsx::Borders::All()));
  step().Style(Ref('A', f), Ref('A', f), style).Text(Ref('A', f), shape().footer_label);
  step()
      .Merge(Ref('B', f), Ref('E', f))
      .Style(Ref('B', f), Ref('E', f), style)
      .Text(Ref('B', f), send_to);
  step()
      .Merge(Ref('F', f), Ref(last, f))
      .Style(Ref('F', f), Ref(last, f), style)
      .Text(Ref('F', f), "供应商签字：");
  step().RowHeight(f, shape().footer_height);
}

void SheetWriter::signatureBlock(int g, std::string_view user_name, int64_t reviewed,
                                 const std::vector<model::Signature>& signatures) {
  // The label and the two picture areas take the last five columns: H, I:J
  // and K:L on the twelve-column pages, F, G:H and I:J on the ten.
  const char label = static_cast<char>(shape().last_column - 4);
  const char areas[2] = {static_cast<char>(label + 1), static_cast<char>(label + 3)};
  xlsx::StyleId style = Register(*Excel, Aligned(xlsx::HAlign::kCenter));

  step().Text(Ref('A', g + 1), "制单人：").Text(Ref('B', g + 1), user_name);
  // The merges over three rows are steps of their own: the cells are drawn
  // even where a merge would run past the sheet's last row.
  step().Merge(Ref(label, g), Ref(label, g + 2));
  step().Style(Ref(label, g), Ref(label, g), style).Text(Ref(label, g), "审核签字：");
  for (char area : areas) {
    step().Merge(Ref(area, g), Ref(static_cast<char>(area + 1), g + 2));
    step().Style(Ref(area, g), Ref(area, g), style).Text(Ref(area, g), "");
  }
  // Two areas, so two pictures: the signatures of further signers are not
  // printed. A picture that cannot be read leaves its area empty.
  if (reviewed == model::kBillReviewed) {
    for (size_t i = 0; i < signatures.size() && i < 2; ++i) {
      const model::Signature& sig = signatures[i];
      if (SignaturePictures) {
        auto picture = SignaturePictures->find(sig.Path);
        if (picture == SignaturePictures->end()) continue;
        step().PictureData(Ref(areas[i], g), sig.Path, picture->second, sig.Format);
        continue;
      }
      if (!InSignatureFolder(sig.Path)) continue;
      step().Picture(Ref(areas[i], g), sig.Path, sig.Format);
    }
  }
  if (shape().signature_row_height) step().RowHeight(g, kRowHeight);
}

}  // namespace tolva::sheets
