#include "db/repo/doc.h"

#include <algorithm>
#include <cstring>

#include "db/repo/ids.h"

namespace tolva::repo {
namespace detail {
namespace {

// libbson takes lengths as int. Giving the real length, not -1, means a view needs no terminating
// NUL.
int Len(std::string_view s) { return static_cast<int>(s.size()); }

}  // namespace

void Append(bson_t* out, std::string_view key, std::string_view text) {
  bson_append_utf8(out, key.data(), Len(key), text.data(), Len(text));
}
void AppendBool(bson_t* out, std::string_view key, bool value) {
  bson_append_bool(out, key.data(), Len(key), value);
}
void Append(bson_t* out, std::string_view key, int32_t value) {
  bson_append_int32(out, key.data(), Len(key), value);
}
void Append(bson_t* out, std::string_view key, int64_t value) {
  bson_append_int64(out, key.data(), Len(key), value);
}
void Append(bson_t* out, std::string_view key, double value) {
  bson_append_double(out, key.data(), Len(key), value);
}
void Append(bson_t* out, std::string_view key, const ObjectId& id) {
  const bson_oid_t oid = ToOid(id);
  bson_append_oid(out, key.data(), Len(key), &oid);
}
void Append(bson_t* out, std::string_view key, Time time) {
  // A BSON date is a signed 64-bit count of milliseconds since the Unix epoch.
  bson_append_date_time(out, key.data(), Len(key), time.millis());
}
void Append(bson_t* out, std::string_view key, std::nullptr_t) {
  bson_append_null(out, key.data(), Len(key));
}
void Append(bson_t* out, std::string_view key, const Map& doc) {
  // libbson copies the nested document's bytes, so a temporary `Doc` may be passed.
  bson_append_document(out, key.data(), Len(key), doc.get());
}
void Append(bson_t* out, std::string_view key, const Array& array) {
  bson_append_array(out, key.data(), Len(key), array.get());
}

}  // namespace detail

// Gives the next index as text and counts it: with `size_` at 2 it returns "2" and leaves 3. The
// view may point into `key_`, so use it before the next call. The 16 bytes hold the longest
// uint32, ten digits, and its NUL.
std::string_view Array::NextKey() {
  const char* key = nullptr;
  const size_t len = bson_uint32_to_string(size_++, &key, key_, sizeof key_);
  return std::string_view(key, len);
}

namespace {

std::string_view Key(const bson_iter_t& it) {
  return std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
}

void AppendEntry(bson_t* out, bson_iter_t& it) {
  bson_append_iter(out, bson_iter_key(&it), static_cast<int>(bson_iter_key_len(&it)), &it);
}

// The entry of `key`, found by its whole key (NULs and all).
bool Find(const Map& map, std::string_view key, bson_iter_t& found) {
  bson_iter_t it;
  if (!bson_iter_init(&it, map.get())) return false;
  while (bson_iter_next(&it)) {
    if (Key(it) == key) {
      found = it;
      return true;
    }
  }
  return false;
}

}  // namespace

// {a:1, b:2} merged with {b:3, c:4} gives {a:1, b:3, c:4}: the first pass keeps the query's order
// and swaps in replacements, the second adds only keys the query lacks.
Map Merge(const Map& query, const Map& extra) {
  Map out;
  bson_iter_t it;
  if (bson_iter_init(&it, query.get())) {
    while (bson_iter_next(&it)) {
      bson_iter_t replacement;
      if (Find(extra, Key(it), replacement)) {
        AppendEntry(out.get(), replacement);
      } else {
        AppendEntry(out.get(), it);
      }
    }
  }
  if (bson_iter_init(&it, extra.get())) {
    while (bson_iter_next(&it)) {
      bson_iter_t existing;
      if (!Find(query, Key(it), existing)) AppendEntry(out.get(), it);
    }
  }
  return out;
}

namespace {

// The value under `it` as a document of one entry: two values are the same
// when these bytes are.
Map AsEntry(const bson_iter_t& it) {
  Map one;
  bson_append_iter(one.get(), "v", 1, &it);
  return one;
}

}  // namespace

bool SameAt(const Map& a, const Map& b, std::string_view key) {
  bson_iter_t in_a, in_b;
  const bool has_a = Find(a, key, in_a), has_b = Find(b, key, in_b);
  if (!has_a || !has_b) return has_a == has_b;
  const Map va = AsEntry(in_a), vb = AsEntry(in_b);
  return va.size_bytes() == vb.size_bytes() &&
         std::memcmp(bson_get_data(va.get()), bson_get_data(vb.get()), va.size_bytes()) == 0;
}

Map Unheld(const Map& written, const Map& stored) {
  Map out;
  bson_iter_t it;
  if (!bson_iter_init(&it, written.get())) return out;
  while (bson_iter_next(&it)) {
    if (!SameAt(written, stored, Key(it))) AppendEntry(out.get(), it);
  }
  return out;
}

// Looks at top-level keys only; a key the map does not have is ignored.
Map Without(const Map& map, std::initializer_list<std::string_view> keys) {
  Map out;
  bson_iter_t it;
  if (!bson_iter_init(&it, map.get())) return out;
  while (bson_iter_next(&it)) {
    if (std::find(keys.begin(), keys.end(), Key(it)) == keys.end()) AppendEntry(out.get(), it);
  }
  return out;
}

TextEntry TextAt(const Map& map, std::string_view key) {
  bson_iter_t it;
  if (!Find(map, key, it)) return {};
  if (BSON_ITER_HOLDS_NULL(&it)) return {TextEntry::kNull, {}};
  if (!BSON_ITER_HOLDS_UTF8(&it)) return {TextEntry::kOther, {}};
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&it, &len);
  return {TextEntry::kText, std::string(text, len)};
}

TextListEntry TextListAt(const Map& map, std::string_view key) {
  bson_iter_t it;
  if (!Find(map, key, it)) return {};
  bson_iter_t element;
  if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &element)) {
    return {TextListEntry::kOther, {}};
  }
  TextListEntry entry{TextListEntry::kList, {}};
  while (bson_iter_next(&element)) {
    if (!BSON_ITER_HOLDS_UTF8(&element)) {
      // An empty optional holds the place, so positions still match the list: ["a", 5] gives "a"
      // and then nothing.
      entry.elements.emplace_back();
      continue;
    }
    uint32_t len = 0;
    const char* text = bson_iter_utf8(&element, &len);
    entry.elements.emplace_back(std::string(text, len));
  }
  return entry;
}

std::optional<ObjectId> IdAt(const bson_t* doc, std::string_view key) {
  bson_iter_t it;
  if (!bson_iter_init_find_w_len(&it, doc, key.data(), static_cast<int>(key.size()))) return {};
  if (!BSON_ITER_HOLDS_OID(&it)) return {};
  return FromOid(*bson_iter_oid(&it));
}

}  // namespace tolva::repo
