// The cost summary downloaded through the real HTTP service over 1,000 and
// 5,000 completed processing bills of 10 items each (from 50 suppliers, 40
// of them stored, over 12 months), each size in a database of its own
// (FerretDB on a free loopback port, the bills inserted in batches
// beforehand), beside the report download of the same bills: the wall time
// of each and the peak growth of the process's resident memory while it
// runs, the file sizes, and summary / report for both. Both read the same
// bills; the summary draws four columns and a chart where the report draws
// a block per bill. Figures go to standard error; the service's request
// lines to standard output.
#include <bson/bson.h>
#include <malloc.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/model/supplier.h"
#include "db/mongo.h"
#include "db/repo/repo.h"
#include "report_fixture.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/peers.h"

namespace {

using namespace tolva;
using bench::Measured;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 10;
constexpr int kSizes[] = {1000, 5000};
constexpr int kSuppliers = 50, kStoredSuppliers = 40;

ObjectId SupplierId(int i) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "66d0000000000000000%05d", i);
  return *ObjectId::FromHex(hex);
}

model::ProduceBill Bill(int n) {
  model::ProduceBill b = bench::CompletedProduceBill(n, kItems);
  b.Type = "汇总";
  b.SupplierId = SupplierId(n % kSuppliers);
  // Twelve months of 2024, in the middle of each.
  b.CompleteTime = Time::FromMillis(1705312800000 + static_cast<int64_t>(n % 12) * 2629800000);
  b.BudgetAmount = 1234.5 + n * 0.001;
  b.RealAmount = 1200.25 + n * 0.0001;
  return b;
}

bool Insert(const db::MongoDB& mongo, int count) {
  db::Collection coll = mongo.GetCollection(model::ProduceBill::kCollection.name);
  return bench::InsertInBatches(coll, count, [](int n) { return codec::ToBson(Bill(n)); });
}

struct Download {
  double seconds = 1e30;  // the best
  long rss_kb = 0;        // the most the memory grew during one
  size_t bytes = 0;
};

struct Run {
  int bills = 0;
  Download report, summary;
  double read = 1e30;  // seconds, the best store read of the bills
};

// One download of `path` into `out`, kept when it is the best so far.
bool Once(int port, const std::string& path, bool warm_up, Download& out) {
  const std::string request =
      "GET /tolva" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  tolva::testing::HttpResponse r;
  // What the downloads before it freed goes back to the system first, so
  // that each grows from the same start.
  ::malloc_trim(0);
  auto [took, rss] = Measured([&] {
    r = tolva::testing::ParseResponse(
        tolva::testing::RawExchange(port, request, std::chrono::minutes(5)));
  });
  if (r.status != 200 || r.body.compare(0, 2, "PK") != 0) {
    std::fprintf(stderr, "%s failed: %s\n", path.c_str(), r.raw.substr(0, 300).c_str());
    return false;
  }
  if (warm_up) return true;
  out.seconds = std::min(out.seconds, took);
  out.rss_kb = std::max(out.rss_kb, rss);
  out.bytes = r.body.size();
  return true;
}

bool Measure(const tolva::testing::Peers& peers, int n, Run& run) {
  std::shared_ptr<db::MongoDB> mongo =
      bench::ConnectReportStore(peers.MongoDsn("benchsummary" + std::to_string(n)));
  if (!mongo) return false;
  repo::RepoSession store(mongo);
  for (int i = 0; i < kStoredSuppliers; ++i) {
    model::Supplier s;
    s.Id = SupplierId(i);
    s.Name = "供应商" + std::to_string(i + 1);
    (void)repo::RepoAddDoc(store, model::Supplier::kCollection.name, codec::ToBson(s));
  }
  if (!Insert(*mongo, n)) return false;

  tolva::testing::ServiceHarness service(tolva::testing::TestAppConf(), mongo);
  run.bills = n;
  // Taking turns, so that both meet the same load of the machine.
  const int rounds = n >= 5000 ? 3 : 5;
  for (int i = 0; i <= rounds; ++i) {
    if (!Once(service.port(), "/report/produce/summary/download", i == 0, run.summary) ||
        !Once(service.port(), "/report/produce/download", i == 0, run.report)) {
      return false;
    }
  }
  // The store read both start with, alone.
  for (int i = 0; i < rounds; ++i) {
    std::vector<model::ProduceBill> bills;
    auto start = Clock::now();
    (void)repo::RepoDocsSearch(store, {.Query = repo::Doc("status", "complete")}, bills);
    run.read = std::min(run.read, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return true;
}

}  // namespace

int main() {
  tolva::testing::Peers peers(tolva::testing::Peers::MongoOnly());
  std::vector<Run> runs;
  for (int n : kSizes) {
    Run run;
    if (!Measure(peers, n, run)) return 1;
    runs.push_back(run);
  }
  std::fprintf(stderr,
               "processing cost summary vs report download over HTTP, %d items a bill, %d "
               "suppliers (FerretDB)\n",
               kItems, kSuppliers);
  for (const Run& r : runs) {
    std::fprintf(stderr,
                 "  %5d bills: summary %8.1f ms  peak RSS +%6.1f MiB  %8zu bytes | report %8.1f "
                 "ms  peak RSS +%6.1f MiB  %8zu bytes | summary / report: time %.2f, memory %.2f\n",
                 r.bills, r.summary.seconds * 1000, r.summary.rss_kb / 1024.0, r.summary.bytes,
                 r.report.seconds * 1000, r.report.rss_kb / 1024.0, r.report.bytes,
                 r.summary.seconds / r.report.seconds,
                 static_cast<double>(r.summary.rss_kb) / std::max(1L, r.report.rss_kb));
    std::fprintf(stderr,
                 "               the store read of the bills alone %8.1f ms: summary / read %.2f, "
                 "report / read %.2f\n",
                 r.read * 1000, r.summary.seconds / r.read, r.report.seconds / r.read);
  }
  return 0;
}
