/*
 * Records durations into striped histograms and writes figures as Prometheus text. A thread keeps
 * one stripe number for life, and Observe touches only that stripe's atomics. Read sums the
 * stripes and turns separate bucket counts into the running totals the text format wants.
 * Exposition then appends to a single string: callers announce a family first, and each sample is
 * built from a name, its labels and a value.
 */
#include "base/metrics.h"

#include <charconv>
#include <cmath>

namespace tolva::metrics {

namespace {

// Numbers the way Prometheus reads them back: the shortest exact form, and
// "+Inf", "-Inf", "NaN".
void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form of a double fits in 24 characters, so the buffer suffices.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
  }
}

// A bucket's bound as people write it: "0.0005", not "5e-04".
void AppendBound(std::string& out, double v) {
  // Fixed notation can be long: a bound like 1e300 would not fit and would append nothing. The
  // bounds in kBounds are all short.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

// A HELP text escapes backslash and line break; a label value also the
// double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

size_t ThisThreadStripe() {
  static std::atomic<size_t> next{0};
  // Numbers wrap around, so the 17th thread shares stripe 0 with the first. Sharing costs speed
  // only, because the additions are atomic.
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

void Histogram::Observe(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the time: 0.7 ms passes 0.0005 and stops at 0.001, index 1. A
  // time equal to a bound belongs to that bound's bucket, and one above ten seconds ends in the
  // last bucket.
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  Stripe& s = stripes_[ThisThreadStripe()];
  s.buckets[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0, as the cast to unsigned would turn it into a huge sum.
  s.sum_ns.fetch_add(took.count() > 0 ? static_cast<uint64_t>(took.count()) : 0,
                     std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  std::array<uint64_t, kBounds.size() + 1> buckets{};
  uint64_t sum_ns = 0;
  for (const Stripe& s : stripes_) {
    for (size_t i = 0; i < buckets.size(); ++i) {
      buckets[i] += s.buckets[i].load(std::memory_order_relaxed);
    }
    sum_ns += s.sum_ns.load(std::memory_order_relaxed);
  }
  Snapshot out;
  // Separate counts of 2, 3 and 0 become 2, 5 and 5.
  uint64_t running = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    running += buckets[i];
    out.cumulative[i] = running;
  }
  // The total comes from the same bucket reads, so it can never fall below the last cumulative
  // value, even while other threads record.
  out.count = running + buckets[kBounds.size()];
  out.sum_seconds = static_cast<double>(sum_ns) / 1e9;
  return out;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Writes all of a line but its value, such as x_bucket{route="/a",le="0.5"} and a space. The extra
// pair exists because a Labels list cannot be extended once made.
void Exposition::Series(std::string_view name, Labels labels, std::string_view extra_name,
                        std::string_view extra_value) {
  out_ += name;
  if (labels.size() > 0 || !extra_name.empty()) {
    out_ += '{';
    bool first = true;
    auto label = [&](std::string_view k, std::string_view v) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      AppendEscaped(out_, v, true);
      out_ += '"';
    };
    for (const auto& [k, v] : labels) label(k, v);
    if (!extra_name.empty()) label(extra_name, extra_value);
    out_ += '}';
  }
  out_ += ' ';
}

// Integers have their own overload to stay exact above 2^53, where a double would round. Pass a
// uint64_t or a double: a plain int makes the call ambiguous.
void Exposition::Sample(std::string_view name, Labels labels, uint64_t value) {
  Series(name, labels);
  AppendNumber(out_, value);
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  Series(name, labels);
  AppendNumber(out_, value);
  out_ += '\n';
}

void Exposition::HistogramSamples(std::string_view name, Labels labels,
                                  const Histogram::Snapshot& h) {
  std::string series(name);
  series += "_bucket";
  std::string bound;
  for (size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    bound.clear();
    AppendBound(bound, Histogram::kBounds[i]);
    Series(series, labels, "le", bound);
    AppendNumber(out_, h.cumulative[i]);
    out_ += '\n';
  }
  // This bucket is not in kBounds, so it is written by hand, and it must equal the _count sample
  // below.
  Series(series, labels, "le", "+Inf");
  AppendNumber(out_, h.count);
  out_ += '\n';
  series.assign(name).append("_sum");
  Sample(series, labels, h.sum_seconds);
  series.assign(name).append("_count");
  Sample(series, labels, h.count);
}

}  // namespace tolva::metrics
