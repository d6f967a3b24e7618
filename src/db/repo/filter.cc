/*
 * Copies a caller's query entry by entry into a new filter, converting or dropping some entries on
 * the way, and builds projections from field names. The filter functions look at top-level entries
 * only, so values nested under operators pass through unchanged. The key lists taken from a table
 * can be handed to `Projection`.
 */
#include "db/repo/filter.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>

#include "db/repo/doc.h"
#include "db/repo/ids.h"

namespace tolva::repo {

codec::Document SingleDocFilter(const codec::Document& query) {
  codec::Document filter;
  bson_iter_t it;
  if (!bson_iter_init(&it, query.get())) return filter;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    const int key_len = static_cast<int>(bson_iter_key_len(&it));
    // Only a direct text value is converted; ids inside {"_id": {"$in": [...]}} must already be
    // ObjectIDs.
    if (BSON_ITER_HOLDS_UTF8(&it) && std::string_view(key, key_len) == "_id") {
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&it, &len);
      detail::Append(filter.get(), std::string_view(key, key_len),
                     IdFromText(std::string_view(text, len)));
      continue;
    }
    bson_append_iter(filter.get(), key, key_len, &it);
  }
  return filter;
}

codec::Document ListFilter(const codec::Document& query, bool drop_null) {
  codec::Document filter;
  bson_iter_t it;
  if (!bson_iter_init(&it, query.get())) return filter;
  while (bson_iter_next(&it)) {
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      bson_iter_utf8(&it, &len);
      // {"name": "", "status": "x"} becomes {"status": "x"}. If every entry is dropped the filter
      // is empty and matches all documents.
      if (len == 0) continue;
    }
    if (drop_null && BSON_ITER_HOLDS_NULL(&it)) continue;
    bson_append_iter(filter.get(), bson_iter_key(&it), static_cast<int>(bson_iter_key_len(&it)),
                     &it);
  }
  return filter;
}

codec::Document Projection(const std::vector<std::string>& fields) {
  codec::Document projection;
  // The views refer to the strings in `fields`, which outlive the set. A repeated name is skipped,
  // so {"a", "b", "a"} gives {a: 1, b: 1}.
  std::set<std::string_view> seen;
  for (const std::string& f : fields) {
    if (!seen.insert(f).second) continue;
    detail::Append(projection.get(), f, 1);
  }
  return projection;
}

std::vector<std::string> AllKeys(const model::Table& table) { return AllKeysBut(table, {}); }

std::vector<std::string> AllKeysBut(const model::Table& table,
                                    const std::vector<std::string_view>& omitted) {
  const auto& fields = table.fields();
  // Every omitted name is checked before any key is collected, so an unknown one throws instead of
  // being ignored.
  for (std::string_view key : omitted) {
    auto named = [key](const model::Field& f) { return f.key == key; };
    if (std::none_of(fields.begin(), fields.end(), named)) {
      throw std::logic_error(std::string(table.name()) + " has no key \"" + std::string(key) +
                             "\" to leave out");
    }
  }
  std::vector<std::string> keys;
  for (const model::Field& f : fields) {
    if (std::find(omitted.begin(), omitted.end(), f.key) == omitted.end()) {
      keys.emplace_back(f.key);
    }
  }
  return keys;
}

}  // namespace tolva::repo
