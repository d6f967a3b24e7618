// What the report benchmarks share: the completed processing bills they
// seed the store with, their insertion in batches, and the resident memory
// of the benchmark's own process measured around one run.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/mongo.h"

namespace tolva::bench {

// The store of one run at `dsn`, with the company name the reports print
// ("苏州某某包装") set; nothing, after printing why, when it cannot be
// reached.
std::shared_ptr<db::MongoDB> ConnectReportStore(const std::string& dsn);

// A completed processing bill numbered `n` with `items` processes, each
// bill's serial number and amounts its own; a benchmark sets its own type
// and whatever else it reads differently.
model::ProduceBill CompletedProduceBill(int n, int items);

// Inserts `docs` into `coll` 500 at a time; false (after printing the
// store's error) when an insert fails.
bool InsertInBatches(db::Collection& coll, const std::vector<codec::Document>& docs);

// Inserts the records `doc(0)` ... `doc(count - 1)`, made 500 at a time so
// that no more of them are held at once.
bool InsertInBatches(db::Collection& coll, int count,
                     const std::function<codec::Document(int)>& doc);

// The resident memory of this process now, in KiB.
long RssKb();

// Runs `once` while a sampler reads the resident memory every millisecond:
// the seconds it took and how far above the start the memory went.
template <class F>
std::pair<double, long> Measured(F&& once) {
  const long base = RssKb();
  std::atomic<bool> done{false};
  std::atomic<long> peak{base};
  std::thread sampler([&] {
    while (!done.load()) {
      long now = RssKb();
      if (now > peak.load()) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  once();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  return {took, std::max(0L, std::max(peak.load(), RssKb()) - base)};
}

}  // namespace tolva::bench
