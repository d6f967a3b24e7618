#include "api/query_members.h"

#include <stdexcept>

#include "db/repo/ids.h"

namespace tolva::api {

namespace {

[[noreturn]] void Fault(std::string_view key, std::string_view what) {
  throw std::invalid_argument("query member \"" + std::string(key) + "\" " + std::string(what));
}

}  // namespace

std::optional<std::string> QueryMembers::Text(std::string_view key, Null null) const {
  repo::TextEntry entry = repo::TextAt(query_, key);
  if (entry.kind == repo::TextEntry::kAbsent) return std::nullopt;
  if (entry.kind == repo::TextEntry::kNull && null == Null::kAbsent) return std::nullopt;
  if (entry.kind != repo::TextEntry::kText) Fault(key, "is not text");
  return std::move(entry.text);
}

std::optional<ObjectId> QueryMembers::Id(std::string_view key, Null null) const {
  std::optional<std::string> text = Text(key, null);
  if (!text) return std::nullopt;
  return repo::IdFromText(*text);
}

std::optional<std::vector<ObjectId>> QueryMembers::Ids(std::string_view key) const {
  repo::TextListEntry entry = repo::TextListAt(query_, key);
  if (entry.kind == repo::TextListEntry::kAbsent) return std::nullopt;
  if (entry.kind != repo::TextListEntry::kList) Fault(key, "is not a list");
  std::vector<ObjectId> ids;
  ids.reserve(entry.elements.size());
  for (const std::optional<std::string>& element : entry.elements) {
    if (!element) Fault(key, "holds an id that is not text");
    ids.push_back(repo::IdFromText(*element));
  }
  return ids;
}

std::optional<std::pair<Time, Time>> QueryMembers::DayRange(std::string_view key) const {
  repo::TextListEntry entry = repo::TextListAt(query_, key);
  if (entry.kind != repo::TextListEntry::kList || entry.elements.size() != 2) return std::nullopt;
  const std::optional<std::string>& first = entry.elements[0];
  const std::optional<std::string>& last = entry.elements[1];
  if (!first || !last) Fault(key, "holds a day that is not text");
  return getTimeRange(*first, *last);
}

std::optional<std::pair<Time, Time>> QueryMembers::DayRange(std::string_view first,
                                                            std::string_view last) const {
  repo::TextEntry from = repo::TextAt(query_, first);
  repo::TextEntry to = repo::TextAt(query_, last);
  if (from.kind == repo::TextEntry::kAbsent || to.kind == repo::TextEntry::kAbsent) {
    return std::nullopt;
  }
  if (from.kind != repo::TextEntry::kText || to.kind != repo::TextEntry::kText) {
    throw std::invalid_argument("query members \"" + std::string(first) + "\" and \"" +
                                std::string(last) + "\" are not both text");
  }
  return getTimeRange(from.text, to.text);
}

}  // namespace tolva::api
