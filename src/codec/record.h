// The record codec: the four conversions of a stored record, each one walk
// over the record's field table (codec/table.h).
//
// JSON body -> record follows Go's encoding/json:
//  - member names match the table's JSON keys without regard to letter case
//    (an exact match wins); unknown members are ignored;
//  - null leaves a member as it was;
//  - a value of the wrong JSON type is an error naming the member, but the
//    other members are still decoded and the first such error is returned
//    at the end; a create body (DecodeJsonObject) stops at it instead, so
//    what a lenient create keeps is what came before it; an integer
//    member takes only integer literals in range (1.5 and 1e40 are errors);
//    numbers are read from their own text by codec/json_reader.h (doubles
//    correctly rounded, integers exact), and one beyond the double range
//    (1e400) is a type error of the member that receives it;
//  - an ObjectID is 24 hex digits, "" being the zero id; a time is RFC 3339.
//    A bad ObjectID or time stops decoding at that member (as Go's
//    unmarshalers do); members decoded before it are kept;
//  - a syntax error decodes nothing; text escapes follow Go too (a lone
//    UTF-16 surrogate escape reads as U+FFFD);
//  - nested records decode recursively; a list that is sent replaces the
//    member whole.
// Record -> BSON applies the storage rule: empty members (empty text, 0,
// false, zero id, zero time, absent or empty list) are left out, optional
// members are written whenever present, integers are int32 when they fit.
// BSON -> record tolerates what Go's bson decoder does (int32, int64 and
// whole doubles into integers, any number into doubles, null as zero); any
// other type mismatch is an error, never a crash.
// Record -> JSON writes every key in table order, empty values in their zero
// form ("", 0, 24 zeros, 0001-01-01T00:00:00Z, null for an absent list,
// record or optional), times in UTC.
#pragma once

#include <bson/bson.h>
#include <rapidjson/fwd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/object_id.h"
#include "base/result.h"
#include "codec/document.h"
#include "codec/json_writer.h"
#include "codec/table.h"

namespace tolva::codec {

// Reading a body that must be one JSON object, as a create body must.
struct ObjectRead {
  // Fails when the text is not JSON or its value is not an object (null,
  // an array, a number, ...): then nothing was read.
  Status object;
  // Otherwise what DecodeJson gives for the members, except that reading
  // stops at the first one of the wrong type: the members before it are
  // read, it and those after it (at any depth) stay as they were.
  Status members;
};

// Table-driven forms, on a record of the table's kind given as void*.
Status DecodeJson(const model::Table& table, void* record, std::string_view body);
ObjectRead DecodeJsonObject(const model::Table& table, void* record, std::string_view body);
Status DecodeJsonValue(const model::Table& table, void* record, const rapidjson::Value& value);
void AppendBson(const model::Table& table, const void* record, bson_t* out);
Status DecodeBson(const model::Table& table, void* record, const bson_t* doc);
void WriteJson(const model::Table& table, const void* record, JsonWriter& w);

// Typed forms for handlers.
template <model::Record T>
Status DecodeJson(std::string_view body, T& record) {
  return DecodeJson(T::Fields(), &record, body);
}
template <model::Record T>
ObjectRead DecodeJsonObject(std::string_view body, T& record) {
  return DecodeJsonObject(T::Fields(), &record, body);
}
template <model::Record T>
Status DecodeJsonValue(const rapidjson::Value& value, T& record) {
  return DecodeJsonValue(T::Fields(), &record, value);
}
template <model::Record T>
Document ToBson(const T& record) {
  Document doc;
  AppendBson(T::Fields(), &record, doc.get());
  return doc;
}
template <model::Record T>
Status FromBson(const bson_t* doc, T& record) {
  return DecodeBson(T::Fields(), &record, doc);
}
// Writes the record as one JSON value (inside a larger answer).
template <model::Record T>
void WriteJson(JsonWriter& w, const T& record) {
  WriteJson(T::Fields(), &record, w);
}
template <model::Record T>
std::string ToJson(const T& record) {
  std::string out;
  JsonWriter w(out);
  WriteJson(T::Fields(), &record, w);
  return out;
}

// One owned record of some kind, for code that handles records without
// knowing their type (the generic CRUD controller and its hooks).
class AnyRecord {
 public:
  template <model::Record T>
  static std::unique_ptr<AnyRecord> Of(T value = {}) {
    return std::unique_ptr<AnyRecord>(new Holder<T>(std::move(value)));
  }
  virtual ~AnyRecord() = default;
  AnyRecord(const AnyRecord&) = delete;
  AnyRecord& operator=(const AnyRecord&) = delete;

  const model::Table& table() const { return *table_; }

  // Parse + decode, by the rules above.
  Status FromJson(std::string_view body) { return DecodeJson(*table_, data_, body); }
  Status FromJsonValue(const rapidjson::Value& value) {
    return DecodeJsonValue(*table_, data_, value);
  }
  Status FromBson(const bson_t* doc) { return DecodeBson(*table_, data_, doc); }

  // The record's "_id" member; nullptr when its kind has none.
  ObjectId* Id() {
    const model::Field* f = table_->id_field();
    return f ? reinterpret_cast<ObjectId*>(static_cast<char*>(data_) + f->offset) : nullptr;
  }

  Document ToBson() const {
    Document doc;
    codec::AppendBson(*table_, data_, doc.get());
    return doc;
  }
  void AppendBson(bson_t* out) const { codec::AppendBson(*table_, data_, out); }
  std::string ToJson() const {
    std::string out;
    JsonWriter w(out);
    codec::WriteJson(*table_, data_, w);
    return out;
  }
  void WriteJson(JsonWriter& w) const { codec::WriteJson(*table_, data_, w); }

  // The record, or nullptr when it is of another kind.
  template <model::Record T>
  T* As() {
    return table_ == &T::Fields() ? static_cast<T*>(data_) : nullptr;
  }
  template <model::Record T>
  const T* As() const {
    return table_ == &T::Fields() ? static_cast<const T*>(data_) : nullptr;
  }

 private:
  template <class T>
  struct Holder;

  AnyRecord(const model::Table* table, void* data) : table_(table), data_(data) {}

  const model::Table* table_;
  void* data_;
};

template <class T>
struct AnyRecord::Holder final : AnyRecord {
  explicit Holder(T v) : AnyRecord(&T::Fields(), nullptr), value(std::move(v)) { data_ = &value; }
  T value;
};

}  // namespace tolva::codec
