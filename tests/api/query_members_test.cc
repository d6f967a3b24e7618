// The list filters' reader of query members: each kind it reads, each kind
// of value a caller may send in its place, and the fault messages the abort
// answer carries.
#include "api/query_members.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include "db/repo/doc.h"

namespace tolva::api {
namespace {

using repo::Array;
using repo::Doc;

constexpr const char* kHex = "65a1b2c3d4e5f60718293a4b";

// What a read gave, as one text: "none", the value, or "fault: <message>".
std::string Render(const std::function<std::string()>& read) {
  try {
    return read();
  } catch (const std::invalid_argument& e) {
    return std::string("fault: ") + e.what();
  }
}

template <class T, class Show>
std::string Shown(const std::optional<T>& value, Show show) {
  return value ? show(*value) : "none";
}

std::string Days(const std::pair<Time, Time>& days) {
  return std::to_string(days.first.millis()) + ".." + std::to_string(days.second.millis());
}

TEST(QueryMembers, ReadsEachKindAndRefusesTheOthers) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const repo::Map query = Doc("id", kHex)
                              .Add("word", "abc")
                              .Add("empty", "")
                              .Add("null", nullptr)
                              .Add("number", 5)
                              .Add("object", Doc("a", 1))
                              .Add("ids", Array(kHex, "zz"))
                              .Add("noIds", Array())
                              .Add("mixed", Array(kHex, 5))
                              .Add("days", Array("2024-03-01", "2024-03-31"))
                              .Add("threeDays", Array("2024-03-01", "2024-03-02", 3))
                              .Add("badDay", Array("2024-03-01", nullptr))
                              .Add("start", "2024-03-01")
                              .Add("end", "2024-03-31");
  const QueryMembers member(query);
  using Null = QueryMembers::Null;
  auto text = [&](const char* key, Null null) {
    return [&member, key, null] {
      return Shown(member.Text(key, null), [](const std::string& t) { return "text " + t; });
    };
  };
  auto id = [&](const char* key, Null null) {
    return [&member, key, null] {
      return Shown(member.Id(key, null), [](const ObjectId& i) { return "id " + i.Hex(); });
    };
  };
  auto ids = [&](const char* key) {
    return [&member, key] {
      return Shown(member.Ids(key), [](const std::vector<ObjectId>& list) {
        std::string out = "ids";
        for (const ObjectId& i : list) out += " " + i.Hex();
        return out;
      });
    };
  };
  auto dayList = [&](const char* key) {
    return [&member, key] { return Shown(member.DayRange(key), Days); };
  };
  auto dayPair = [&](const char* first, const char* last) {
    return [&member, first, last] { return Shown(member.DayRange(first, last), Days); };
  };
  const std::string zeros = "000000000000000000000000";
  struct Case {
    const char* what;
    std::function<std::string()> read;
    std::string want;
  };
  const Case cases[] = {
      {"text", text("word", Null::kFault), "text abc"},
      {"empty text", text("empty", Null::kFault), "text "},
      {"absent text", text("nosuch", Null::kFault), "none"},
      {"null text", text("null", Null::kFault), "fault: query member \"null\" is not text"},
      {"null text read as absent", text("null", Null::kAbsent), "none"},
      {"number for text", text("number", Null::kAbsent),
       "fault: query member \"number\" is not text"},
      {"object for text", text("object", Null::kFault),
       "fault: query member \"object\" is not text"},
      {"list for text", text("ids", Null::kFault), "fault: query member \"ids\" is not text"},
      {"id", id("id", Null::kFault), std::string("id ") + kHex},
      // Text that is no id names no record: the all-zero id.
      {"text that is no id", id("word", Null::kFault), "id " + zeros},
      {"absent id", id("nosuch", Null::kFault), "none"},
      {"null id", id("null", Null::kFault), "fault: query member \"null\" is not text"},
      {"null id read as absent", id("null", Null::kAbsent), "none"},
      {"number for an id", id("number", Null::kAbsent),
       "fault: query member \"number\" is not text"},
      {"ids", ids("ids"), std::string("ids ") + kHex + " " + zeros},
      {"no ids", ids("noIds"), "ids"},
      {"absent ids", ids("nosuch"), "none"},
      {"text for ids", ids("word"), "fault: query member \"word\" is not a list"},
      {"null for ids", ids("null"), "fault: query member \"null\" is not a list"},
      {"ids with a number", ids("mixed"),
       "fault: query member \"mixed\" holds an id that is not text"},
      {"day list", dayList("days"), "1709251200000..1711929599000"},
      {"absent day list", dayList("nosuch"), "none"},
      // A range that is not a list of two is dropped, whatever it holds.
      {"day list of three", dayList("threeDays"), "none"},
      {"text for a day list", dayList("word"), "none"},
      {"day list of one id", dayList("noIds"), "none"},
      {"day list with null", dayList("badDay"),
       "fault: query member \"badDay\" holds a day that is not text"},
      {"day pair", dayPair("start", "end"), "1709251200000..1711929599000"},
      // Not dates: the zero time on each side.
      {"day pair of other texts", dayPair("word", "empty"), "-62135596800000..-62135596800000"},
      // One side alone is no range, even when the other is not text.
      {"day pair without its end", dayPair("start", "nosuch"), "none"},
      {"day pair without its start", dayPair("nosuch", "number"), "none"},
      {"day pair with a number", dayPair("start", "number"),
       "fault: query members \"start\" and \"number\" are not both text"},
      {"day pair with null", dayPair("null", "end"),
       "fault: query members \"null\" and \"end\" are not both text"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.read), c.want) << c.what;
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tolva::api
