/*
 * Checks how durations are sorted into histogram buckets, how metrics are written in the
 * Prometheus text format, and how a counter table with a fixed number of slots behaves under
 * threads. A histogram is filled with Observe, and Read returns a snapshot that can be checked
 * directly or handed to the exposition. The exposition appends to one text, so a family's header
 * has to be written before its samples. The keyed counter sends keys that find no free slot to a
 * shared overflow.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tolva::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(Histogram, BoundsAreInclusiveAndBucketsCumulative) {
  Histogram h;
  h.Observe(microseconds(500));  // exactly the first bound
  h.Observe(microseconds(501));  // just above it
  h.Observe(milliseconds(3));
  h.Observe(std::chrono::seconds(11));  // above every bound
  Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative[0], 1u);  // <= 0.0005
  EXPECT_EQ(s.cumulative[1], 2u);  // <= 0.001
  // Nothing was observed between 0.001 and 0.0025, so the running count stays at 2.
  EXPECT_EQ(s.cumulative[2], 2u);  // <= 0.0025
  EXPECT_EQ(s.cumulative[3], 3u);  // <= 0.005
  // The 11 seconds lie above the last finite bound and appear only in count and sum_seconds.
  EXPECT_EQ(s.cumulative.back(), 3u);
  EXPECT_EQ(s.count, 4u);
  EXPECT_DOUBLE_EQ(s.sum_seconds, 0.0005 + 0.000501 + 0.003 + 11);
}

TEST(Exposition, WritesFamiliesSeriesAndEscapes) {
  Exposition out;
  out.Family("x_total", "counter", "Line one\nback\\slash");
  // Label values have their quotes, backslashes and line breaks escaped; the help text above has
  // no quotes to show.
  out.Sample("x_total", {{"a", "q\"uote"}, {"b", "back\\slash\nbreak"}}, uint64_t{3});
  out.Sample("x_total", {}, 0.25);
  Histogram h;
  h.Observe(milliseconds(2));
  out.Family("d_seconds", "histogram", "d");
  out.HistogramSamples("d_seconds", {{"r", "/a/:id"}}, h.Read());
  const std::string& t = out.text();
  // The first "d_seconds" stands in its HELP line, after the 7 characters of "# HELP ". Stepping
  // back over them ends the cut exactly where the x_total family ends.
  EXPECT_EQ(t.substr(0, t.find("d_seconds") - 7),
            "# HELP x_total Line one\\nback\\\\slash\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"uote\",b=\"back\\\\slash\\nbreak\"} 3\n"
            "x_total 0.25\n");
  EXPECT_NE(t.find("d_seconds_bucket{r=\"/a/:id\",le=\"0.0005\"} 0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_bucket{r=\"/a/:id\",le=\"0.001\"} 0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_bucket{r=\"/a/:id\",le=\"10\"} 1\n"), std::string::npos) << t;
  // The 2 ms are above 0.001 and within 0.0025, so every bucket from here on reads 1.
  EXPECT_NE(t.find("d_seconds_bucket{r=\"/a/:id\",le=\"0.0025\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_bucket{r=\"/a/:id\",le=\"+Inf\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_sum{r=\"/a/:id\"} 0.002\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_count{r=\"/a/:id\"} 1\n"), std::string::npos) << t;
}

// Threads racing for the slots: each key gets one slot and every addition
// lands once, in its slot or, past the slots, in the overflow.
TEST(KeyedCounts, ConcurrentClaimsLoseNothing) {
  // Six keys compete for four slots, so two keys must end in the overflow whichever threads win.
  KeyedCounts<4> counts;
  constexpr int kThreads = 8, kRounds = 2000, kKeys = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < kRounds; ++n) counts.Add(static_cast<uint64_t>(n % kKeys));
    });
  }
  // All threads must have finished before Read, or the exact totals below would not hold.
  for (auto& t : threads) t.join();
  auto seen = counts.Read();
  ASSERT_EQ(seen.size(), 4u);
  uint64_t total = counts.overflow();
  std::vector<uint64_t> keys;
  for (const auto& [key, n] : seen) {
    keys.push_back(key);
    total += n;
    ASSERT_LT(key, static_cast<uint64_t>(kKeys));
    uint64_t per_thread = 0;
    // 2000 rounds are 333 full turns of six keys plus two, so keys 0 and 1 come up 334 times per
    // thread and the others 333 times; eight threads make 2672 or 2664. An exact match shows that
    // a key with a slot lost nothing to the overflow.
    for (int r = 0; r < kRounds; ++r) per_thread += r % kKeys == static_cast<int>(key);
    EXPECT_EQ(n, per_thread * kThreads) << "key " << key;
  }
  std::sort(keys.begin(), keys.end());
  // Two threads claiming a slot for the same key at once must not leave it in two slots.
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_GT(counts.overflow(), 0u);
}

}  // namespace
}  // namespace tolva::metrics
