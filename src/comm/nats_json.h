// JSON on the bus: the values handed to PublishObj and the requests (JsonIn)
// and the targets replies are decoded into (JsonOut).
//
// The built-in kinds (text, numbers, booleans, a RapidJSON value) are
// covered here; a record takes part by declaring, next to itself,
//   bool WriteJson(comm::NatsJsonWriter& w, const T& v);   // or void
//   Status ReadJson(const rapidjson::Value& v, T* out);
// Decoding follows the usual rules of the makers' services: object keys
// are matched without regard to letter case, unknown keys are ignored, a
// null leaves the target alone, a value of the wrong kind is a failure.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace tolva::comm {

// The writer of bus messages: RapidJSON's own forms, as the other services
// on the bus read them (the service's answers have a writer of their own,
// codec::JsonWriter).
using NatsJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Encoders of the built-in kinds. They return false when the value has no
// JSON form (a NaN or an infinity).
bool WriteJson(NatsJsonWriter& w, std::string_view v);
bool WriteJson(NatsJsonWriter& w, bool v);
bool WriteJson(NatsJsonWriter& w, int v);
bool WriteJson(NatsJsonWriter& w, int64_t v);
bool WriteJson(NatsJsonWriter& w, double v);
bool WriteJson(NatsJsonWriter& w, const rapidjson::Value& v);

// Decoders of the built-in kinds.
Status ReadJson(const rapidjson::Value& v, std::string* out);
Status ReadJson(const rapidjson::Value& v, bool* out);
Status ReadJson(const rapidjson::Value& v, int* out);
Status ReadJson(const rapidjson::Value& v, int64_t* out);
Status ReadJson(const rapidjson::Value& v, double* out);
Status ReadJson(const rapidjson::Value& v, rapidjson::Document* out);

// The failure for a JSON value of the wrong kind ("cannot unmarshal number
// into a value of type string").
Error JsonTypeError(const rapidjson::Value& v, std::string_view target);
// The name of the kind of a JSON value: "string", "number", "object", ...
std::string_view JsonKindName(const rapidjson::Value& v);
// Looks a member up with its key matched without regard to letter case; an
// exact match wins over a folded one.
const rapidjson::Value* FindMemberFold(const rapidjson::Value& obj, std::string_view key);
// Encodes text as a JSON string ("a\"b" -> "\"a\\\"b\"").
std::string JsonQuote(std::string_view text);

template <class T>
concept JsonEncodable = requires(NatsJsonWriter& w, const T& v) {
  { WriteJson(w, v) };
};

// A value to be sent as JSON, or none. The value is encoded when the
// JsonIn is made; error() tells why it could not be.
class JsonIn {
 public:
  JsonIn() = default;
  JsonIn(std::nullptr_t) {}
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, JsonIn> && JsonEncodable<T>)
  JsonIn(const T& value) : present_(true) {
    rapidjson::StringBuffer buf;
    NatsJsonWriter w(buf);
    bool ok = true;
    if constexpr (std::is_void_v<decltype(WriteJson(w, value))>) {
      WriteJson(w, value);
    } else {
      ok = static_cast<bool>(WriteJson(w, value));
    }
    if (ok && w.IsComplete()) {
      text_.assign(buf.GetString(), buf.GetSize());
    } else {
      error_ = Error("json: unsupported value");
    }
  }
  // Already encoded JSON text, sent as it is.
  static JsonIn Raw(std::string json);

  bool none() const { return !present_; }
  const std::string& text() const { return text_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool present_ = false;
  std::string text_;
  std::optional<Error> error_;
};

template <class T>
concept JsonDecodable = requires(const rapidjson::Value& v, T* p) {
  { ReadJson(v, p) } -> std::same_as<Status>;
};

// Where a reply is decoded to, or none (the reply is not read).
class JsonOut {
 public:
  JsonOut() = default;
  JsonOut(std::nullptr_t) {}
  template <JsonDecodable T>
  JsonOut(T* target) : read_([target](const rapidjson::Value& v) { return ReadJson(v, target); }) {}

  bool none() const { return !read_; }
  // Parses `json` and decodes it into the target; a text that is not one
  // JSON value fails with the parser's message.
  Status Decode(std::string_view json) const;

 private:
  std::function<Status(const rapidjson::Value&)> read_;
};

}  // namespace tolva::comm
