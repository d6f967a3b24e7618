// The xlsx download of a purchase bill (20 items, signed off by two
// managers whose signatures are stored) through the real HTTP service at 16
// concurrent clients, against the same work done in the process without
// HTTP (the bill, its signatures and the company name read from the store,
// the sheet drawn and written) on 16 threads. FerretDB is started on a free
// loopback port. Prints requests/s, p50 and p99 of each side, HTTP / direct,
// and the peak resident memory of the process (service and clients) after
// the HTTP load. Then 200 downloads one after another: the CPU time of one
// (service and client, from getrusage) beside excelize's CPU time for
// writing the same workbook alone (bench/go/excelize; the aim is at most
// half of it even so), and, under strace -c -f attached to the process,
// the system calls of one download by kind, the file-system calls among
// them (the aim is none for the workbook). Figures go to standard error;
// the service's request lines go to standard output.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/model/signature.h"
#include "db/mongo.h"
#include "db/repo/repo.h"
#include "sheets/purchase_bill.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/peers.h"
#include "xlsx/writer.h"
#include "xlsx/xlsx_test_util.h"
#include "xlsx_reference.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kItems = 20;
constexpr double kSeconds = 10;

struct Figures {
  double rate = 0;
  double p50 = 0, p99 = 0;  // ms
  size_t failures = 0;
};

// Runs `once` on kClients threads for kSeconds; true from `once` is a success.
template <class F>
Figures Load(F&& once) {
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<size_t> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = Clock::now();
        bool ok = once();
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (auto& th : threads) th.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.rate = all.size() / took;
  f.p50 = all.empty() ? 0 : all[all.size() / 2];
  f.p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.failures = failures.load();
  return f;
}

long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// strace -c -f attached to this process while `work` runs: the calls by
// name, from its summary table; empty when strace could not attach.
template <class F>
std::map<std::string, long> SyscallsDuring(const std::string& out, F&& work) {
  std::map<std::string, long> calls;
  const std::string pid = std::to_string(::getpid());
  pid_t tracer = ::fork();
  if (tracer == 0) {
    ::execlp("strace", "strace", "-c", "-f", "-q", "-o", out.c_str(), "-p", pid.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (tracer < 0) return calls;
  // Attached once the kernel names a tracer of this process.
  bool attached = false;
  for (int i = 0; i < 500 && !attached; ++i) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("TracerPid:", 0) == 0) attached = std::stol(line.substr(10)) != 0;
    }
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Every thread is attached a moment after the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  work();
  ::kill(tracer, SIGINT);
  int st = 0;
  ::waitpid(tracer, &st, 0);
  if (!attached) return calls;
  std::ifstream table(out);
  for (std::string line; std::getline(table, line);) {
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 5 || f.back() == "total" || !std::isdigit(static_cast<unsigned char>(f[0][0])))
      continue;
    calls[f.back()] += std::stol(f[3]);
  }
  return calls;
}

bool IsFileSystemCall(const std::string& name) {
  static const char* kCalls[] = {
      "open",       "openat",    "openat2", "creat",     "unlink",     "unlinkat",    "mkdir",
      "mkdirat",    "rmdir",     "rename",  "renameat",  "renameat2",  "stat",        "lstat",
      "newfstatat", "statx",     "access",  "faccessat", "faccessat2", "readlink",    "readlinkat",
      "truncate",   "ftruncate", "fsync",   "fdatasync", "getdents64", "memfd_create"};
  for (const char* c : kCalls) {
    if (name == c) return true;
  }
  return false;
}

model::PurchaseBill Bill(const std::vector<ObjectId>& signers) {
  model::PurchaseBill b;
  b.UserName = "王五";
  b.Type = "纸张";
  b.Status = "complete";
  b.Reviewed = 1;
  b.SignUsers = signers;
  b.CreateTime = Time::Now();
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
    p.PriceUnit = "元/张";
    p.OrderCount = 1200 + i;
    p.DeliveryTime = Time::Now();
    b.Paper->push_back(p);
  }
  return b;
}

}  // namespace

int main() {
  tolva::testing::Peers peers(tolva::testing::Peers::MongoOnly());
  auto mongo = db::MongoDB::Connect(peers.MongoDsn("benchdownload"));
  if (!mongo.ok()) {
    std::fprintf(stderr, "store: %s\n", mongo.error().message().c_str());
    return 1;
  }
  repo::RepoSession store(*mongo);
  const std::string work = tolva::testing::TestWorkDir();  // holds signature/
  std::vector<ObjectId> signers;
  for (int i = 0; i < 2; ++i) {
    model::Signature s;
    s.Id = *ObjectId::FromHex(i == 0 ? "65a1b2c3d4e5f60718290001" : "65a1b2c3d4e5f60718290002");
    s.Path = "signature/bench-" + std::to_string(i) + ".png";
    s.Format =
        R"({"autofit":true,"print_obj":true,"lock_aspect_ratio":false,"locked":false,"positioning":"oncell"})";
    s.Sort = i;
    std::ofstream(work + "/" + s.Path, std::ios::binary)
        << tolva::testing::MakePng(300 + 20 * i, 100);
    (void)repo::RepoAddDoc(store, model::Signature::kCollection.name, codec::ToBson(s));
    signers.push_back(s.Id);
  }
  model::Setting info;
  info.CompanyName = "苏州某某包装";
  (void)repo::RepoAddDoc(store, model::Setting::kCollection.name, codec::ToBson(info));
  auto id =
      repo::RepoAddDoc(store, model::PurchaseBill::kCollection.name, codec::ToBson(Bill(signers)));
  if (!id.ok()) return 1;

  tolva::testing::ServiceHarness service(tolva::testing::TestAppConf(), *mongo);
  const int port = service.port();
  const std::string target = "/tolva/bill/purchase/download?id=" + *id;
  {
    tolva::testing::HttpResponse r = tolva::testing::Http(port, "GET", target);
    if (r.status != 200 || r.body.substr(0, 2) != "PK") {
      std::fprintf(stderr, "download failed: %s\n", r.raw.substr(0, 300).c_str());
      return 1;
    }
    std::fprintf(stderr, "workbook: %zu bytes\n", r.body.size());
  }
  const long rss_before = PeakRssKb();
  Figures http = Load([&] {
    tolva::testing::HttpResponse r = tolva::testing::Http(port, "GET", target);
    return r.status == 200 && r.body.size() > 1000 && r.body.compare(0, 2, "PK") == 0;
  });
  const long rss_after = PeakRssKb();

  // The same work without HTTP: what the handler does between reading the
  // request and sending the file.
  const ObjectId bill_id = *ObjectId::FromHex(*id);
  Figures direct = Load([&] {
    auto bill =
        repo::RepoSeachDoc<model::PurchaseBill>(store, {.Query = repo::Doc("_id", bill_id)});
    if (!bill.ok() || !*bill) return false;
    std::vector<model::Signature> sigs;
    (void)repo::RepoDocsSearch(
        store,
        {.Query = repo::Doc("_id", repo::In(*(*bill)->SignUsers)), .Sort = repo::Doc("sort", 1)},
        sigs);
    auto company = repo::RepoSeachDoc<model::Setting>(store, {});
    xlsx::Workbook wb;
    sheets::PurchaseBillExcel sheet = sheets::NewPurchaseBill(wb);
    sheet.Signatures = std::move(sigs);
    sheet.Content = **bill;
    sheet.Title =
        (company.ok() && *company ? (*company)->CompanyName : "Veldmark") + "原材料采购单";
    sheet.Draws();
    Result<std::string> file = xlsx::WriteXlsx(wb);
    return file.ok() && file->size() > 1000;
  });

  std::fprintf(
      stderr,
      "xlsx download of a purchase bill (%d items, 2 signatures), %d concurrent clients, %.0f s "
      "each\n",
      kItems, kClients, kSeconds);
  std::fprintf(stderr,
               "  HTTP download:        %8.1f req/s  p50 %7.2f ms  p99 %7.2f ms  failures %zu\n",
               http.rate, http.p50, http.p99, http.failures);
  std::fprintf(stderr,
               "  in process, no HTTP:  %8.1f ops/s  p50 %7.2f ms  p99 %7.2f ms  failures %zu\n",
               direct.rate, direct.p50, direct.p99, direct.failures);
  std::fprintf(stderr, "  HTTP / in process: %.2f\n", http.rate / direct.rate);
  std::fprintf(stderr,
               "  peak RSS (service and clients): %.1f MiB before the load, %.1f MiB after it\n",
               rss_before / 1024.0, rss_after / 1024.0);

  // One after another: CPU per download, then system calls per download.
  constexpr int kSequential = 200;
  auto download = [&] {
    tolva::testing::HttpResponse r = tolva::testing::Http(port, "GET", target);
    return r.status == 200 && r.body.compare(0, 2, "PK") == 0;
  };
  const double cpu_start = CpuSeconds();
  int ok = 0;
  for (int i = 0; i < kSequential; ++i) ok += download();
  const double cpu_ms = (CpuSeconds() - cpu_start) / kSequential * 1000;

  // excelize writing the same workbook: the bill drawn once, described.
  xlsx::Workbook drawn;
  {
    auto bill =
        repo::RepoSeachDoc<model::PurchaseBill>(store, {.Query = repo::Doc("_id", bill_id)});
    std::vector<model::Signature> sigs;
    (void)repo::RepoDocsSearch(
        store,
        {.Query = repo::Doc("_id", repo::In(*(*bill)->SignUsers)), .Sort = repo::Doc("sort", 1)},
        sigs);
    sheets::PurchaseBillExcel sheet = sheets::NewPurchaseBill(drawn);
    sheet.Signatures = std::move(sigs);
    sheet.Content = **bill;
    sheet.Title = "苏州某某包装原材料采购单";
    sheet.Draws();
  }
  tolva::testing::TempDir scratch;
  const std::string description =
      scratch.WriteFile("bill.tsv", bench::DescribeWorkbook(drawn, scratch));
  bench::ReferenceFigures go = bench::RunExcelize("book", description, "5");
  std::fprintf(stderr, "  %d downloads one after another (%d answered): CPU per download %.3f ms\n",
               kSequential, ok, cpu_ms);
  if (go.ok) {
    std::fprintf(stderr,
                 "  excelize v2.11 writing the same workbook alone: CPU %.3f ms | ours (the whole "
                 "download) / excelize (the workbook alone) %.2f (aim: at most 0.50)\n",
                 go.cpu_ms, cpu_ms / go.cpu_ms);
  } else {
    std::fprintf(stderr, "  excelize reference failed: %s\n", go.failure.c_str());
  }

  constexpr int kTraced = 50;
  std::map<std::string, long> calls = SyscallsDuring(scratch.Join("strace.txt"), [&] {
    for (int i = 0; i < kTraced; ++i) (void)download();
  });
  if (calls.empty()) {
    std::fprintf(stderr, "  system calls: strace could not attach (is it installed?)\n");
    return 0;
  }
  long total = 0, fs = 0;
  std::string fs_names, top;
  std::vector<std::pair<long, std::string>> by_count;
  for (const auto& [name, n] : calls) {
    total += n;
    by_count.emplace_back(n, name);
    if (IsFileSystemCall(name)) {
      fs += n;
      fs_names += " " + name + " " + std::to_string(n);
    }
  }
  std::sort(by_count.rbegin(), by_count.rend());
  for (size_t i = 0; i < std::min<size_t>(by_count.size(), 8); ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s %.1f", by_count[i].second.c_str(),
                  static_cast<double>(by_count[i].first) / kTraced);
    top += buf;
  }
  std::fprintf(stderr,
               "  system calls per download (strace -c -f, service and client threads, %d "
               "downloads): %.1f;%s\n",
               kTraced, static_cast<double>(total) / kTraced, top.c_str());
  std::fprintf(stderr, "  file-system calls per download: %.2f (aim: 0)%s%s\n",
               static_cast<double>(fs) / kTraced,
               fs_names.empty() ? "" : "; in all:", fs_names.c_str());
  return 0;
}
