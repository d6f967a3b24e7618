// Table: the one field table of a stored record. Each record is a plain
// struct whose static Fields() returns its table; every conversion of the
// record (JSON body -> record, record -> BSON, BSON -> record, record -> JSON
// answer) is driven by that table alone (see codec/record.h), so no handler
// writes a record's keys twice.
//
// A table is built once (a function-local static) with TableBuilder, whose
// Add() deduces the kind from the member's type, so a table can't disagree
// with its struct. Members are reached by byte offset; the codec works on
// `void*` records plus their table.
//
// Beside its table, a record kept in a collection of its own names it as
// `static constexpr Collection kCollection`, so no caller spells a
// collection name.
//
// The table sits beside the codec that works from it, below the records
// that declare theirs (db/model); its names are the records' vocabulary and
// stay in `model`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/object_id.h"
#include "base/time.h"

namespace tolva::model {

// What a member holds, and so how each direction encodes it.
enum class Kind : uint8_t {
  kText,        // std::string
  kDouble,      // double
  kInt64,       // int64_t (stored as int32 when it fits)
  kInt32,       // int32_t
  kId,          // ObjectId
  kTime,        // Time
  kOptTime,     // std::optional<Time>: written whenever present
  kOptBool,     // std::optional<bool>: written whenever present, false included
  kTextList,    // std::optional<std::vector<std::string>>
  kIdList,      // std::optional<std::vector<ObjectId>>
  kRecord,      // std::optional<R> of another record R: written whenever present
  kRecordList,  // std::optional<std::vector<R>>
};

class Table;

// Access to the std::optional<R> / std::optional<std::vector<R>> member of a
// record-valued field, without knowing R.
struct NestedOps {
  bool (*present)(const void* member);
  // Makes the member present and empty (a fresh R, or an empty list).
  void (*make_fresh)(void* member);
  void (*reset)(void* member);  // makes the member absent
  // The existing R, or a fresh one when absent (kRecord only).
  void* (*ensure)(void* member);
  size_t (*size)(const void* member);  // 0 when absent; 1 for a present kRecord
  const void* (*at)(const void* member, size_t i);
  void* (*append)(void* member);  // a fresh R at the end of the list (made present)
};

struct Field {
  std::string_view key;       // stored (BSON) key
  std::string_view json_key;  // JSON key; equal to key for all but a few members
  Kind kind;
  size_t offset;
  const Table* sub = nullptr;      // kRecord, kRecordList: the nested record's table
  const NestedOps* ops = nullptr;  // kRecord, kRecordList
};

class Table {
 public:
  Table(std::string_view name, std::vector<Field> fields);

  // The record's Go-style name ("Unit"), used in decoding errors.
  std::string_view name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  // The ObjectId member stored under "_id", or nullptr when there is none.
  const Field* id_field() const { return id_ < 0 ? nullptr : &fields_[id_]; }

  // JSON member lookup: an exact key wins over one equal without regard to
  // ASCII letter case. nullptr when nothing matches.
  const Field* FindJson(std::string_view key) const;
  // BSON lookup (exact), starting from `hint`, the index after the previous
  // match, since stored documents keep table order. Sets hint past the match.
  const Field* FindBson(std::string_view key, size_t& hint) const;

 private:
  std::string_view name_;
  std::vector<Field> fields_;
  int id_ = -1;
};

// A stored record: a struct with its one field table.
template <class R>
concept Record = requires {
  { R::Fields() } -> std::same_as<const Table&>;
};

// Where records of one kind live: collection `name` of the default database
// (the one the DSN names), or of database `db` when that is not empty.
struct Collection {
  std::string_view name;
  std::string_view db{};
};

// A record kind that lives in one collection, named by R::kCollection.
template <class R>
concept Stored = Record<R> && requires {
  { R::kCollection } -> std::convertible_to<Collection>;
};

namespace detail {

template <class R>
struct OptRecordOps {
  using M = std::optional<R>;
  static bool Present(const void* m) { return static_cast<const M*>(m)->has_value(); }
  static void MakeFresh(void* m) { static_cast<M*>(m)->emplace(); }
  static void Reset(void* m) { static_cast<M*>(m)->reset(); }
  static void* Ensure(void* m) {
    M& o = *static_cast<M*>(m);
    if (!o) o.emplace();
    return &*o;
  }
  static size_t Size(const void* m) { return Present(m) ? 1 : 0; }
  static const void* At(const void* m, size_t) { return &**static_cast<const M*>(m); }
  static void* Append(void* m) { return &static_cast<M*>(m)->emplace(); }
  static constexpr NestedOps kOps{Present, MakeFresh, Reset, Ensure, Size, At, Append};
};

template <class R>
struct RecordListOps {
  using M = std::optional<std::vector<R>>;
  static bool Present(const void* m) { return static_cast<const M*>(m)->has_value(); }
  static void MakeFresh(void* m) { static_cast<M*>(m)->emplace(); }
  static void Reset(void* m) { static_cast<M*>(m)->reset(); }
  static void* Ensure(void* m) { return Append(m); }
  static size_t Size(const void* m) {
    const M& o = *static_cast<const M*>(m);
    return o ? o->size() : 0;
  }
  static const void* At(const void* m, size_t i) { return &(**static_cast<const M*>(m))[i]; }
  static void* Append(void* m) {
    M& o = *static_cast<M*>(m);
    if (!o) o.emplace();
    return &o->emplace_back();
  }
  static constexpr NestedOps kOps{Present, MakeFresh, Reset, Ensure, Size, At, Append};
};

template <class M>
struct KindOf;
template <>
struct KindOf<std::string> {
  static constexpr Kind kValue = Kind::kText;
};
template <>
struct KindOf<double> {
  static constexpr Kind kValue = Kind::kDouble;
};
template <>
struct KindOf<int64_t> {
  static constexpr Kind kValue = Kind::kInt64;
};
template <>
struct KindOf<int32_t> {
  static constexpr Kind kValue = Kind::kInt32;
};
template <>
struct KindOf<ObjectId> {
  static constexpr Kind kValue = Kind::kId;
};
template <>
struct KindOf<Time> {
  static constexpr Kind kValue = Kind::kTime;
};
template <>
struct KindOf<std::optional<Time>> {
  static constexpr Kind kValue = Kind::kOptTime;
};
template <>
struct KindOf<std::optional<bool>> {
  static constexpr Kind kValue = Kind::kOptBool;
};
template <>
struct KindOf<std::optional<std::vector<std::string>>> {
  static constexpr Kind kValue = Kind::kTextList;
};
template <>
struct KindOf<std::optional<std::vector<ObjectId>>> {
  static constexpr Kind kValue = Kind::kIdList;
};

}  // namespace detail

// Builds the table of record T, one Add() per member in the record's order.
template <class T>
class TableBuilder {
 public:
  explicit TableBuilder(std::string_view name) : name_(name) {}

  // A member stored and sent under the same key.
  template <class M>
  TableBuilder& Add(std::string_view key, M T::*member) {
    return Add(key, key, member);
  }
  // A member whose stored key differs from its JSON key.
  template <class M>
  TableBuilder& Add(std::string_view key, std::string_view json_key, M T::*member) {
    fields_.push_back(Field{key, json_key, detail::KindOf<M>::kValue, OffsetOf(member)});
    return *this;
  }
  template <Record R>
  TableBuilder& Add(std::string_view key, std::string_view json_key, std::optional<R> T::*member) {
    fields_.push_back(Field{key, json_key, Kind::kRecord, OffsetOf(member), &R::Fields(),
                            &detail::OptRecordOps<R>::kOps});
    return *this;
  }
  template <Record R>
  TableBuilder& Add(std::string_view key, std::string_view json_key,
                    std::optional<std::vector<R>> T::*member) {
    fields_.push_back(Field{key, json_key, Kind::kRecordList, OffsetOf(member), &R::Fields(),
                            &detail::RecordListOps<R>::kOps});
    return *this;
  }

  // Every field of B, a base record of T, at its place inside T: records
  // that begin with the same members share them as a base and its table.
  template <Record B>
    requires std::derived_from<T, B>
  TableBuilder& AddBase() {
    const size_t base =
        static_cast<size_t>(reinterpret_cast<const char*>(static_cast<const B*>(&probe_)) -
                            reinterpret_cast<const char*>(&probe_));
    for (Field f : B::Fields().fields()) {
      f.offset += base;
      fields_.push_back(f);
    }
    return *this;
  }

  Table Build() { return Table(name_, std::move(fields_)); }

 private:
  template <class M>
  size_t OffsetOf(M T::*member) const {
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe_.*member)) -
                               reinterpret_cast<const char*>(&probe_));
  }

  std::string_view name_;
  std::vector<Field> fields_;
  T probe_{};
};

}  // namespace tolva::model
