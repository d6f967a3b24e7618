// The value formats the sheets print: money and counts, order times and
// delivery dates in the service's local time zone (UTC+8 here), the status
// text, and which texts FormatToEmpty empties.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sheets/sheet_test_util.h"
#include "sheets/sheet_writer.h"

namespace tolva::sheets {
namespace {

using testing::At;

// Money prints three decimals in plain notation even at 1e21, keeps the sign of negative zero and
// has its own words for NaN and the infinities. The double nearest 0.0005 lies slightly above it,
// so it rounds up to "0.001".
TEST(FormatsTest, MoneyAndCount) {
  struct Case {
    double value;
    const char* want;
  } money[] = {
      {12.5, "12.500"},     {0, "0.000"},     {-0.0, "-0.000"},
      {0.0005, "0.001"},    {0.125, "0.125"}, {1e21, "1000000000000000000000.000"},
      {-3.14159, "-3.142"}, {NAN, "NaN"},     {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const Case& c : money) EXPECT_EQ(Money(c.value), c.want) << c.value;
  // The largest double has 309 digits before the point; the point and three decimals add 4, so 313
  // characters and no exponent.
  EXPECT_EQ(Money(std::numeric_limits<double>::max()).size(), 309u + 4);
  EXPECT_EQ(Count(0), "0");
  EXPECT_EQ(Count(-7), "-7");
  // The lowest int64_t has no positive counterpart, so negating it before printing the digits
  // would overflow.
  EXPECT_EQ(Count(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(FormatsTest, TimesInLocalTime) {
  // Must run before the first conversion: 16:30Z plus eight hours is 00:30 on the next day, so the
  // date depends on the zone as well as the time.
  testing::SheetTestSetup();  // TZ=Asia/Shanghai
  struct Case {
    Time t;
    const char* order;
    const char* delivery;
  } cases[] = {
      {At("2024-03-04T16:30:00Z"), "2024年03月05号 00:30:00", "2024-03-05"},
      {At("2024-03-05T01:07:02.999Z"), "2024年03月05号 09:07:02", "2024-03-05"},
      {At("2024-12-31T15:59:59Z"), "2024年12月31号 23:59:59", "2024-12-31"},
      {At("9999-12-31T23:59:59Z"), "10000年01月01号 07:59:59", "10000-01-01"},
      {Time(), "", ""},  // not set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    EXPECT_EQ(OrderTime(c.t), c.order);
    EXPECT_EQ(DeliveryDate(c.t), c.delivery);
  }
  // Far from now in both directions: printed, whatever the calendar says.
  for (int64_t ms : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     Time::kZeroMillis + 1}) {
    // These checks look for the markers, not for an exact year. A time one millisecond after
    // kZeroMillis must print as well.
    SCOPED_TRACE(ms);
    std::string order = OrderTime(Time::FromMillis(ms));
    EXPECT_NE(order.find("年"), std::string::npos) << order;
    EXPECT_NE(order.find("号 "), std::string::npos) << order;
    EXPECT_FALSE(DeliveryDate(Time::FromMillis(ms)).empty());
  }
}

// StatusText matches the whole status exactly: a capital or a trailing space gives an empty text.
// The count is part of the "complete" text, even when it is 0.
TEST(FormatsTest, StatusTextAndFormatToEmpty) {
  EXPECT_EQ(StatusText("complete", 500), "已完成(500)");
  EXPECT_EQ(StatusText("complete", 0), "已完成(0)");
  EXPECT_EQ(StatusText("created", 500), "进行中");
  for (const char* other : {"", "Complete", "closed", "created "})
    EXPECT_EQ(StatusText(other, 1), "") << other;

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"0", ""},    {"0.000", ""}, {"0.00", "0.00"}, {"-0.000", "-0.000"},
               {"00", "00"}, {"", ""},      {"1", "1"},       {"0.001", "0.001"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    // Edits the string in place, hence the copy. The match is on text, not on value: "0" and
    // "0.000" are emptied, while "0.00" and "-0.000" stay.
    SheetWriter::FormatToEmpty(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// The defaults 元/张 and 元/吨 apply when the first item has neither unit. With one unit set the empty
// one becomes "-", and without a first item both do.
TEST(FormatsTest, PriceUnitsComeFromTheFirstItem) {
  auto item = [](std::string u1, std::string u2) {
    model::PaperBill p;
    p.PriceUnit = std::move(u1);
    p.Price2Unit = std::move(u2);
    return p;
  };
  using Items = std::optional<std::vector<model::PaperBill>>;
  struct Case {
    const char* what;
    Items items;
    const char* u1;
    const char* u2;
  } cases[] = {
      {"absent", std::nullopt, "-", "-"},
      {"empty", Items(std::in_place), "-", "-"},
      {"first only", Items({item("元/张", "")}), "元/张", "-"},
      {"second only", Items({item("", "元/吨")}), "-", "元/吨"},
      {"neither", Items({item("", "")}), "元/张", "元/吨"},
      {"both", Items({item("元/个", "元/千克")}), "元/个", "元/千克"},
      {"later items ignored", Items({item("", ""), item("x", "y")}), "元/张", "元/吨"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [u1, u2] = PriceUnits(c.items);
    EXPECT_EQ(u1, c.u1);
    EXPECT_EQ(u2, c.u2);
  }
}

}  // namespace
}  // namespace tolva::sheets
