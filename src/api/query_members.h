// The members of a caller's list query (the "query" JSON object) read as
// the kinds the list filters take: a text, an id, a list of ids, a range of
// days. A member is either absent (the filter leaves its rule out) or of its
// kind; a member of any other kind is a fault of the request that the
// handler does not survive: the reader throws std::invalid_argument, and
// the request gets the abort answer with the reader's message.
//
//   QueryMembers member(query);
//   if (auto pack = member.Id("packId")) ...         // "65a1…" -> its id
//   if (auto days = member.DayRange("timeRange")) ... // ["2024-03-01", "2024-03-31"]
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/object_id.h"
#include "base/time.h"
#include "db/repo/doc.h"

namespace tolva::api {

class QueryMembers {
 public:
  // What a member holding null is: a fault like any other kind, or as if
  // the member were absent (for a filter that leaves null to the page
  // search, which drops it).
  enum class Null { kFault, kAbsent };

  explicit QueryMembers(const repo::Map& query) : query_(query) {}

  // The member's text; nothing when absent.
  std::optional<std::string> Text(std::string_view key, Null null = Null::kFault) const;
  // The id the member's text spells: 24 hex digits, or the all-zero id
  // (which matches no record) for any other text.
  std::optional<ObjectId> Id(std::string_view key, Null null = Null::kFault) const;
  // A list of texts, each read as an id as Id reads one. A member that is
  // not a list, or an element that is not text, is a fault.
  std::optional<std::vector<ObjectId>> Ids(std::string_view key) const;
  // A list [first day, last day] of "YYYY-MM-DD" texts as getTimeRange
  // bounds it; nothing as well for a member that is not a list of two
  // (the filter drops such a range). A day that is not text is a fault.
  std::optional<std::pair<Time, Time>> DayRange(std::string_view key) const;
  // The days of two text members (first day, last day) bounded as
  // getTimeRange does; nothing when either is absent, a fault when both
  // are there and either is not text.
  std::optional<std::pair<Time, Time>> DayRange(std::string_view first,
                                                std::string_view last) const;

 private:
  const repo::Map& query_;
};

}  // namespace tolva::api
