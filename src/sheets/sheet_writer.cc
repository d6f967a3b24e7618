#include "sheets/sheet_writer.h"

#include <cmath>
#include <cstdio>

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
  return id.ok() ? *id : 0;
}

// "2024-03-05 09:07:02" (the local time, the year perhaps longer or
// negative) split into its date and its time of day.
std::pair<std::string, std::string> LocalParts(Time t) {
  std::string s = t.LocalDateTime();
  size_t space = s.rfind(' ');
  return {s.substr(0, space), s.substr(space + 1)};
}

// A signature picture is read only from inside the upload folder.
bool InSignatureFolder(std::string_view path) {
  if (!path.starts_with(kSignatureFolder) || path.size() == kSignatureFolder.size()) return false;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(at, slash - at) == "..") return false;
    at = slash + 1;
  }
  return true;
}

}  // namespace

std::string Money(double value) {
  // Go's spellings of the values printf has none for.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 digits before the point
  int n = std::snprintf(buf, sizeof buf, "%.3f", value);
  return std::string(buf, static_cast<size_t>(n));
}

std::string Count(int64_t value) { return std::to_string(value); }

std::string OrderTime(Time t) {
  if (t.IsZero()) return "";
  auto [date, time] = LocalParts(t);
  // date is Y-MM-DD, the year at least four digits.
  size_t n = date.size();
  return date.substr(0, n - 6) + "年" + date.substr(n - 5, 2) + "月" + date.substr(n - 2) + "号 " +
         time;
}

std::string DeliveryDate(Time t) {
  if (t.IsZero()) return "";
  return LocalParts(t).first;
}

std::string StatusText(std::string_view status, int64_t confirmed) {
  if (status == "complete") return "已完成(" + Count(confirmed) + ")";
  if (status == "created") return "进行中";
  return "";
}

void FormatToEmpty(std::string& text) {
  if (text == "0" || text == "0.000") text.clear();
}

std::pair<std::string, std::string> PriceUnits(
    const std::optional<std::vector<model::PaperBill>>& items) {
  if (!items || items->empty()) return {"-", "-"};
  const model::PaperBill& first = items->front();
  if (first.PriceUnit.empty() && first.Price2Unit.empty()) return {"元/张", "元/吨"};
  return {first.PriceUnit.empty() ? "-" : first.PriceUnit,
          first.Price2Unit.empty() ? "-" : first.Price2Unit};
}

std::vector<std::string> ProduceItemCells(const model::ProduceBillData& item, std::string confirmed,
                                          std::string_view amount) {
  std::string price = Money(item.Price);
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

Status ReportTotalRow(xlsx::Workbook& excel, int r, double budget_total, double real_total) {
  xlsx::StyleId style =
      Register(excel, Aligned(xlsx::HAlign::kCenter, 0, false, xlsx::Borders::All()));
  Status merged = excel.MergeCell(Ref('A', r), Ref('H', r));
  (void)excel.SetCellStyle(Ref('A', r), Ref('H', r), style);
  (void)excel.SetCellStr(Ref('A', r), "汇总金额");
  // Both totals show only when something was actually spent.
  const bool spent = real_total > 0;
  (void)excel.SetCellStr(Ref('I', r), spent ? Money(budget_total) : "");
  (void)excel.SetCellStr(Ref('J', r), spent ? Money(real_total) : "");
  (void)excel.SetCellStyle(Ref('I', r), Ref('J', r), style);
  (void)excel.SetRowHeight(r, kRowHeight);
  return merged;
}

SheetWriter::SheetWriter(xlsx::Workbook& excel, const PageShape& shape, std::string title,
                         double grid_font_size)
    : Title(std::move(title)), Excel(&excel), shape_(&shape) {
  AlignCenterStyle =
      Register(excel, Aligned(xlsx::HAlign::kCenter, grid_font_size, false, xlsx::Borders::All()));
  if (shape.last_column == 'L') {
    (void)excel.SetColWidth("A", "A", 12);
    (void)excel.SetColWidth("B", "K", 9.5);
    (void)excel.SetColWidth("L", "L", 10);
  } else {
    (void)excel.SetColWidth("A", std::string(1, shape.last_column), 11.5);
  }
  (void)excel.SetPageMargins({.top = 0, .left = 0, .right = 0});
  // Printed as the service's PDFs show it: landscape, every column on one
  // page across, as many pages down as the rows take.
  (void)excel.SetPageSetup({.landscape = true, .fit_width = 1, .fit_height = 0});
}

Status SheetWriter::titleBlock(int t) {
  xlsx::Workbook& wb = *Excel;
  (void)wb.SetPageMargins({.left = shape().title_left_margin});
  if (Status st = wb.MergeCell(Ref('A', t), Ref(shape().last_column, t)); !st.ok()) return st;
  Result<xlsx::StyleId> style = wb.NewStyle(Aligned(xlsx::HAlign::kCenter, 18, true));
  if (!style.ok()) return style.error();
  if (Status st = wb.SetCellStyle(Ref('A', t), Ref('A', t), *style); !st.ok()) return st;
  (void)wb.SetRowHeight(t, kTitleHeight);
  (void)wb.SetCellStr(Ref('A', t), Title);
  return {};
}

Status SheetWriter::subTitleCell(int r, bool left, xlsx::StyleId style, std::string_view label,
                                 std::string_view value) {
  xlsx::Workbook& wb = *Excel;
  xlsx::CellRef from = left ? Ref('A', r) : Ref('F', r);
  xlsx::CellRef to = left ? Ref('E', r) : Ref(shape().last_column, r);
  if (Status st = wb.MergeCell(from, to); !st.ok()) return st;
  if (Status st = wb.SetCellStyle(from, from, style); !st.ok()) return st;
  std::string text(label);
  text += value;
  return wb.SetCellStr(from, text);
}

Status SheetWriter::subTitleBlock(int s, const BillHead& head) {
  xlsx::Workbook& wb = *Excel;
  Result<xlsx::StyleId> left = wb.NewStyle(Aligned(xlsx::HAlign::kLeft, 11));
  if (!left.ok()) return left.error();
  Result<xlsx::StyleId> right = wb.NewStyle(Aligned(xlsx::HAlign::kRight, 11));
  if (!right.ok()) return right.error();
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
  Status first_failure;
  for (int i = 0; i < 3; ++i) {
    int r = s + i;
    Status a = subTitleCell(r, true, *left, lines[i].left_label, lines[i].left_value);
    Status b = subTitleCell(r, false, *right, lines[i].right_label, lines[i].right_value);
    (void)wb.SetRowHeight(r, kRowHeight);
    if (first_failure.ok()) first_failure = !a.ok() ? a : b;
  }
  return first_failure;
}

Status SheetWriter::twoRowCell(char x, int h, std::string_view caption) {
  xlsx::Workbook& wb = *Excel;
  if (Status st = wb.MergeCell(Ref(x, h), Ref(x, h + 1)); !st.ok()) return st;
  if (Status st = wb.SetCellStyle(Ref(x, h), Ref(x, h + 1), AlignCenterStyle); !st.ok()) return st;
  return wb.SetCellStr(Ref(x, h), caption);
}

Status SheetWriter::splitCell(char x, char y, int h, std::string_view caption,
                              std::string_view left, std::string_view right) {
  xlsx::Workbook& wb = *Excel;
  if (Status st = wb.MergeCell(Ref(x, h), Ref(y, h)); !st.ok()) return st;
  if (Status st = wb.SetCellStyle(Ref(x, h), Ref(y, h), AlignCenterStyle); !st.ok()) return st;
  (void)wb.SetCellStr(Ref(x, h), caption);
  (void)wb.SetCellStyle(Ref(x, h + 1), Ref(x, h + 1), AlignCenterStyle);
  (void)wb.SetCellStr(Ref(x, h + 1), left);
  (void)wb.SetCellStyle(Ref(y, h + 1), Ref(y, h + 1), AlignCenterStyle);
  return wb.SetCellStr(Ref(y, h + 1), right);
}

Status SheetWriter::splitOneColumnCell(char x, int h, std::string_view caption,
                                       std::string_view below) {
  xlsx::Workbook& wb = *Excel;
  if (Status st = wb.SetCellStyle(Ref(x, h), Ref(x, h + 1), AlignCenterStyle); !st.ok()) return st;
  (void)wb.SetCellStr(Ref(x, h), caption);
  return wb.SetCellStr(Ref(x, h + 1), below);
}

Status SheetWriter::produceHeaderBlock(int h) {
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

Status SheetWriter::purchaseHeaderBlock(int h, std::string_view quantity,
                                        const std::optional<std::vector<model::PaperBill>>& items) {
  auto [u1, u2] = PriceUnits(items);
  Status first;
  for (Status st :
       {twoRowCell('A', h, "采购项目"), twoRowCell('B', h, "规格(克)"),
        twoRowCell('E', h, quantity), twoRowCell('F', h, "完成数量"),
        splitCell('C', 'D', h, "尺寸(mm)", "长", "宽"), splitCell('G', 'H', h, "单价", u1, u2),
        twoRowCell('I', h, "预算金额"), twoRowCell('J', h, "实际金额"),
        twoRowCell('K', h, "交货时间"), twoRowCell('L', h, "备注")}) {
    if (first.ok()) first = st;
  }
  return first;
}

Status SheetWriter::amountBlock(int first, int last, double budget, double real) {
  xlsx::Workbook& wb = *Excel;
  (void)wb.MergeCell(Ref('I', first), Ref('I', last));
  (void)wb.SetCellFloat(Ref('I', first), budget);
  (void)wb.MergeCell(Ref('J', first), Ref('J', last));
  (void)wb.SetCellFloat(Ref('J', first), real);
  return {};
}

Status SheetWriter::itemRow(int r, const Cells& values) {
  xlsx::Workbook& wb = *Excel;
  static const std::string kEmpty;
  for (char x = 'A'; x <= shape().last_column; ++x) {
    size_t i = static_cast<size_t>(x - 'A');
    (void)wb.SetCellStr(Ref(x, r), i < values.size() ? values[i] : kEmpty);
    (void)wb.SetCellStyle(Ref(x, r), Ref(x, r), AlignCenterStyle);
  }
  return wb.SetRowHeight(r, kRowHeight);
}

Status SheetWriter::footerBlock(int f, std::string_view send_to) {
  xlsx::Workbook& wb = *Excel;
  const char last = shape().last_column;
  xlsx::StyleId style = Register(wb, Aligned(xlsx::HAlign::kLeft, 0, false, xlsx::Borders::All()));
  (void)wb.SetCellStyle(Ref('A', f), Ref('A', f), style);
  (void)wb.SetCellStr(Ref('A', f), shape().footer_label);
  (void)wb.MergeCell(Ref('B', f), Ref('E', f));
  (void)wb.SetCellStyle(Ref('B', f), Ref('E', f), style);
  (void)wb.SetCellStr(Ref('B', f), send_to);
  (void)wb.MergeCell(Ref('F', f), Ref(last, f));
  (void)wb.SetCellStyle(Ref('F', f), Ref(last, f), style);
  (void)wb.SetCellStr(Ref('F', f), "供应商签字：");
  (void)wb.SetRowHeight(f, shape().footer_height);
  return {};
}

Status SheetWriter::signatureBlock(int g, std::string_view user_name, int64_t reviewed,
                                   const std::vector<model::Signature>& signatures) {
  xlsx::Workbook& wb = *Excel;
  // The label and the two picture areas take the last five columns: H, I:J
  // and K:L on the twelve-column pages, F, G:H and I:J on the ten.
  const char label = static_cast<char>(shape().last_column - 4);
  const char areas[2] = {static_cast<char>(label + 1), static_cast<char>(label + 3)};
  xlsx::StyleId style = Register(wb, Aligned(xlsx::HAlign::kCenter));

  (void)wb.SetCellStr(Ref('A', g + 1), "制单人：");
  (void)wb.SetCellStr(Ref('B', g + 1), user_name);
  (void)wb.MergeCell(Ref(label, g), Ref(label, g + 2));
  (void)wb.SetCellStyle(Ref(label, g), Ref(label, g), style);
  (void)wb.SetCellStr(Ref(label, g), "审核签字：");
  for (char area : areas) {
    (void)wb.MergeCell(Ref(area, g), Ref(static_cast<char>(area + 1), g + 2));
    (void)wb.SetCellStyle(Ref(area, g), Ref(area, g), style);
    (void)wb.SetCellStr(Ref(area, g), "");
  }
  // Two areas, so two pictures: the signatures of further signers are not
  // printed. A picture that cannot be read leaves its area empty.
  if (reviewed == 1) {
    for (size_t i = 0; i < signatures.size() && i < 2; ++i) {
      const model::Signature& sig = signatures[i];
      if (!InSignatureFolder(sig.Path)) continue;
      (void)wb.AddPicture(Ref(areas[i], g), sig.Path, sig.Format);
    }
  }
  if (shape().signature_row_height) (void)wb.SetRowHeight(g, kRowHeight);
  return {};
}

}  // namespace tolva::sheets
