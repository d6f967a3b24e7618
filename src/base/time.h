// Time: an instant with millisecond precision (what the store keeps), with
// a distinct zero, 0001-01-01T00:00:00Z, that stands for "not set".
// Local-time forms follow the process time zone (TZ).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolva {

class Time {
 public:
  // Milliseconds from the Unix epoch to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroMillis = -62135596800000;

  Time() = default;  // the zero time
  static Time FromMillis(int64_t ms) { return Time(ms); }
  static Time Now();

  int64_t millis() const { return ms_; }
  bool IsZero() const { return ms_ == kZeroMillis; }

  // RFC 3339 with the fraction trimmed of trailing zeros (Go's time JSON):
  // "2024-01-02T03:04:05.12Z" in UTC, "2024-01-02T11:04:05+08:00" in local time.
  std::string Rfc3339Utc() const;
  std::string Rfc3339Local() const;
  // "YYYY-MM-DD HH:MM:SS" in local time (log lines, printed lines).
  std::string LocalDateTime() const;
  // Parses RFC 3339 ("Z" or a numeric offset, optional fraction); digits
  // past milliseconds are dropped. Nothing when the text is not RFC 3339.
  static std::optional<Time> ParseRfc3339(std::string_view text);
  // The day "YYYY-MM-DD" at that time of day in local time, by the zone's
  // rules for that day (summer time included). Nothing when the text is not
  // exactly such a date, of a real day.
  static std::optional<Time> LocalDayAt(std::string_view date, int hour, int minute, int second);

  auto operator<=>(const Time&) const = default;

 private:
  explicit Time(int64_t ms) : ms_(ms) {}
  int64_t ms_ = kZeroMillis;
};

// The instants that bound the days `first` to `last` (texts "YYYY-MM-DD")
// in local time: `first` at 00:00:00 and `last` at 23:59:59. A text that
// is not such a date gives the zero time for its side, which leaves a lower
// bound open and makes an upper bound match nothing.
std::pair<Time, Time> getTimeRange(std::string_view first, std::string_view last);

// "YYYY-MM-DD HH:MM:SS" of the current local time.
std::string NowLocalDateTime();

// The one formatter of the fixed stamps (log entries, access lines, rotated
// file names, bus conditions): whole seconds since the Unix epoch written
// after a strftime layout, in UTC or in the process's local time.
//   FormatSeconds(0, "%Y-%m-%dT%H:%M:%SZ", Zone::kUtc) == "1970-01-01T00:00:00Z"
enum class Zone : uint8_t { kUtc, kLocal };
std::string FormatSeconds(int64_t unix_seconds, const char* layout, Zone zone);

}  // namespace tolva
