// Record -> BSON under the storage rule, and stored BSON -> record.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "codec/record.h"
#include "codec/record_internal.h"

namespace tolva::codec {
namespace {

using model::Field;
using model::Kind;
using model::Table;

// libbson takes lengths as int. Passing the real length, and not -1, keeps it from looking for a
// terminating NUL, so a text with an embedded NUL is stored whole.
int Len(std::string_view s) { return static_cast<int>(s.size()); }

// The 12 raw bytes are copied as they stand, with no detour through hex. Both single ids and the
// elements of id lists are written here.
void AppendId(bson_t* out, const char* key, int key_len, const ObjectId& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes().data(), 12);
  bson_append_oid(out, key, key_len, &oid);
}

// Declared ahead because AppendMember and AppendRecord call each other: a nested record is one
// more AppendRecord into a child document.
void AppendRecord(const Table& table, const char* base, bson_t* out);

// The array keys "0", "1", ... of libbson's cache, or built in `buf`.
struct IndexKey {
  explicit IndexKey(uint32_t i) {
    // The key may point into this object's own buf, so a copied IndexKey would still refer to the
    // buffer of the original. Use it in place, within one loop turn. The largest index,
    // 4294967295, needs 10 digits and a NUL, which fits in 16 bytes.
    len = static_cast<int>(bson_uint32_to_string(i, &key, buf, sizeof buf));
  }
  const char* key;
  char buf[16];
  int len;
};

// `m` is the address of the member itself, and f.kind alone picks the type it is read as, so a
// table entry whose kind differs from the declared member type makes the cast invalid. Zero
// numbers, empty texts, zero ids and times, and unset or empty lists leave their key out.
// DecodeRecord does not touch members whose key is absent, so those values come back only when
// decoding into a fresh record.
void AppendMember(const Field& f, const char* m, bson_t* out) {
  const char* key = f.key.data();
  const int key_len = Len(f.key);
  switch (f.kind) {
    case Kind::kText: {
      const auto& s = *reinterpret_cast<const std::string*>(m);
      if (!s.empty()) bson_append_utf8(out, key, key_len, s.data(), Len(s));
      return;
    }
    case Kind::kDouble: {
      double v = *reinterpret_cast<const double*>(m);
      // Negative zero equals 0 and is left out as well, while NaN compares unequal to 0 and is
      // written.
      if (v != 0) bson_append_double(out, key, key_len, v);
      return;
    }
    case Kind::kInt64: {
      int64_t v = *reinterpret_cast<const int64_t*>(m);
      if (v == 0) return;
      // The narrowest type that holds the value is stored: 2147483647 goes out as an int32,
      // 2147483648 as an int64. DecodeInteger accepts both, so the choice does not show when
      // reading back.
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        bson_append_int32(out, key, key_len, static_cast<int32_t>(v));
      } else {
        bson_append_int64(out, key, key_len, v);
      }
      return;
    }
    case Kind::kInt32: {
      int32_t v = *reinterpret_cast<const int32_t*>(m);
      if (v != 0) bson_append_int32(out, key, key_len, v);
      return;
    }
    case Kind::kId: {
      const auto& id = *reinterpret_cast<const ObjectId*>(m);
      if (!id.IsZero()) AppendId(out, key, key_len, id);
      return;
    }
    case Kind::kTime: {
      const auto& t = *reinterpret_cast<const Time*>(m);
      if (!t.IsZero()) bson_append_date_time(out, key, key_len, t.millis());
      return;
    }
    case Kind::kOptTime: {
      const auto& t = *reinterpret_cast<const std::optional<Time>*>(m);
      // Only an unset time is left out. A time that is set but zero is still written, unlike under
      // kTime, so the two states stay distinct.
      if (t) bson_append_date_time(out, key, key_len, t->millis());
      return;
    }
    case Kind::kOptBool: {
      const auto& b = *reinterpret_cast<const std::optional<bool>*>(m);
      // A set false is written too, since leaving it out would turn it into unset.
      if (b) bson_append_bool(out, key, key_len, *b);
      return;
    }
    case Kind::kTextList: {
      const auto& list = *reinterpret_cast<const std::optional<std::vector<std::string>>*>(m);
      // Unset and empty lists are stored alike, as no key. An empty list therefore returns as
      // unset in a fresh record, and WriteMember then answers null where it would have answered
      // [].
      if (!list || list->empty()) return;
      bson_t child;
      // The child is built inside the parent's buffer, so nothing may be appended to `out` until
      // the matching end call has closed the array and settled its length.
      bson_append_array_begin(out, key, key_len, &child);
      for (uint32_t i = 0; i < list->size(); ++i) {
        IndexKey k(i);
        const std::string& s = (*list)[i];
        // Empty texts are written here, unlike a lone kText member, because dropping one would
        // shift the positions of those after it.
        bson_append_utf8(&child, k.key, k.len, s.data(), Len(s));
      }
      bson_append_array_end(out, &child);
      return;
    }
    case Kind::kIdList: {
      const auto& list = *reinterpret_cast<const std::optional<std::vector<ObjectId>>*>(m);
      if (!list || list->empty()) return;
      bson_t child;
      bson_append_array_begin(out, key, key_len, &child);
      for (uint32_t i = 0; i < list->size(); ++i) {
        IndexKey k(i);
        AppendId(&child, k.key, k.len, (*list)[i]);
      }
      bson_append_array_end(out, &child);
      return;
    }
    case Kind::kRecord: {
      // Presence decides, not content: a present record whose members are all zero is stored as an
      // empty document.
      if (!f.ops->present(m)) return;
      bson_t child;
      bson_append_document_begin(out, key, key_len, &child);
      AppendRecord(*f.sub, static_cast<const char*>(f.ops->at(m, 0)), &child);
      bson_append_document_end(out, &child);
      return;
    }
    case Kind::kRecordList: {
      const size_t n = f.ops->size(m);
      if (n == 0) return;
      bson_t child;
      bson_append_array_begin(out, key, key_len, &child);
      for (uint32_t i = 0; i < n; ++i) {
        IndexKey k(i);
        bson_t elem;
        bson_append_document_begin(&child, k.key, k.len, &elem);
        // An element with only zero members still becomes an empty document, so the stored array
        // keeps the length and order of the list.
        AppendRecord(*f.sub, static_cast<const char*>(f.ops->at(m, i)), &elem);
        bson_append_document_end(&child, &elem);
      }
      bson_append_array_end(out, &child);
      return;
    }
  }
}

// `base` must point at a record of the very type that `table` describes, as each member is found
// by its byte offset. The stored keys follow the order of the table.
void AppendRecord(const Table& table, const char* base, bson_t* out) {
  for (const Field& f : table.fields()) AppendMember(f, base + f.offset, out);
}

// --- decoding ---

// Why a stored value does not fit its member: the path to it ("pack.name")
// and the complaint. Filled on the way out of the failed member.
struct Failure {
  // Grows from the inside out, each level putting its own key or index in front: "name", then
  // "2.name", then "packs.2.name".
  std::string path;
  std::string what;
};

// Serves the error texts only. A type without a case, such as a symbol, is reported by the default
// wording.
const char* TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectID";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "128-bit decimal";
    default:
      return "other BSON value";
  }
}

// Returns false in every case, so a decoder can set the complaint and fail in one return
// statement.
bool Mismatch(const bson_iter_t* it, const char* target, Failure& fail) {
  fail.what = std::string("cannot decode ") + TypeName(bson_iter_type(it)) + " into " + target;
  return false;
}

// Optional members and lists test for this before decoding, because null must make them unset.
// DecodeTime would turn it into a zero time, and DecodeBool has no case for it.
bool IsNullish(bson_type_t t) { return t == BSON_TYPE_NULL || t == BSON_TYPE_UNDEFINED; }

// Strings and symbols are taken as they are, an ObjectID becomes its hex text, and null or
// undefined gives an empty string. Numbers and booleans are refused, not formatted.
bool DecodeText(const bson_iter_t* it, std::string& out, Failure& fail) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      out.assign(s, len);
      return true;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      out.assign(s, len);
      return true;
    }
    case BSON_TYPE_OID: {
      ObjectId id;
      std::memcpy(id.bytes().data(), bson_iter_oid(it)->bytes, 12);
      out = id.Hex();
      return true;
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out.clear();
      return true;
    default:
      return Mismatch(it, "a string type", fail);
  }
}

// Integers and booleans are widened to double. An int64 beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
bool DecodeDouble(const bson_iter_t* it, double& out, Failure& fail) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      out = bson_iter_double(it);
      return true;
    case BSON_TYPE_INT32:
      out = bson_iter_int32(it);
      return true;
    case BSON_TYPE_INT64:
      out = static_cast<double>(bson_iter_int64(it));
      return true;
    case BSON_TYPE_BOOL:
      out = bson_iter_bool(it) ? 1 : 0;
      return true;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = 0;
      return true;
    default:
      return Mismatch(it, "a float64 type", fail);
  }
}

// Any integer, a whole double within [lo, hi], or a boolean as 0/1.
bool DecodeInteger(const bson_iter_t* it, int64_t lo, int64_t hi, int64_t& out, Failure& fail) {
  int64_t v = 0;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32:
      v = bson_iter_int32(it);
      break;
    case BSON_TYPE_INT64:
      v = bson_iter_int64(it);
      break;
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(it);
      // Lets 3.0 through and refuses 3.5. The isfinite test is needed on its own, because an
      // infinity equals its own floor.
      if (!std::isfinite(d) || std::floor(d) != d) {
        fail.what = "cannot truncate " + std::to_string(d) + " to an integer";
        return false;
      }
      // 2^63 as a double is the first value out of range.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        fail.what = std::to_string(d) + " overflows int64";
        return false;
      }
      // The two checks above are what make this cast defined, since converting a double outside
      // the int64 range is undefined behaviour in C++.
      v = static_cast<int64_t>(d);
      break;
    }
    case BSON_TYPE_BOOL:
      v = bson_iter_bool(it) ? 1 : 0;
      break;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      v = 0;
      break;
    default:
      return Mismatch(it, "an integer type", fail);
  }
  // For kInt64 the bounds are the whole int64 range and this cannot fire, which is why the message
  // can name int32 outright. For kInt32, a stored 3000000000 ends here.
  if (v < lo || v > hi) {
    fail.what = std::to_string(v) + " overflows int32";
    return false;
  }
  out = v;
  return true;
}

// Takes a real ObjectID or its hex text, and null gives the zero id. An empty string has no case
// of its own and goes to FromHex like other text, while the JSON decoder's Id reads it as the zero
// id.
bool DecodeId(const bson_iter_t* it, ObjectId& out, Failure& fail) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_OID:
      std::memcpy(out.bytes().data(), bson_iter_oid(it)->bytes, 12);
      return true;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      if (auto id = ObjectId::FromHex(std::string_view(s, len))) {
        out = *id;
        return true;
      }
      fail.what = "the string is not a valid ObjectID";
      return false;
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = ObjectId();
      return true;
    default:
      return Mismatch(it, "an ObjectID", fail);
  }
}

// Datetimes and plain int64 values are both read as milliseconds, a string as RFC 3339, and null
// gives the zero time. An int32 is refused.
bool DecodeTime(const bson_iter_t* it, Time& out, Failure& fail) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DATE_TIME:
      out = Time::FromMillis(bson_iter_date_time(it));
      return true;
    case BSON_TYPE_INT64:
      out = Time::FromMillis(bson_iter_int64(it));
      return true;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t secs = 0, inc = 0;
      bson_iter_timestamp(it, &secs, &inc);
      // The increment of the timestamp is dropped. Widening before the multiplication matters:
      // 1700000000 seconds times 1000 would wrap in 32 bits.
      out = Time::FromMillis(static_cast<int64_t>(secs) * 1000);
      return true;
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      if (auto t = Time::ParseRfc3339(std::string_view(s, len))) {
        out = *t;
        return true;
      }
      fail.what = "the string is not an RFC 3339 time";
      return false;
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = Time();
      return true;
    default:
      return Mismatch(it, "a time.Time", fail);
  }
}

// A number counts as true when it is not 0. Null is refused here, so DecodeMember must deal with
// it first, as it does for kOptBool.
bool DecodeBool(const bson_iter_t* it, bool& out, Failure& fail) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_BOOL:
      out = bson_iter_bool(it);
      return true;
    case BSON_TYPE_INT32:
      out = bson_iter_int32(it) != 0;
      return true;
    case BSON_TYPE_INT64:
      out = bson_iter_int64(it) != 0;
      return true;
    case BSON_TYPE_DOUBLE:
      out = bson_iter_double(it) != 0;
      return true;
    default:
      return Mismatch(it, "a boolean", fail);
  }
}

// Declared ahead because DecodeMember calls it for nested records while it calls DecodeMember for
// each key.
bool DecodeRecord(const Table& table, char* base, bson_iter_t* it, Failure& fail);

// Walks the array at `it`, calling each(element iterator, index).
template <class Each>
bool ForEachElement(const bson_iter_t* it, Failure& fail, Each each) {
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) {
    fail.what = "malformed array";
    return false;
  }
  // The position is counted, not read from the element's stored key. It serves only the failure
  // path, and `each` receives the iterator alone.
  for (uint32_t i = 0; bson_iter_next(&child); ++i) {
    if (!each(&child)) {
      // The dot is added only when a deeper path exists: a bad text in a list gives "2", a bad
      // member of a record element gives "2.name".
      fail.path.insert(0, std::to_string(i) + (fail.path.empty() ? "" : "."));
      return false;
    }
  }
  return true;
}

// Writes straight into the record, so a failure leaves the members decoded before it in place, and
// a list may hold the elements read so far. Returning false ends the whole decode.
bool DecodeMember(const Field& f, char* m, const bson_iter_t* it, Failure& fail) {
  const bson_type_t type = bson_iter_type(it);
  switch (f.kind) {
    case Kind::kText:
      return DecodeText(it, *reinterpret_cast<std::string*>(m), fail);
    case Kind::kDouble:
      return DecodeDouble(it, *reinterpret_cast<double*>(m), fail);
    case Kind::kInt64:
      return DecodeInteger(it, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(), *reinterpret_cast<int64_t*>(m),
                           fail);
    case Kind::kInt32: {
      // Decoded into 64 bits first, so the range check sees the full value before it is narrowed.
      int64_t v = 0;
      if (!DecodeInteger(it, std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<int32_t>::max(), v, fail)) {
        return false;
      }
      *reinterpret_cast<int32_t*>(m) = static_cast<int32_t>(v);
      return true;
    }
    case Kind::kId:
      return DecodeId(it, *reinterpret_cast<ObjectId*>(m), fail);
    case Kind::kTime:
      return DecodeTime(it, *reinterpret_cast<Time*>(m), fail);
    case Kind::kOptTime: {
      auto& t = *reinterpret_cast<std::optional<Time>*>(m);
      if (IsNullish(type)) {
        t.reset();
        return true;
      }
      // Decoded into a local first, so that a failure leaves the optional as it was.
      Time v;
      if (!DecodeTime(it, v, fail)) return false;
      t = v;
      return true;
    }
    case Kind::kOptBool: {
      auto& b = *reinterpret_cast<std::optional<bool>*>(m);
      if (IsNullish(type)) {
        b.reset();
        return true;
      }
      bool v = false;
      if (!DecodeBool(it, v, fail)) return false;
      b = v;
      return true;
    }
    case Kind::kTextList: {
      auto& list = *reinterpret_cast<std::optional<std::vector<std::string>>*>(m);
      if (IsNullish(type)) {
        list.reset();
        return true;
      }
      if (type != BSON_TYPE_ARRAY) return Mismatch(it, "a slice", fail);
      // Emplacing discards old contents, so the stored array replaces the list. An empty stored
      // array gives a list that is set and empty, not unset.
      auto& v = list.emplace();
      return ForEachElement(
          it, fail, [&](const bson_iter_t* e) { return DecodeText(e, v.emplace_back(), fail); });
    }
    case Kind::kIdList: {
      auto& list = *reinterpret_cast<std::optional<std::vector<ObjectId>>*>(m);
      if (IsNullish(type)) {
        list.reset();
        return true;
      }
      if (type != BSON_TYPE_ARRAY) return Mismatch(it, "a slice", fail);
      // As with texts, the element is added before it is decoded, so a null in the array becomes a
      // zero id and later ids keep their positions.
      auto& v = list.emplace();
      return ForEachElement(
          it, fail, [&](const bson_iter_t* e) { return DecodeId(e, v.emplace_back(), fail); });
    }
    case Kind::kRecord: {
      if (IsNullish(type)) {
        f.ops->reset(m);
        return true;
      }
      if (type != BSON_TYPE_DOCUMENT) return Mismatch(it, "a struct", fail);
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) {
        fail.what = "malformed document";
        return false;
      }
      // Keys absent from the stored document leave the members of the nested record as ensure
      // returned them.
      return DecodeRecord(*f.sub, static_cast<char*>(f.ops->ensure(m)), &child, fail);
    }
    case Kind::kRecordList: {
      if (IsNullish(type)) {
        f.ops->reset(m);
        return true;
      }
      if (type != BSON_TYPE_ARRAY) return Mismatch(it, "a slice", fail);
      // Must come before the loop, which only appends: the stored array is to replace the list,
      // not extend it.
      f.ops->make_fresh(m);
      return ForEachElement(it, fail, [&](const bson_iter_t* e) {
        char* elem = static_cast<char*>(f.ops->append(m));
        bson_type_t et = bson_iter_type(e);
        // The element was appended before this test, so a null keeps its place in the list as a
        // record that no key has been decoded into.
        if (IsNullish(et)) return true;
        if (et != BSON_TYPE_DOCUMENT) return Mismatch(e, "a struct", fail);
        bson_iter_t child;
        if (!bson_iter_recurse(e, &child)) {
          fail.what = "malformed document";
          return false;
        }
        return DecodeRecord(*f.sub, elem, &child, fail);
      });
    }
  }
  return true;
}

// Keys the table does not know are skipped, so documents may carry extra ones. Stored order does
// not matter, but when a key repeats, the later value is decoded over the earlier one.
bool DecodeRecord(const Table& table, char* base, bson_iter_t* it, Failure& fail) {
  size_t hint = 0;
  while (bson_iter_next(it)) {
    std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
    const Field* f = table.FindBson(key, hint);
    if (!f) continue;
    if (!DecodeMember(*f, base + f->offset, it, fail)) {
      fail.path.insert(0, std::string(key) + (fail.path.empty() ? "" : "."));
      return false;
    }
  }
  return true;
}

}  // namespace

// Adds the members to a document the caller has already initialised, and keys already in it stay.
// The caller must pair the untyped `record` with its own table.
void AppendBson(const Table& table, const void* record, bson_t* out) {
  AppendRecord(table, static_cast<const char*>(record), out);
}

// The first value that does not fit ends the decode, and the record then keeps what was written
// before it. The JSON decoder differs: it goes on after a type error.
Status DecodeBson(const Table& table, void* record, const bson_t* doc) {
  bson_iter_t it;
  if (!doc || !bson_iter_init(&it, doc)) return Error("error decoding document: malformed BSON");
  Failure fail;
  if (!DecodeRecord(table, static_cast<char*>(record), &it, fail)) {
    // A boolean stored where a text belongs reads: "error decoding key packs.2.name: cannot decode
    // boolean into a string type".
    return Error("error decoding key " + fail.path + ": " + fail.what);
  }
  return {};
}

}  // namespace tolva::codec
