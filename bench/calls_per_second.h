// The load loop of the benchmarks that measure a rate: `threads` threads
// each call `op(thread, call)` (call = 0, 1, ... per thread) until
// `seconds` have passed. A call that answers false fails the benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tolva::bench {

// Calls per second over all threads; exits the program with `failure` on
// standard error when any call failed.
template <class Op>
double CallsPerSecond(int threads, double seconds, const char* failure, Op op) {
  using Clock = std::chrono::steady_clock;
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      long mine = 0;
      while (Clock::now() < end) {
        if (!op(t, mine)) failed = true;
        ++mine;
      }
      calls += mine;
    });
  }
  for (auto& t : running) t.join();
  if (failed) {
    std::fprintf(stderr, "bench: %s\n", failure);
    std::exit(1);
  }
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace tolva::bench
