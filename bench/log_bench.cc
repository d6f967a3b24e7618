// Log entries per second from 8 threads: the configured JSON logger (our
// line format and rotating file sink) against spdlog's own rotating file
// sink with a plain text pattern, both writing the same message into a
// temporary folder. Prints both rates and the ratio ours/stock.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "log/log.h"

namespace {

namespace fs = std::filesystem;

// Set in main before the benchmarks run; both read their log folder from it.
std::string g_dir;

// All eight threads run this function. Thread 0 alone installs the logger and tears it down, which
// works because the library holds every thread at the start and the end of the timed loop.
void BM_TolvaJsonLogger(benchmark::State& state) {
  if (state.thread_index() == 0) {
    (void)tolva::log::NewLoggerSugar("bench", g_dir + "/ours/tolva.log", 0);
  }
  int64_t i = 0;
  for (auto _ : state) {
    tolva::log::Info("bench entry", i++, "status", "ok");
  }
  // Each thread reports its own iterations and the library sums them, so the rate covers all eight
  // threads together.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    tolva::log::Flush();
    tolva::log::testing::RestoreDefaultLogger();
  }
}

// One logger shared by all threads; thread 0 writes the pointer only outside the timed loop.
std::shared_ptr<spdlog::logger> g_stock;

void BM_SpdlogStockRotating(benchmark::State& state) {
  if (state.thread_index() == 0) {
    // Rotates at 128 << 20 = 134,217,728 bytes and keeps up to 30 older files; the _mt sink locks,
    // since eight threads write to it.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(g_dir + "/stock/tolva.log",
                                                                       128ull << 20, 30);
    g_stock = std::make_shared<spdlog::logger>("stock", sink);
    g_stock->set_pattern("%Y-%m-%d %H:%M:%S %l %v");
  }
  int64_t i = 0;
  for (auto _ : state) {
    g_stock->info("[bench entry {} status {}]", i++, "ok");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_stock->flush();
    g_stock.reset();
  }
}

// UseRealTime divides the entries by wall-clock time, not CPU time, so time spent waiting on a
// lock counts.
BENCHMARK(BM_TolvaJsonLogger)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SpdlogStockRotating)->Threads(8)->UseRealTime()->MinTime(1.0);

// Shows the usual table and keeps each benchmark's entries per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Keyed by the bare function name, without the "/threads:8" style suffixes, so main can look
      // it up; a later run overwrites an earlier one.
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/tolva-log-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  fs::create_directories(g_dir + "/ours");
  fs::create_directories(g_dir + "/stock");

  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A benchmark left out by a command-line filter reads as 0 here, hence the check before
  // dividing.
  double ours = reporter.rates["BM_TolvaJsonLogger"];
  double stock = reporter.rates["BM_SpdlogStockRotating"];
  std::printf("\nentries/s, 8 threads, rotating file:\n");
  std::printf("  ours  (JSON lines, RotatingFileSink)      %12.0f\n", ours);
  std::printf("  stock (spdlog rotating_file_sink, text)   %12.0f\n", stock);
  if (stock > 0) std::printf("  ratio ours/stock                          %12.2f\n", ours / stock);

  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
