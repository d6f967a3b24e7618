// Time: RFC 3339 parsing, the UTC and local forms the answers use, and the
// local days of list filters.
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tolva {
namespace {

// Sets TZ for one test and puts the previous zone back afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Time, ParsesRfc3339) {
  struct Case {
    const char* text;
    int64_t millis;
  };
  const Case cases[] = {
      {"2024-03-01T08:30:00Z", 1709281800000},
      {"2024-03-01T16:30:00+08:00", 1709281800000},
      {"2024-03-01T03:00:00-05:30", 1709281800000},
      {"2024-03-01T08:30:00.5Z", 1709281800500},
      {"2024-03-01T08:30:00.123Z", 1709281800123},
      // Digits past milliseconds are dropped, not rounded.
      {"2024-03-01T08:30:00.123999999Z", 1709281800123},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"0001-01-01T00:00:00Z", Time::kZeroMillis},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    std::optional<Time> t = Time::ParseRfc3339(tc.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->millis(), tc.millis);
  }
  EXPECT_TRUE(Time::ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time::ParseRfc3339("0001-01-01T08:00:00+08:00")->IsZero());
}

TEST(Time, RefusesWhatIsNotRfc3339) {
  const char* bad[] = {
      "",
      "2024-03-01",
      "2024-03-01 08:30:00Z",      // blank instead of T
      "2024-03-01T08:30:00",       // no zone
      "2024-03-01T08:30:00+0800",  // offset without colon
      "2024-03-01T08:30:00+08",
      "2024-03-01T08:30:00.Z",   // empty fraction
      "2024-03-01T08:30:00,5Z",  // comma fraction
      "2024-03-01T08:30:00ZZ",
      "2024-03-01T08:30:00Z ",
      "2023-02-29T00:00:00Z",  // not a leap year
      "2100-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:60Z",  // no leap seconds
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+08:60",
      "2024-1-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(Time::ParseRfc3339(text).has_value()) << text;
  }
}

TEST(Time, UtcForm) {
  EXPECT_EQ(Time().Rfc3339Utc(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromMillis(0).IsZero());
  EXPECT_EQ(Time::FromMillis(0).Rfc3339Utc(), "1970-01-01T00:00:00Z");
  // The fraction is trimmed of trailing zeros, as Go writes it.
  EXPECT_EQ(Time::FromMillis(1709281800100).Rfc3339Utc(), "2024-03-01T08:30:00.1Z");
  EXPECT_EQ(Time::FromMillis(1709281800120).Rfc3339Utc(), "2024-03-01T08:30:00.12Z");
  EXPECT_EQ(Time::FromMillis(1709281800123).Rfc3339Utc(), "2024-03-01T08:30:00.123Z");
  EXPECT_EQ(Time::FromMillis(-1).Rfc3339Utc(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::FromMillis(253402300799999).Rfc3339Utc(), "9999-12-31T23:59:59.999Z");
  // Every form parses back to the same instant.
  for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{951782400001}, Time::kZeroMillis,
                     int64_t{4102444799999}, int64_t{-2208988800000}}) {
    EXPECT_EQ(Time::ParseRfc3339(Time::FromMillis(ms).Rfc3339Utc())->millis(), ms);
  }
}

TEST(Time, LocalFormFollowsTz) {
  const Time t = Time::FromMillis(1709281800250);  // 2024-03-01T08:30:00.25Z
  {
    ScopedTz tz("CST-8");
    EXPECT_EQ(t.Rfc3339Local(), "2024-03-01T16:30:00.25+08:00");
    EXPECT_EQ(t.LocalDateTime(), "2024-03-01 16:30:00");
    EXPECT_EQ(Time::ParseRfc3339(t.Rfc3339Local())->millis(), t.millis());
  }
  {
    ScopedTz tz("EST5");
    EXPECT_EQ(t.Rfc3339Local(), "2024-03-01T03:30:00.25-05:00");
  }
  {
    ScopedTz tz("IST-5:30");
    EXPECT_EQ(Time::FromMillis(1709251200000).Rfc3339Local(), "2024-03-01T05:30:00+05:30");
    EXPECT_EQ(Time::FromMillis(1709251200000).LocalDateTime(), "2024-03-01 05:30:00");
  }
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(t.Rfc3339Local(), "2024-03-01T08:30:00.25Z");
  }
  {
    // Summer time changes the offset with the instant.
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(Time::FromMillis(1704067200000).Rfc3339Local(), "2024-01-01T01:00:00+01:00");
    EXPECT_EQ(Time::FromMillis(1719792000000).Rfc3339Local(), "2024-07-01T02:00:00+02:00");
  }
}

// Stored dates come from outside and may hold any 64-bit value: the far
// ends still print as proper dates, in UTC and shifted into the local zone.
TEST(Time, ExtremeInstantsPrintAsDates) {
  ScopedTz tz("CST-8");
  struct Case {
    int64_t millis;
    const char* utc;
    const char* local;
    const char* local_date_time;
  };
  const Case cases[] = {
      {INT64_MIN, "-292275055-05-16T16:47:04.192Z", "-292275055-05-17T00:47:04.192+08:00",
       "-292275055-05-17 00:47:04"},
      {INT64_MAX, "292278994-08-17T07:12:55.807Z", "292278994-08-17T15:12:55.807+08:00",
       "292278994-08-17 15:12:55"},
      {-86400001, "1969-12-30T23:59:59.999Z", "1969-12-31T07:59:59.999+08:00",
       "1969-12-31 07:59:59"},
  };
  for (const Case& c : cases) {
    const Time t = Time::FromMillis(c.millis);
    EXPECT_EQ(t.Rfc3339Utc(), c.utc) << c.millis;
    EXPECT_EQ(t.Rfc3339Local(), c.local) << c.millis;
    EXPECT_EQ(t.LocalDateTime(), c.local_date_time) << c.millis;
  }
}

// The bounds of whole local days that list filters take from "YYYY-MM-DD"
// texts: the first day's start, the last day's last second.
TEST(TimeRange, BoundsWholeLocalDays) {
  struct Case {
    const char* tz;
    const char* first;
    const char* last;
    int64_t start;  // millis; Time::kZeroMillis for the zero time
    int64_t end;
  };
  const int64_t kZero = Time::kZeroMillis;
  const Case cases[] = {
      {"UTC0", "1970-01-01", "1970-01-01", 0, 86399000},
      {"CST-8", "2024-03-01", "2024-03-31", 1709222400000, 1711900799000},
      // Feb 29 only in leap years: every 4th, not every 100th, every 400th.
      {"CST-8", "2024-02-29", "2024-02-29", 1709136000000, 1709222399000},
      {"CST-8", "2000-02-29", "2000-02-29", 951753600000, 951839999000},
      {"CST-8", "2023-02-29", "1900-02-29", kZero, kZero},
      // Summer time: the day the clocks go forward has 23 hours, the day
      // they go back 25, and each bound takes the offset of its own instant.
      {"EST5EDT,M3.2.0,M11.1.0", "2024-03-10", "2024-03-10", 1710046800000, 1710129599000},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03", "2024-11-03", 1730606400000, 1730696399000},
      // A side that is not a date of a real day is the zero time; the other
      // keeps its bound.
      {"UTC0", "2024-13-01", "1970-01-01", kZero, 86399000},
      {"UTC0", "1970-01-01", "2024-04-31", 0, kZero},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    auto [start, end] = getTimeRange(c.first, c.last);
    EXPECT_EQ(start.millis(), c.start) << c.tz << " " << c.first;
    EXPECT_EQ(end.millis(), c.end) << c.tz << " " << c.last;
  }
}

TEST(TimeRange, RefusesWhatIsNotADate) {
  ScopedTz tz("UTC0");
  for (const char* text : {"", "2024-3-01", "2024-03-1", "2024/03/01", "2024-03-01 ", " 2024-03-01",
                           "2024-03-01T00:00:00Z", "2024-00-10", "2024-04-00", "2024-03-0a",
                           "+024-03-01", "2024-03-32", "20240301xx"}) {
    EXPECT_FALSE(Time::LocalDayAt(text, 0, 0, 0)) << "\"" << text << "\"";
    EXPECT_TRUE(getTimeRange(text, text).first.IsZero()) << "\"" << text << "\"";
  }
}

TEST(Time, NowIsNearTheClock) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
  const Time now = Time::Now();
  EXPECT_GE(now.millis(), before);
  EXPECT_LT(now.millis(), before + 5000);
  EXPECT_LT(Time(), now);
}

}  // namespace
}  // namespace tolva
