// The document builder: filters, sorts, updates and pipelines written as
// values, so that handlers never append BSON by hand.
//
//   Doc("category", text)                                {"category": text}
//   Doc("status", "complete").Add("planId", plan)        entries in the order added
//   Doc("categorys", In(names))                          {"categorys": {"$in": [...]}}
//   Doc("_id", In(ids))                                  one query for a page of ids
//   Doc("createTime", Between(start, end))               {"$gte": start, "$lte": end}
//   Doc("_id", bill).Add("signUsers", Ne(user))          the guard of a conditional update
//   Doc("$inc", Doc("index", 1))                         nested documents
//   Or(Doc("planId", plan), Doc("supplierId", supplier)) {"$or": [...]}
//   Array(Doc("$match", filter), Doc("$sort", Doc("createTime", -1)))   a pipeline
//
// Values: text (kept whole, NULs included), bool, int32 (a plain int),
// int64, double, ObjectId, Time (a date), nullptr (null), a Doc or any other
// Map (a nested document), an Array, and vectors of any of these (arrays).
// A Doc is a Map, so it goes wherever an option record wants one.
#pragma once

#include <bson/bson.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/document.h"

namespace tolva::repo {

using Map = codec::Document;

class Array;

namespace detail {

void Append(bson_t* out, std::string_view key, std::string_view text);
inline void Append(bson_t* out, std::string_view key, const char* text) {
  Append(out, key, std::string_view(text));
}
inline void Append(bson_t* out, std::string_view key, const std::string& text) {
  Append(out, key, std::string_view(text));
}
void AppendBool(bson_t* out, std::string_view key, bool value);
// Only a real bool: a pointer or a number must not turn into one.
template <std::same_as<bool> B>
void Append(bson_t* out, std::string_view key, B value) {
  AppendBool(out, key, value);
}
void Append(bson_t* out, std::string_view key, int32_t value);
void Append(bson_t* out, std::string_view key, int64_t value);
void Append(bson_t* out, std::string_view key, double value);
void Append(bson_t* out, std::string_view key, const ObjectId& id);
void Append(bson_t* out, std::string_view key, Time time);
void Append(bson_t* out, std::string_view key, std::nullptr_t);
void Append(bson_t* out, std::string_view key, const Map& doc);
void Append(bson_t* out, std::string_view key, const Array& array);
template <class T>
void Append(bson_t* out, std::string_view key, const std::vector<T>& list);

}  // namespace detail

class Doc : public Map {
 public:
  Doc() = default;
  template <class V>
  Doc(std::string_view key, const V& value) {
    detail::Append(get(), key, value);
  }

  template <class V>
  Doc& Add(std::string_view key, const V& value) & {
    detail::Append(get(), key, value);
    return *this;
  }
  template <class V>
  Doc&& Add(std::string_view key, const V& value) && {
    detail::Append(get(), key, value);
    return std::move(*this);
  }
};

// A BSON array, its values in the order added.
class Array {
 public:
  Array() = default;
  template <class... V>
    requires(sizeof...(V) > 0)
  explicit Array(const V&... values) {
    (Add(values), ...);
  }
  // The values of a list (a vector of texts, ids, Docs, ...).
  template <class List>
  static Array Of(const List& values) {
    Array a;
    for (const auto& v : values) a.Add(v);
    return a;
  }

  template <class V>
  Array& Add(const V& value) & {
    detail::Append(doc_.get(), NextKey(), value);
    return *this;
  }
  template <class V>
  Array&& Add(const V& value) && {
    detail::Append(doc_.get(), NextKey(), value);
    return std::move(*this);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The array as libbson holds it: a document keyed "0", "1", ...
  const bson_t* get() const { return doc_.get(); }

 private:
  std::string_view NextKey();

  codec::Document doc_;
  uint32_t size_ = 0;
  char key_[16];
};

template <class T>
void detail::Append(bson_t* out, std::string_view key, const std::vector<T>& list) {
  Append(out, key, Array::Of(list));
}

// Query operators, each a document to put under a field's key.
template <class V>
Doc Ne(const V& value) {
  return Doc("$ne", value);
}
template <class V>
Doc Gt(const V& value) {
  return Doc("$gt", value);
}
template <class V>
Doc Gte(const V& value) {
  return Doc("$gte", value);
}
template <class V>
Doc Lt(const V& value) {
  return Doc("$lt", value);
}
template <class V>
Doc Lte(const V& value) {
  return Doc("$lte", value);
}
// from <= field <= to.
template <class A, class B>
Doc Between(const A& from, const B& to) {
  return Doc("$gte", from).Add("$lte", to);
}
// The field equals one of the values (a vector or an Array); for a list
// field, one of its elements does.
template <class List>
Doc In(const List& values) {
  return Doc("$in", Array::Of(values));
}
inline Doc In(const Array& values) { return Doc("$in", values); }
// A whole filter: at least one of the documents matches.
template <class... D>
Doc Or(const D&... alternatives) {
  return Doc("$or", Array(alternatives...));
}

// A sort on `key` in that order (1 oldest first, -1 newest first) whose
// equal values keep the order of creation: ties are broken by "_id", in the
// same direction, so two records stamped in the same millisecond still list
// the later one first when the newest come first.
inline Doc SortBy(std::string_view key, int order) { return Doc(key, order).Add("_id", order); }

// Whether `a` and `b` hold the same value under `key`: the same type and
// bytes, or neither an entry.
bool SameAt(const Map& a, const Map& b, std::string_view key);

// The entries of `written` that `stored` does not hold: each key whose
// value `stored` lacks or holds as another type or other bytes, in the
// order written. What a write must still put in place once the store has
// lost part of it.
Map Unheld(const Map& written, const Map& stored);

// The query with every entry of `extra` written into it: an entry of the
// same key is replaced in place, the others follow in their order. Neither
// input is changed.
Map Merge(const Map& query, const Map& extra);
// The map without the entries of those keys.
Map Without(const Map& map, std::initializer_list<std::string_view> keys);

// One entry of a map, as handlers read the entries of a caller's query.
struct TextEntry {
  enum Kind { kAbsent, kNull, kText, kOther };
  Kind kind = kAbsent;
  std::string text;  // kText only
};
TextEntry TextAt(const Map& map, std::string_view key);
// A list entry of a caller's query, each element's text (nothing for an
// element that is not text). kOther is any value but a list, null included.
struct TextListEntry {
  enum Kind { kAbsent, kList, kOther };
  Kind kind = kAbsent;
  std::vector<std::optional<std::string>> elements;  // kList only
};
TextListEntry TextListAt(const Map& map, std::string_view key);
// The ObjectID stored under `key` of a stored document; nothing when the
// key is absent or holds a value of another kind (an id's text included).
std::optional<ObjectId> IdAt(const bson_t* doc, std::string_view key);

}  // namespace tolva::repo
