// A purchase bill of 20 items signed off by two managers, drawn by its
// sheet writer onto the workbook model and written by WriteXlsx, against
// libxlsxwriter writing the same cells, styles, merges, sizes, margins and
// the two pictures directly (into a temporary file read back into memory,
// as the writer does). Both run on one thread, alternating rounds. Prints
// both rates and ours / direct (higher is better for us; the aim is at
// least 0.8). Then the CPU time of one workbook beside excelize's (the
// program in bench/go/excelize writing the same content, pictures
// included, through its cell API, as a Go service writes a bill; it does
// no drawing of its own): the aim is at most half of it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "direct_format.h"
#include "sheets/purchase_bill.h"
#include "support/process.h"
#include "xlsx/workbook.h"
#include "xlsx/writer.h"
#include "xlsx/xlsx_test_util.h"
#include "xlsx_reference.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 20;
constexpr int kRounds = 6;
constexpr double kRoundSeconds = 1.5;
constexpr const char* kFormat =
    R"({"autofit":true,"print_obj":true,"lock_aspect_ratio":false,"locked":false,"positioning":"oncell"})";

model::PurchaseBill Bill() {
  model::PurchaseBill b;
  b.UserName = "王五";
  b.Type = "纸张";
  b.Status = "complete";
  b.Reviewed = 1;
  b.CreateTime = *Time::ParseRfc3339("2024-03-04T16:30:00Z");
  b.Supplier = "上海某某纸业有限公司";
  b.SendTo = "江苏省苏州市工业园区某某路 88 号";
  b.ProductName = "中秋礼盒";
  b.SerialNumber = "CG-000123";
  b.BudgetAmount = 15000;
  b.RealAmount = 14800.25;
  b.ConfirmCount = 1180;
  b.Paper.emplace();
  for (int i = 0; i < kItems; ++i) {
    model::PaperBill p;
    p.Name = "白卡纸 " + std::to_string(i + 1);
    p.Norm = "250";
    p.Width = "600";
    p.Height = "900";
    p.Price = 12.5 + i;
    p.Price2 = 6800;
    p.PriceUnit = "元/张";
    p.Price2Unit = "元/吨";
    p.OrderCount = 1200 + i;
    p.Remark = "加急";
    p.DeliveryTime = *Time::ParseRfc3339("2024-03-09T16:00:00Z");
    b.Paper->push_back(p);
  }
  return b;
}

std::vector<model::Signature> Signatures() {
  std::vector<model::Signature> out;
  for (const char* f : {"signature/bench-a.png", "signature/bench-b.png"}) {
    model::Signature s;
    s.Path = f;
    s.Format = kFormat;
    out.push_back(s);
  }
  return out;
}

// Ours: the download's drawing and writing.
std::string DrawAndWrite(const model::PurchaseBill& bill,
                         const std::vector<model::Signature>& sigs) {
  xlsx::Workbook wb;
  sheets::PurchaseBillExcel sheet = sheets::NewPurchaseBill(wb);
  sheet.Signatures = sigs;
  sheet.Content = bill;
  sheet.Title = "Veldmark原材料采购单";
  sheet.Draws();
  Result<std::string> file = xlsx::WriteXlsx(wb);
  if (!file.ok()) {
    std::fprintf(stderr, "write: %s\n", file.error().message().c_str());
    std::exit(1);
  }
  return std::move(*file);
}

// The reference: the same content as libxlsxwriter calls, taken from one
// drawn model before timing starts.
struct Direct {
  xlsx::Workbook model;

  explicit Direct(const model::PurchaseBill& bill, const std::vector<model::Signature>& sigs) {
    sheets::PurchaseBillExcel sheet = sheets::NewPurchaseBill(model);
    sheet.Signatures = sigs;
    sheet.Content = bill;
    sheet.Title = "Veldmark原材料采购单";
    sheet.Draws();
  }

  static lxw_format* Format(lxw_workbook* wb, const xlsx::Style& s) {
    return bench::DirectFormat(wb, s);
  }

  std::string Write(const std::string& dir) const {
    std::string path = dir + "/direct.xlsx";
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
    worksheet_activate(ws);
    format_set_font_name(STAILQ_FIRST(wb->formats), "宋体");
    std::vector<lxw_format*> formats{nullptr};
    for (const xlsx::Style& s : model.Styles()) formats.push_back(Format(wb, s));
    worksheet_set_column(ws, 0, 0, 12, nullptr);
    worksheet_set_column(ws, 1, 10, 9.5, nullptr);
    worksheet_set_column(ws, 11, 11, 10, nullptr);
    for (const auto& [row, h] : model.RowHeights()) worksheet_set_row(ws, row, h, nullptr);
    for (const xlsx::CellRange& m : model.Merges()) {
      worksheet_merge_range(ws, m.first.row, m.first.col, m.last.row, m.last.col, "", nullptr);
    }
    for (const auto& [at, cell] : model.Cells()) {
      lxw_format* f = formats[static_cast<size_t>(cell.style)];
      if (const std::string_view* t = cell.text()) {
        worksheet_write_string(ws, at.row, at.col, std::string(*t).c_str(), f);
      } else {
        worksheet_write_blank(ws, at.row, at.col, f);
      }
    }
    worksheet_set_margins(ws, 0.15, 0, 0, 0);
    ws->margin_header = ws->margin_footer = 0;
    for (const xlsx::Picture& p : model.Pictures()) {
      // Fitted into the merged area, as the writer fits it.
      double w = 2 * xlsx::ColumnPixels(9.5);
      double h = xlsx::RowPixels(21) + 2 * xlsx::RowPixels(15);
      double scale =
          std::min(1.0, std::min(w / p.image.NaturalWidth(), h / p.image.NaturalHeight()));
      lxw_image_options o{};
      o.x_scale = o.y_scale = scale;
      o.object_position = LXW_OBJECT_MOVE_AND_SIZE;
      std::string file = "signature/" + p.name;
      worksheet_insert_image_opt(ws, p.anchor.row, p.anchor.col, file.c_str(), &o);
    }
    workbook_close(wb);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
  }
};

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

template <class F>
double Rate(F&& once, size_t& bytes) {
  int n = 0;
  auto start = Clock::now();
  double took = 0;
  do {
    bytes = once().size();
    ++n;
    took = std::chrono::duration<double>(Clock::now() - start).count();
  } while (took < kRoundSeconds);
  return n / took;
}

}  // namespace

int main() {
  tolva::testing::TempDir dir;
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories("signature");
  dir.WriteFile("signature/bench-a.png", tolva::testing::MakePng(300, 100));
  dir.WriteFile("signature/bench-b.png", tolva::testing::MakePng(320, 120));

  const model::PurchaseBill bill = Bill();
  const std::vector<model::Signature> sigs = Signatures();
  const Direct direct(bill, sigs);
  size_t ours_bytes = 0, direct_bytes = 0;
  // Warm both up once.
  (void)DrawAndWrite(bill, sigs);
  (void)direct.Write(dir.path());

  double ours = 0, ref = 0, ours_cpu = 0, ours_count = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double cpu = CpuSeconds();
    const double rate = Rate([&] { return DrawAndWrite(bill, sigs); }, ours_bytes);
    ours_cpu += CpuSeconds() - cpu;
    ours_count += rate * kRoundSeconds;
    ours += rate;
    ref += Rate([&] { return direct.Write(dir.path()); }, direct_bytes);
  }
  ours /= kRounds;
  ref /= kRounds;
  std::printf("purchase bill, %d items, 2 signatures (%zu cells, %zu merges, %zu pictures)\n",
              kItems, direct.model.Cells().size(), direct.model.Merges().size(),
              direct.model.Pictures().size());
  std::printf("  drawn and written (sheets + WriteXlsx): %8.1f workbooks/s  %6.3f ms  %zu bytes\n",
              ours, 1000 / ours, ours_bytes);
  std::printf("  libxlsxwriter direct, same content:     %8.1f workbooks/s  %6.3f ms  %zu bytes\n",
              ref, 1000 / ref, direct_bytes);
  std::printf("  ours / direct: %.2f (aim: at least 0.80)\n", ours / ref);

  tolva::testing::TempDir pictures;
  const std::string description =
      dir.WriteFile("bill.tsv", bench::DescribeWorkbook(direct.model, pictures));
  bench::ReferenceFigures go = bench::RunExcelize("book", description, "5");
  if (!go.ok) {
    std::printf("excelize reference failed: %s\n", go.failure.c_str());
    return 1;
  }
  const double ours_cpu_ms = ours_cpu / ours_count * 1000;
  std::printf(
      "  CPU per workbook: ours %.3f ms %zu bytes | excelize v2.11 %.3f ms %zu bytes | "
      "ours / excelize %.2f (aim: at most 0.50)\n",
      ours_cpu_ms, ours_bytes, go.cpu_ms, go.bytes, ours_cpu_ms / go.cpu_ms);
  return 0;
}
