// The figures the service keeps about itself, and their text form for a
// Prometheus scrape (the text exposition format 0.0.4).
//
// Recording never takes a lock: a counter is one relaxed atomic addition, a
// histogram observation two. Every figure is kept in kStripes copies, each
// on cache lines of its own, and a thread always writes the copy its
// stripe number picks: the engine's threads, answering the same route at
// once, then seldom write the same line, which would otherwise travel
// between cores on every request. A scrape adds the copies up.
//
// Label sets are fixed when a figure is made (a route's pattern, a store
// operation's kind) or drawn from small closed sets of codes (KeyedCounts),
// so no label value ever holds text a client sent.
//
// A scrape reads each atomic once, without stopping the writers: a
// histogram's count and sum may be one observation apart, as with every
// Prometheus client.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva::metrics {

inline constexpr size_t kStripes = 16;
inline constexpr size_t kCacheLine = 64;

// The calling thread's stripe, handed out in turn to threads as they first
// record.
size_t ThisThreadStripe();

class Counter {
 public:
  void Add(uint64_t n = 1) {
    stripes_[ThisThreadStripe()].value.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t value() const {
    uint64_t sum = 0;
    for (const auto& s : stripes_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(kCacheLine) Stripe {
    std::atomic<uint64_t> value{0};
  };
  std::array<Stripe, kStripes> stripes_{};
};

// Durations in seconds, counted into fixed buckets from half a millisecond
// to ten seconds (and one for everything longer).
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  void Observe(std::chrono::nanoseconds took);

  struct Snapshot {
    std::array<uint64_t, kBounds.size()> cumulative{};  // observations <= each bound
    uint64_t count = 0;                                 // all of them (the +Inf bucket)
    double sum_seconds = 0;
  };
  Snapshot Read() const;

 private:
  struct alignas(kCacheLine) Stripe {
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets{};  // the last: above every bound
    std::atomic<uint64_t> sum_ns{0};
  };
  std::array<Stripe, kStripes> stripes_{};
};

// Counts by a key of 63 bits whose values show themselves as they come
// (an answer's status and errorNo, say): each of the first kSlots keys seen
// claims a slot with one compare-and-swap and counts there; any later key
// counts in the overflow. Keys are few in practice, so the overflow is the
// guard against an unbounded label set, not a place figures are expected.
// The keys are shared (written once, then only read); the counts are
// striped.
template <size_t kSlots>
class KeyedCounts {
 public:
  void Add(uint64_t key) {
    const uint64_t tagged = key | kUsed;
    Stripe& stripe = stripes_[ThisThreadStripe()];
    for (size_t i = 0; i < kSlots; ++i) {
      uint64_t k = keys_[i].load(std::memory_order_acquire);
      // A free slot is claimed; when another key wins it, `k` holds that key.
      if (k == 0 && keys_[i].compare_exchange_strong(k, tagged, std::memory_order_acq_rel)) {
        k = tagged;
      }
      if (k == tagged) {
        stripe.counts[i].fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    stripe.overflow.fetch_add(1, std::memory_order_relaxed);
  }

  // Every key seen with its count, in the order the keys first came.
  std::vector<std::pair<uint64_t, uint64_t>> Read() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (size_t i = 0; i < kSlots; ++i) {
      uint64_t k = keys_[i].load(std::memory_order_acquire);
      if (k == 0) break;  // slots are claimed in order
      uint64_t sum = 0;
      for (const auto& s : stripes_) sum += s.counts[i].load(std::memory_order_relaxed);
      out.emplace_back(k & ~kUsed, sum);
    }
    return out;
  }
  uint64_t overflow() const {
    uint64_t sum = 0;
    for (const auto& s : stripes_) sum += s.overflow.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr uint64_t kUsed = uint64_t{1} << 63;
  struct alignas(kCacheLine) Stripe {
    std::array<std::atomic<uint64_t>, kSlots> counts{};
    std::atomic<uint64_t> overflow{0};
  };
  alignas(kCacheLine) std::array<std::atomic<uint64_t>, kSlots> keys_{};  // 0: free
  std::array<Stripe, kStripes> stripes_{};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// One scrape's text. Each family is announced once (its HELP and TYPE
// lines), then its samples follow; label values are escaped as the format
// asks (backslash, double quote, line break).
class Exposition {
 public:
  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  // The _bucket, _sum and _count series of a histogram family `name`.
  void HistogramSamples(std::string_view name, Labels labels, const Histogram::Snapshot& h);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Series(std::string_view name, Labels labels, std::string_view extra_name = {},
              std::string_view extra_value = {});

  std::string out_;
};

// The content type of the text a scrape answers.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tolva::metrics
