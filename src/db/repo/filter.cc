#include "db/repo/filter.h"

#include <set>
#include <string_view>

#include "base/object_id.h"

namespace tolva::repo {

codec::Document SingleDocFilter(const codec::Document& query) {
  codec::Document filter;
  bson_iter_t it;
  if (!bson_iter_init(&it, query.get())) return filter;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    const int key_len = static_cast<int>(bson_iter_key_len(&it));
    if (BSON_ITER_HOLDS_UTF8(&it) && std::string_view(key, key_len) == "_id") {
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&it, &len);
      ObjectId id = ObjectId::FromHexOrZero(std::string_view(text, len));
      bson_oid_t oid;
      bson_oid_init_from_data(&oid, id.bytes().data());
      bson_append_oid(filter.get(), key, key_len, &oid);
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
  std::set<std::string_view> seen;
  for (const std::string& f : fields) {
    if (!seen.insert(f).second) continue;
    bson_append_int32(projection.get(), f.data(), static_cast<int>(f.size()), 1);
  }
  return projection;
}

}  // namespace tolva::repo
