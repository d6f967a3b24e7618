// JSON body -> record and record -> JSON answer, both driven by the table.
#include <rapidjson/document.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "codec/json_reader.h"
#include "codec/record.h"
#include "codec/record_internal.h"

namespace tolva::codec {
namespace {

using internal::AssignUtf8;
using internal::GoTypeName;
using model::Field;
using model::Kind;
using model::Table;
using rapidjson::Value;

// The literal texts of the numbers beyond the double range in one body,
// which the document holds as infinities, by the value that holds each.
class OutOfRangeNumbers {
 public:
  // Holds no literals, for values that did not come from a body text; Literal then falls back to a
  // signed infinity.
  OutOfRangeNumbers() = default;
  // Pairs each infinite number in `root` with its literal: the reader lists
  // them in text order, which is the document's order.
  OutOfRangeNumbers(const Value& root, const std::vector<std::string_view>& literals) {
    // The usual body has no such number, and this spares it the walk over the document.
    if (literals.empty()) return;
    // An explicit stack replaces recursion, so nesting in the body costs heap space here and not
    // call stack.
    std::vector<const Value*> pending{&root};
    while (!pending.empty() && texts_.size() < literals.size()) {
      const Value* v = pending.back();
      pending.pop_back();
      if (v->IsDouble() && std::isinf(v->GetDouble())) {
        // The number of pairs made so far is also the index of the next unused literal, which is
        // what ties the walk to the reader's order.
        texts_.emplace_back(v, literals[texts_.size()]);
      } else if (v->IsObject()) {
        // Pushed last to first, so that the first member is popped first. For [1e999, -1e999] the
        // stack yields 1e999 before -1e999, matching the literals; pushing forwards would swap the
        // two.
        for (auto m = v->MemberEnd(); m != v->MemberBegin();) pending.push_back(&(--m)->value);
      } else if (v->IsArray()) {
        for (auto e = v->End(); e != v->Begin();) pending.push_back(--e);
      }
    }
  }

  // The literal of an infinite number; a signed infinity when it is not
  // known (a document that did not come from a body text).
  std::string_view Literal(const Value& v) const {
    for (const auto& [value, text] : texts_) {
      // Compared by address, because two infinities of the same sign are equal by value. The
      // document must therefore stay alive and unmoved while this object is in use.
      if (value == &v) return text;
    }
    return v.GetDouble() < 0 ? "-Inf" : "+Inf";
  }

 private:
  // Both halves are borrowed: pointers into the document and views of the literal texts.
  std::vector<std::pair<const Value*, std::string_view>> texts_;
};

// How Go's error messages describe a JSON value.
std::string Describe(const Value& v, const OutOfRangeNumbers& out_of_range) {
  if (v.IsString()) return "string";
  if (v.IsBool()) return "bool";
  if (v.IsArray()) return "array";
  if (v.IsObject()) return "object";
  if (v.IsNumber()) {
    std::string out = "number ";
    // Integers are tried first so they print with all their digits. 9223372036854775808 is one
    // past int64 and takes the unsigned branch; a double would lose digits of many large values.
    if (v.IsInt64()) {
      out += std::to_string(v.GetInt64());
    } else if (v.IsUint64()) {
      out += std::to_string(v.GetUint64());
    } else if (std::isinf(v.GetDouble())) {
      out += out_of_range.Literal(v);
    } else {
      AppendJsonDouble(out, v.GetDouble());
    }
    return out;
  }
  return "null";
}

std::string_view Str(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// One decoding run: the first type error (decoding goes on after it) and the
// path of JSON keys from the top record to the member being decoded.
class JsonDecoder {
 public:
  // With `stop_at_wrong_type`, a value of the wrong type ends decoding as a
  // bad ObjectID or time does; otherwise decoding goes on past it.
  JsonDecoder(const OutOfRangeNumbers& out_of_range, bool stop_at_wrong_type)
      : out_of_range_(out_of_range), stop_at_wrong_type_(stop_at_wrong_type) {}

  // False when decoding must stop (a bad ObjectID or time, or a wrong type
  // when it stops there); status() then tells why.
  bool Object(const Table& table, char* base, const Value& obj) {
    // Members are taken in body order, so a repeated key is decoded again over the earlier value.
    // Unknown keys are ignored, and null leaves the member as it was, whereas null in BSON clears
    // it.
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
      const Field* f = table.FindJson(Str(m->name));
      if (!f || m->value.IsNull()) continue;
      // The path uses the table's spelling of the key, not the body's. Messages are built inside
      // Member, while the key is still on the path, so popping before the check loses nothing.
      Push(f->json_key);
      bool go_on = Member(table, *f, base + f->offset, m->value);
      Pop();
      if (!go_on) return false;
    }
    return true;
  }

  Status status() const {
    // Needed even when Object returned true, since a type error is recorded without stopping the
    // decode.
    if (has_error_) return error_;
    return {};
  }

 private:
  bool Member(const Table& table, const Field& f, char* m, const Value& v) {
    switch (f.kind) {
      case Kind::kText:
        if (v.IsString()) {
          AssignUtf8(*reinterpret_cast<std::string*>(m), Str(v));
          return true;
        }
        return TypeError(table, f, v);
      case Kind::kDouble:
        if (v.IsNumber() && std::isfinite(v.GetDouble())) {
          *reinterpret_cast<double*>(m) = v.GetDouble();
          return true;
        }
        return TypeError(table, f, v);
      case Kind::kInt64:
        if (v.IsInt64()) {
          *reinterpret_cast<int64_t*>(m) = v.GetInt64();
          return true;
        }
        return TypeError(table, f, v);
      case Kind::kInt32:
        if (v.IsInt()) {
          *reinterpret_cast<int32_t*>(m) = v.GetInt();
          return true;
        }
        return TypeError(table, f, v);
      case Kind::kOptBool:
        if (v.IsBool()) {
          *reinterpret_cast<std::optional<bool>*>(m) = v.GetBool();
          return true;
        }
        return TypeError(table, f, v);
      case Kind::kId:
        return Id(table, *reinterpret_cast<ObjectId*>(m), v);
      case Kind::kTime:
        return TimeValue(table, *reinterpret_cast<Time*>(m), v);
      case Kind::kOptTime: {
        Time t;
        if (!TimeValue(table, t, v)) return false;
        *reinterpret_cast<std::optional<Time>*>(m) = t;
        return true;
      }
      case Kind::kTextList: {
        if (!v.IsArray()) {
          return TypeError(table, f, v);
        }
        auto& list = reinterpret_cast<std::optional<std::vector<std::string>>*>(m)->emplace();
        list.reserve(v.Size());
        for (const Value& e : v.GetArray()) {
          std::string& s = list.emplace_back();
          if (e.IsString()) {
            AssignUtf8(s, Str(e));
          } else if (!e.IsNull() && !TypeError(table, f, e, "string")) {
            return false;
          }
        }
        return true;
      }
      case Kind::kIdList: {
        if (!v.IsArray()) {
          return TypeError(table, f, v);
        }
        auto& list = reinterpret_cast<std::optional<std::vector<ObjectId>>*>(m)->emplace();
        list.reserve(v.Size());
        for (const Value& e : v.GetArray()) {
          ObjectId& id = list.emplace_back();
          if (!e.IsNull() && !Id(table, id, e)) return false;
        }
        return true;
      }
      case Kind::kRecord:
        if (!v.IsObject()) {
          return TypeError(table, f, v);
        }
        return Object(*f.sub, static_cast<char*>(f.ops->ensure(m)), v);
      case Kind::kRecordList: {
        if (!v.IsArray()) {
          return TypeError(table, f, v);
        }
        f.ops->make_fresh(m);
        for (const Value& e : v.GetArray()) {
          char* elem = static_cast<char*>(f.ops->append(m));
          if (e.IsObject()) {
            if (!Object(*f.sub, elem, e)) return false;
          } else if (!e.IsNull() &&
                     !TypeError(table, f, e, "model." + std::string(f.sub->name()))) {
            return false;
          }
        }
        return true;
      }
    }
    return true;
  }

  bool Id(const Table& table, ObjectId& id, const Value& v) {
    if (v.IsString()) {
      // An empty string stands for no id and gives the zero id. Other text must parse, or decoding
      // stops.
      if (v.GetStringLength() == 0) {
        id = ObjectId();
        return true;
      }
      if (auto parsed = ObjectId::FromHex(Str(v))) {
        id = *parsed;
        return true;
      }
      return Stop("json: invalid ObjectID for Go struct field " + FieldName(table) +
                  ": the text must be 24 hexadecimal digits");
    }
    return Stop("json: cannot unmarshal " + Describe(v, out_of_range_) + " into Go struct field " +
                FieldName(table) + " of type primitive.ObjectID");
  }

  // Unlike Id, this has no special case for an empty string; it goes to the parser like other
  // text. `t` is written only on success.
  bool TimeValue(const Table& table, Time& t, const Value& v) {
    if (!v.IsString()) {
      return Stop("json: cannot unmarshal " + Describe(v, out_of_range_) +
                  " into Go struct field " + FieldName(table) + " of type time.Time");
    }
    auto parsed = Time::ParseRfc3339(Str(v));
    if (!parsed) {
      // At most 64 bytes of the text are quoted, so a huge value cannot swell the message.
      return Stop("json: cannot parse \"" + std::string(Str(v).substr(0, 64)) +
                  "\" as an RFC 3339 time for Go struct field " + FieldName(table));
    }
    t = *parsed;
    return true;
  }

  // Notes a value of the wrong type; true when decoding goes on past it.
  bool TypeError(const Table& table, const Field& f, const Value& v, const std::string& type = {}) {
    if (!has_error_) {
      has_error_ = true;
      error_ =
          Error("json: cannot unmarshal " + Describe(v, out_of_range_) + " into Go struct field " +
                FieldName(table) + " of type " + (type.empty() ? GoTypeName(f) : type));
    }
    return !stop_at_wrong_type_;
  }

  bool Stop(std::string message) {
    // Overwrites a type error recorded earlier, so the error that ended the decode is the one
    // reported.
    error_ = Error(std::move(message));
    has_error_ = true;
    return false;
  }

  // "Unit.name": the innermost record and the keys from the top record.
  std::string FieldName(const Table& table) const {
    // For a member "name" of a Unit held under "pack", this gives "Unit.pack.name".
    std::string out(table.name());
    for (size_t i = 0; i < depth_ && i < path_.size(); ++i) {
      out += '.';
      out += path_[i];
    }
    return out;
  }

  void Push(std::string_view key) {
    // Keys beyond the twelfth are counted but not stored. The count must still rise so that Pop
    // stays balanced, and FieldName then shows the first twelve keys only.
    if (depth_ < path_.size()) path_[depth_] = key;
    ++depth_;
  }
  void Pop() { --depth_; }

  const OutOfRangeNumbers& out_of_range_;
  const bool stop_at_wrong_type_;
  Error error_;
  bool has_error_ = false;
  std::array<std::string_view, 12> path_{};
  size_t depth_ = 0;
};

// An id as its quoted hex text, without a temporary string.
void WriteId(const ObjectId& id, JsonWriter& w) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for 24 hex digits and two quotes, with no NUL, as the view carries the length.
  char buf[26];
  buf[0] = buf[25] = '"';
  for (size_t i = 0; i < 12; ++i) {
    // Byte i fills positions 1+2i and 2+2i, so the last one, i = 11, ends at 24, just before the
    // closing quote. A byte 0xA7 gives "a7". Hex digits need no escaping, which is why Raw will
    // do.
    buf[1 + 2 * i] = kHex[id.bytes()[i] >> 4];
    buf[2 + 2 * i] = kHex[id.bytes()[i] & 0xF];
  }
  w.Raw(std::string_view(buf, sizeof buf));
}

// Declared ahead because WriteRecord and WriteMember call each other for nested records.
void WriteMember(const Field& f, const char* m, JsonWriter& w);

void WriteRecord(const Table& table, const char* base, JsonWriter& w) {
  w.BeginObject();
  // Each field of the table is written, zero values included, while the BSON side leaves those
  // out. Keys come in table order.
  for (const Field& f : table.fields()) {
    w.Key(f.json_key);
    WriteMember(f, base + f.offset, w);
  }
  w.EndObject();
}

void WriteMember(const Field& f, const char* m, JsonWriter& w) {
  switch (f.kind) {
    case Kind::kText:
      w.String(*reinterpret_cast<const std::string*>(m));
      return;
    case Kind::kDouble:
      w.Double(*reinterpret_cast<const double*>(m));
      return;
    case Kind::kInt64:
      w.Int(*reinterpret_cast<const int64_t*>(m));
      return;
    case Kind::kInt32:
      w.Int(*reinterpret_cast<const int32_t*>(m));
      return;
    case Kind::kId:
      WriteId(*reinterpret_cast<const ObjectId*>(m), w);
      return;
    case Kind::kTime:
      w.String(reinterpret_cast<const Time*>(m)->Rfc3339Utc());
      return;
    case Kind::kOptTime: {
      const auto& t = *reinterpret_cast<const std::optional<Time>*>(m);
      if (t) {
        w.String(t->Rfc3339Utc());
      } else {
        w.Null();
      }
      return;
    }
    case Kind::kOptBool: {
      const auto& b = *reinterpret_cast<const std::optional<bool>*>(m);
      if (b) {
        w.Bool(*b);
      } else {
        w.Null();
      }
      return;
    }
    case Kind::kTextList: {
      const auto& list = *reinterpret_cast<const std::optional<std::vector<std::string>>*>(m);
      // Unset and empty differ in the answer: null for the first, [] for the second. The record
      // list below draws the same line through present.
      if (!list) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const std::string& s : *list) w.String(s);
      w.EndArray();
      return;
    }
    case Kind::kIdList: {
      const auto& list = *reinterpret_cast<const std::optional<std::vector<ObjectId>>*>(m);
      if (!list) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const ObjectId& id : *list) WriteId(id, w);
      w.EndArray();
      return;
    }
    case Kind::kRecord:
      if (!f.ops->present(m)) {
        w.Null();
        return;
      }
      WriteRecord(*f.sub, static_cast<const char*>(f.ops->at(m, 0)), w);
      return;
    case Kind::kRecordList: {
      if (!f.ops->present(m)) {
        w.Null();
        return;
      }
      w.BeginArray();
      const size_t n = f.ops->size(m);
      for (size_t i = 0; i < n; ++i) {
        WriteRecord(*f.sub, static_cast<const char*>(f.ops->at(m, i)), w);
      }
      w.EndArray();
      return;
    }
  }
}

// Decodes a parsed body; `out_of_range` gives the literals of its numbers
// beyond the double range, for the error messages.
Status DecodeValue(const Table& table, void* record, const Value& value,
                   const OutOfRangeNumbers& out_of_range, bool stop_at_wrong_type = false) {
  if (value.IsNull()) return {};
  if (!value.IsObject()) {
    return Error("json: cannot unmarshal " + Describe(value, out_of_range) +
                 " into Go value of type model." + std::string(table.name()));
  }
  JsonDecoder d(out_of_range, stop_at_wrong_type);
  d.Object(table, static_cast<char*>(record), value);
  return d.status();
}

// Parses a request body and hands `then` the parse outcome, the value and
// the literals of its out-of-range numbers. Request bodies are small: they
// are parsed into stack buffers, which the allocators outgrow onto the heap
// only for large bodies.
template <class Then>
auto WithBodyValue(std::string_view body, Then then) {
  // Buffers and allocators are declared before the document so that they are destroyed after it;
  // the document keeps using their memory until then.
  char value_buffer[8192];
  char parse_buffer[2048];
  using Pool = rapidjson::MemoryPoolAllocator<>;
  Pool value_alloc(value_buffer, sizeof value_buffer);
  Pool parse_alloc(parse_buffer, sizeof parse_buffer);
  PooledJsonDocument doc(&value_alloc, sizeof parse_buffer, &parse_alloc);
  // A number beyond the double range is not a syntax error: like a value of
  // the wrong type, it fails the member that receives it.
  std::vector<std::string_view> out_of_range;
  JsonReadOptions options;
  // The reader fills the vector through this pointer during ParseJson, so it is complete by the
  // time OutOfRangeNumbers is built from it.
  options.out_of_range = &out_of_range;
  JsonReadResult read = ParseJson(body, doc, options);
  const Value& value = doc;
  // `then` runs while the document and its buffers are alive. Its result must own what it holds,
  // since the value and its strings are gone once this returns.
  return then(read, value, OutOfRangeNumbers(value, out_of_range));
}

}  // namespace

Status DecodeJsonValue(const Table& table, void* record, const Value& value) {
  return DecodeValue(table, record, value, OutOfRangeNumbers());
}

Status DecodeJson(const Table& table, void* record, std::string_view body) {
  return WithBodyValue(body,
                       [&](const JsonReadResult& read, const Value& value,
                           const OutOfRangeNumbers& numbers) -> Status {
                         // On a syntax error the record has not been touched. A type error found
                         // later may leave it partly filled.
                         if (!read) return read.status();
                         return DecodeValue(table, record, value, numbers);
                       });
}

ObjectRead DecodeJsonObject(const Table& table, void* record, std::string_view body) {
  return WithBodyValue(body,
                       [&](const JsonReadResult& read, const Value& value,
                           const OutOfRangeNumbers& numbers) -> ObjectRead {
                         if (!read) return {read.status(), {}};
                         if (!value.IsObject()) {
                           return {
                               Error("json: the body is " + Describe(value, numbers) +
                                     ", not an object of type model." + std::string(table.name())),
                               {}};
                         }
                         return {{}, DecodeValue(table, record, value, numbers, true)};
                       });
}

// Writes one complete object and nothing around it. As with AppendBson, `record` must be of the
// type the table describes.
void WriteJson(const Table& table, const void* record, JsonWriter& w) {
  WriteRecord(table, static_cast<const char*>(record), w);
}

}  // namespace tolva::codec
