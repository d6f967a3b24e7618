#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tolva {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's algorithms; valid far beyond years 1..9999).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second, milli;
};

// Splits ms into whole days and the milliseconds into the day, rounding
// towards the past, without overflow for any int64 (stored dates come from
// outside and may hold any value).
void SplitDays(int64_t ms, int64_t& days, int64_t& rem) {
  days = ms / 86400000;
  rem = ms % 86400000;
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
}

// The civil date and time of instant ms shifted by offset_seconds. The shift
// is applied to the time of day, so it never overflows.
Civil CivilFromMillis(int64_t ms, int64_t offset_seconds = 0) {
  int64_t days, rem;
  SplitDays(ms, days, rem);
  int64_t carry;
  SplitDays(rem + offset_seconds * 1000, carry, rem);
  days += carry;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600000);
  c.minute = static_cast<unsigned>(rem / 60000 % 60);
  c.second = static_cast<unsigned>(rem / 1000 % 60);
  c.milli = static_cast<unsigned>(rem % 1000);
  return c;
}

// Offset of the local time zone from UTC at that instant, in seconds.
int64_t LocalOffsetSeconds(int64_t ms) {
  int64_t secs64 = ms / 1000;
  if (ms % 1000 < 0) --secs64;
  time_t secs = static_cast<time_t>(secs64);
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return 0;
  return tm.tm_gmtoff;
}

std::string Format(int64_t ms, int64_t offset_seconds, bool utc_z) {
  Civil c = CivilFromMillis(ms, offset_seconds);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, n);
  if (c.milli != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%03u", c.milli);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (utc_z || offset_seconds == 0) {
    out += 'Z';
  } else {
    int64_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset_seconds < 0 ? '-' : '+',
                  static_cast<long long>(off / 3600), static_cast<long long>(off / 60 % 60));
    out += buf;
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  using namespace std::chrono;
  return Time(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string Time::Rfc3339Utc() const { return Format(ms_, 0, true); }

std::string Time::Rfc3339Local() const { return Format(ms_, LocalOffsetSeconds(ms_), false); }

std::string Time::LocalDateTime() const {
  Civil c = CivilFromMillis(ms_, LocalOffsetSeconds(ms_));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::optional<Time> Time::ParseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t milli = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        milli += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(year, month, day);
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time(secs * 1000 + milli);
}

std::optional<Time> Time::LocalDayAt(std::string_view date, int hour, int minute, int second) {
  int year, month, day;
  if (date.size() != 10 || !Digits(date, 0, 4, year) || date[4] != '-' ||
      !Digits(date, 5, 2, month) || date[7] != '-' || !Digits(date, 8, 2, day)) {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 ||
      day > kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // whatever the zone's rules say for that day
  const std::time_t t = std::mktime(&tm);
  return Time(static_cast<int64_t>(t) * 1000);
}

std::pair<Time, Time> getTimeRange(std::string_view first, std::string_view last) {
  return {Time::LocalDayAt(first, 0, 0, 0).value_or(Time()),
          Time::LocalDayAt(last, 23, 59, 59).value_or(Time())};
}

std::string NowLocalDateTime() { return Time::Now().LocalDateTime(); }

std::string FormatSeconds(int64_t unix_seconds, const char* layout, Zone zone) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (zone == Zone::kUtc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace tolva
