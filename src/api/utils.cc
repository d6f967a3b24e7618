/*
 * Turns the paging text of a URL query into numbers and a filter, with fallback values in place of
 * errors.
 */
#include "api/utils.h"

#include <charconv>

#include "codec/query.h"

namespace tolva::api {

int64_t ParseIntOrZero(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // std::from_chars takes a minus but no plus, so the plus is stripped by hand; this refuses a
  // lone "+", "++5" and "+-5".
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text fails the whole number: "12x" gives 0, not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

PageQuery UtilQueryPageSize(const Context& c) {
  PageQuery q;
  std::string page = c.Query("page");
  std::string size = c.Query("size");
  if (!page.empty()) q.page = ParseIntOrZero(page);
  if (!size.empty()) q.size = ParseIntOrZero(size);
  std::string query = c.Query("query");
  if (!query.empty()) q.query = codec::ParseQuery(query);
  return q;
}

}  // namespace tolva::api
