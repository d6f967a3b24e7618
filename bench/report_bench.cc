// The processing cost report downloaded through the real HTTP service over
// 100, 1,000 and 5,000 completed bills of 10 items each, each size in a
// database of its own (FerretDB on a free loopback port, the bills
// inserted in batches beforehand): the wall time of each download and the
// peak growth of the process's resident memory while it runs, beside the
// store read alone and the report drawn and written alone; then the growth
// of each per 10 times more bills (linear is 10x; the aim is at most 11x).
// Against it, libxlsxwriter writing the same cells, styles, merges and
// sizes directly, and in its constant-memory mode row by row (both taken
// from one drawn report before timing starts): ours / direct for the report drawn and written in
// the process and for the whole download (the aim is at least 0.70).
// Then, side by side in fresh processes, ours (the report drawn and
// written from bills in memory) against excelize's StreamWriter writing the
// same cells, styles and merges (bench/go/excelize, given the cells of one
// drawn report; it does no drawing of its own) at 1,000 and 5,000 bills:
// the best of three times, the most the resident memory grew, the file's
// size, and the growth per 10x bills. Aims: at most half of excelize's time
// at both sizes, at most half its memory at 5,000, at most 10x per 10x.
// Figures go to standard error; the service's request lines to standard
// output.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/mongo.h"
#include "db/repo/repo.h"
#include "direct_format.h"
#include "report_fixture.h"
#include "sheets/report_produce.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/peers.h"
#include "support/process.h"
#include "xlsx/workbook.h"
#include "xlsx/writer.h"
#include "xlsx_reference.h"

namespace {

using namespace tolva;
using bench::Measured;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 10;
constexpr int kSizes[] = {100, 1000, 5000};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

model::ProduceBill Bill(const std::string& tag, int n) {
  model::ProduceBill b = bench::CompletedProduceBill(n, kItems);
  b.Type = tag;
  return b;
}

// Inserts `count` bills tagged `tag`, in batches.
bool Insert(const db::MongoDB& mongo, const std::string& tag, int count) {
  db::Collection coll = mongo.GetCollection(model::ProduceBill::kCollection.name);
  return bench::InsertInBatches(coll, count, [&](int n) { return codec::ToBson(Bill(tag, n)); });
}

// One cell of the model, as the references write it.
void WriteCell(lxw_worksheet* ws, xlsx::CellRef at, const xlsx::Cell& cell, lxw_format* f) {
  if (const std::string_view* t = cell.text()) {
    worksheet_write_string(ws, at.row, at.col, std::string(*t).c_str(), f);
  } else if (const double* v = cell.number()) {
    worksheet_write_number(ws, at.row, at.col, *v, f);
  } else {
    worksheet_write_blank(ws, at.row, at.col, f);
  }
}

// The report's margins set, the workbook closed into `path`, and the file
// read back into memory (and removed).
std::string CloseAndRead(lxw_workbook* wb, lxw_worksheet* ws, const std::string& path) {
  worksheet_set_margins(ws, 0.15, 0, 0, 0);
  ws->margin_header = ws->margin_footer = 0;
  workbook_close(wb);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

// The reference: libxlsxwriter writing the cells of a drawn report itself,
// into a temporary file read back into memory, as the workbook writer does.
std::string WriteDirect(const xlsx::Workbook& model, const std::string& dir) {
  std::string path = dir + "/direct.xlsx";
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  worksheet_activate(ws);
  format_set_font_name(STAILQ_FIRST(wb->formats), "宋体");
  std::vector<lxw_format*> formats{nullptr};
  for (const xlsx::Style& s : model.Styles()) {
    formats.push_back(bench::DirectFormat(wb, s));
  }
  worksheet_set_column(ws, 0, 0, 12, nullptr);
  worksheet_set_column(ws, 1, 10, 9.5, nullptr);
  worksheet_set_column(ws, 11, 11, 10, nullptr);
  for (const auto& [row, h] : model.RowHeights()) worksheet_set_row(ws, row, h, nullptr);
  for (const xlsx::CellRange& m : model.Merges()) {
    worksheet_merge_range(ws, m.first.row, m.first.col, m.last.row, m.last.col, "", nullptr);
  }
  for (const auto& [at, cell] : model.Cells()) {
    WriteCell(ws, at, cell, formats[static_cast<size_t>(cell.style)]);
  }
  return CloseAndRead(wb, ws, path);
}

// libxlsxwriter's constant-memory mode writing the same cells: each row
// goes out before the next (the cells row by row, its merges and height
// first), and the parts are written to memory streams.
std::string WriteConstantMemory(const xlsx::Workbook& model, const std::string& dir) {
  std::string path = dir + "/constant.xlsx";
  lxw_workbook_options opts{};
  opts.constant_memory = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opts);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  worksheet_activate(ws);
  format_set_font_name(STAILQ_FIRST(wb->formats), "宋体");
  std::vector<lxw_format*> formats{nullptr};
  for (const xlsx::Style& s : model.Styles()) formats.push_back(bench::DirectFormat(wb, s));
  worksheet_set_column(ws, 0, 0, 12, nullptr);
  worksheet_set_column(ws, 1, 10, 9.5, nullptr);
  worksheet_set_column(ws, 11, 11, 10, nullptr);
  std::multimap<int, const xlsx::CellRange*> merges;
  for (const xlsx::CellRange& m : model.Merges()) merges.emplace(m.first.row, &m);
  auto merge = merges.begin();
  auto height = model.RowHeights().begin();
  int row = -1;
  auto start_row = [&](int r) {
    for (; height != model.RowHeights().end() && height->first <= r; ++height)
      worksheet_set_row(ws, height->first, height->second, nullptr);
    for (; merge != merges.end() && merge->first <= r; ++merge) {
      const xlsx::CellRange& m = *merge->second;
      worksheet_merge_range(ws, m.first.row, m.first.col, m.last.row, m.last.col, "", nullptr);
    }
    row = r;
  };
  for (const auto& [at, cell] : model.Cells()) {
    if (at.row != row) start_row(at.row);
    WriteCell(ws, at, cell, formats[static_cast<size_t>(cell.style)]);
  }
  start_row(xlsx::kMaxRows - 1);
  return CloseAndRead(wb, ws, path);
}

// Ours without the store and HTTP: the report drawn and written.
std::string DrawAndWrite(const std::vector<model::ProduceBill>& bills) {
  xlsx::Workbook wb;
  sheets::DrawProduceReport(wb, bills, "苏州某某包装");
  Result<std::string> file = xlsx::WriteXlsx(wb);
  return file.ok() ? std::move(*file) : std::string();
}

// The best of `rounds` runs, in seconds.
template <class F>
double Best(int rounds, F&& once) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    once();
    best = std::min(best, Seconds(start));
  }
  return best;
}

struct Run {
  int bills = 0;
  double download = 1e30;  // seconds, the best download
  long rss_kb = 0;         // the most the memory grew during one
  size_t bytes = 0;
  double read = 1e30;      // the store read alone
  double drawn = 1e30;     // drawn and written in the process
  double direct = 1e30;    // the same cells written by libxlsxwriter directly
  double constant = 1e30;  // the same in libxlsxwriter's constant-memory mode
  size_t cells = 0, merges = 0;
};

// One size: its own database of `n` bills and a service on it.
bool Measure(const tolva::testing::Peers& peers, const std::string& dir, int n, Run& run) {
  std::shared_ptr<db::MongoDB> mongo =
      bench::ConnectReportStore(peers.MongoDsn("benchreport" + std::to_string(n)));
  if (!mongo) return false;
  repo::RepoSession store(mongo);
  if (!Insert(*mongo, "R" + std::to_string(n), n)) return false;

  tolva::testing::ServiceHarness service(tolva::testing::TestAppConf(), mongo);
  const std::string request =
      "GET /tolva/report/produce/download HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: close\r\n\r\n";
  run.bills = n;
  // Warm once, then the best of the rest.
  const int rounds = n >= 5000 ? 1 : 3;
  for (int i = 0; i <= rounds; ++i) {
    tolva::testing::HttpResponse r;
    auto [took, rss] = Measured([&] {
      r = tolva::testing::ParseResponse(
          tolva::testing::RawExchange(service.port(), request, std::chrono::minutes(5)));
    });
    if (r.status != 200 || r.body.compare(0, 2, "PK") != 0) {
      std::fprintf(stderr, "download of %d bills failed: %s\n", n, r.raw.substr(0, 300).c_str());
      return false;
    }
    if (i == 0) continue;
    run.download = std::min(run.download, took);
    run.rss_kb = std::max(run.rss_kb, rss);
    run.bytes = r.body.size();
  }
  std::vector<model::ProduceBill> bills;
  run.read = Best(1, [&] {
    (void)repo::RepoDocsSearch(store, {.Query = repo::Doc("status", "complete")}, bills);
  });
  run.drawn = Best(3, [&] { (void)DrawAndWrite(bills); });
  xlsx::Workbook drawn;
  sheets::DrawProduceReport(drawn, bills, "苏州某某包装");
  run.cells = drawn.Cells().size();
  run.merges = drawn.Merges().size();
  run.direct = Best(3, [&] { (void)WriteDirect(drawn, dir); });
  run.constant = Best(3, [&] { (void)WriteConstantMemory(drawn, dir); });
  return true;
}

// One side of the comparison, run in a process of its own: `n` bills drawn
// and written three times, its figures printed as the reference prints
// them; the drawn report's description is left at `description`.
int OursAlone(int n, const std::string& description) {
  std::vector<model::ProduceBill> bills;
  bills.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) bills.push_back(Bill("R", i));
  double best = 1e30;
  long peak = 0;
  size_t bytes = 0;
  for (int round = 0; round < 3; ++round) {
    auto [took, grew] = Measured([&] { bytes = DrawAndWrite(bills).size(); });
    best = std::min(best, took);
    peak = std::max(peak, grew);
  }
  std::printf("ms=%.3f peak_kib=%ld bytes=%zu cpu_ms=0 workbooks=3\n", best * 1000, peak, bytes);
  xlsx::Workbook drawn;
  auto [draw, model_kb] =
      Measured([&] { sheets::DrawProduceReport(drawn, bills, "苏州某某包装"); });
  const double write = Best(3, [&] { (void)xlsx::WriteXlsx(drawn); });
  std::printf("drawn %.1f ms (the model +%.1f MiB), written %.1f ms\n", draw * 1000,
              model_kb / 1024.0, write * 1000);
  tolva::testing::TempDir pictures;
  std::ofstream(description) << bench::DescribeWorkbook(drawn, pictures);
  return 0;
}

struct SideBySide {
  int bills = 0;
  bench::ReferenceFigures ours, excelize;
};

bool CompareWithExcelize(const std::string& dir, int n, SideBySide& out) {
  out.bills = n;
  const std::string description = dir + "/report-" + std::to_string(n) + ".tsv";
  tolva::testing::RunResult r = tolva::testing::Run(
      {"/proc/self/exe", "--ours", std::to_string(n), description}, {}, std::chrono::minutes(5));
  if (r.status != 0 || std::sscanf(r.out.c_str(), "ms=%lf peak_kib=%ld bytes=%zu", &out.ours.ms,
                                   &out.ours.peak_kib, &out.ours.bytes) != 3) {
    std::fprintf(stderr, "ours alone at %d bills failed: %s\n", n, r.err.c_str());
    return false;
  }
  out.excelize = bench::RunExcelize("stream", description, "3");
  if (!out.excelize.ok) {
    std::fprintf(stderr, "excelize at %d bills failed: %s\n", n, out.excelize.failure.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--ours") return OursAlone(std::atoi(argv[2]), argv[3]);
  tolva::testing::Peers peers(tolva::testing::Peers::MongoOnly());
  tolva::testing::TempDir dir;
  std::vector<Run> runs;
  for (int n : kSizes) {
    Run run;
    if (!Measure(peers, dir.path(), n, run)) return 1;
    runs.push_back(run);
  }

  std::fprintf(stderr, "processing report download over HTTP, %d items a bill (FerretDB)\n",
               kItems);
  for (const Run& r : runs) {
    std::fprintf(stderr,
                 "  %5d bills (%zu cells, %zu merges): download %8.1f ms  peak RSS +%6.1f MiB  "
                 "%zu bytes\n",
                 r.bills, r.cells, r.merges, r.download * 1000, r.rss_kb / 1024.0, r.bytes);
    std::fprintf(stderr,
                 "        store read alone %8.1f ms | drawn and written %8.1f ms | libxlsxwriter "
                 "direct, same cells %8.1f ms (constant-memory mode %8.1f ms) | ours / direct "
                 "%.2f\n",
                 r.read * 1000, r.drawn * 1000, r.direct * 1000, r.constant * 1000,
                 r.direct / r.drawn);
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    const Run &a = runs[i - 1], &b = runs[i];
    const double more = static_cast<double>(b.bills) / a.bills;
    // Growth per 10x more bills, were it to go on at this rate.
    auto per10 = [&](double ratio) { return std::pow(ratio, 1 / std::log10(more)); };
    const double time = b.download / a.download;
    const double memory = static_cast<double>(b.rss_kb) / std::max(1L, a.rss_kb);
    const double sheets = b.drawn / a.drawn;
    const double direct = b.direct / a.direct;
    std::fprintf(stderr,
                 "  %5d -> %5d bills (%.0fx), per 10x: download %.2fx, memory %.2fx, drawn and "
                 "written %.2fx (libxlsxwriter direct %.2fx) (aim: at most 11x)\n",
                 a.bills, b.bills, more, per10(time), per10(memory), per10(sheets), per10(direct));
  }
  const Run& r = runs[1];
  std::fprintf(stderr,
               "%d bills: ours / libxlsxwriter direct %.2f drawn and written, %.2f for the whole "
               "HTTP download with its store read (aim: at least 0.70)\n",
               r.bills, r.direct / r.drawn, r.direct / r.download);

  std::vector<SideBySide> sides;
  for (int n : {1000, 5000}) {
    SideBySide side;
    if (!CompareWithExcelize(dir.path(), n, side)) return 1;
    sides.push_back(side);
  }
  std::fprintf(stderr,
               "processing report, ours (drawn and written) beside excelize v2.11 StreamWriter "
               "(the same cells written), each in a fresh process\n");
  for (const SideBySide& s : sides) {
    std::fprintf(stderr,
                 "  %5d bills: ours %8.1f ms  peak +%6.1f MiB  %8zu bytes | excelize %8.1f ms  "
                 "peak +%6.1f MiB  %8zu bytes | ours / excelize: time %.2f (aim: at most 0.50), "
                 "memory %.2f%s\n",
                 s.bills, s.ours.ms, s.ours.peak_kib / 1024.0, s.ours.bytes, s.excelize.ms,
                 s.excelize.peak_kib / 1024.0, s.excelize.bytes, s.ours.ms / s.excelize.ms,
                 static_cast<double>(s.ours.peak_kib) / std::max(1L, s.excelize.peak_kib),
                 s.bills >= 5000 ? " (aim: at most 0.50)" : "");
  }
  const SideBySide &a = sides[0], &b = sides[1];
  auto per10 = [&](double ratio) {
    return std::pow(ratio, 1 / std::log10(static_cast<double>(b.bills) / a.bills));
  };
  std::fprintf(stderr,
               "  %d -> %d bills, per 10x: ours time %.2fx memory %.2fx | excelize time %.2fx "
               "memory %.2fx (aim for ours: at most 10x)\n",
               a.bills, b.bills, per10(b.ours.ms / a.ours.ms),
               per10(static_cast<double>(b.ours.peak_kib) / std::max(1L, a.ours.peak_kib)),
               per10(b.excelize.ms / a.excelize.ms),
               per10(static_cast<double>(b.excelize.peak_kib) / std::max(1L, a.excelize.peak_kib)));
  return 0;
}
