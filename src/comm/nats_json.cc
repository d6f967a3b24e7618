/*
 * Converts values to and from JSON for bus messages with one overload per built-in kind. Record
 * encoders and decoders call these overloads for their fields, JsonIn keeps the encoded text, and
 * JsonOut::Decode parses a reply once and passes the tree to the decoder bound to its target.
 * Failures come back as Status values, and the scalar decoders leave the target unchanged when
 * they fail.
 */
#include "comm/nats_json.h"

#include <rapidjson/error/en.h>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace tolva::comm {

bool WriteJson(NatsJsonWriter& w, std::string_view v) {
  return w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}
bool WriteJson(NatsJsonWriter& w, bool v) { return w.Bool(v); }
bool WriteJson(NatsJsonWriter& w, int v) { return w.Int(v); }
bool WriteJson(NatsJsonWriter& w, int64_t v) { return w.Int64(v); }
// The test comes before the writer is called, so a NaN or infinity gives false and writes nothing.
bool WriteJson(NatsJsonWriter& w, double v) { return std::isfinite(v) && w.Double(v); }
bool WriteJson(NatsJsonWriter& w, const rapidjson::Value& v) { return v.Accept(w); }

std::string_view JsonKindName(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "bool";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "value";
}

Error JsonTypeError(const rapidjson::Value& v, std::string_view target) {
  return Error("json: cannot unmarshal " + std::string(JsonKindName(v)) + " into a value of type " +
               std::string(target));
}

Status ReadJson(const rapidjson::Value& v, std::string* out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return JsonTypeError(v, "string");
  out->assign(v.GetString(), v.GetStringLength());
  return {};
}

Status ReadJson(const rapidjson::Value& v, bool* out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return JsonTypeError(v, "bool");
  *out = v.GetBool();
  return {};
}

Status ReadJson(const rapidjson::Value& v, int64_t* out) {
  if (v.IsNull()) return {};
  // The number must be an integer in range: 2.0 is parsed as a double and fails here.
  if (!v.IsInt64()) return JsonTypeError(v, "int64");
  *out = v.GetInt64();
  return {};
}

Status ReadJson(const rapidjson::Value& v, int* out) {
  if (v.IsNull()) return {};
  // A narrower range than int64: 3000000000 is refused.
  if (!v.IsInt()) return JsonTypeError(v, "int");
  *out = v.GetInt();
  return {};
}

Status ReadJson(const rapidjson::Value& v, double* out) {
  if (v.IsNull()) return {};
  // Integers are accepted too and converted to double.
  if (!v.IsNumber()) return JsonTypeError(v, "float64");
  *out = v.GetDouble();
  return {};
}

Status ReadJson(const rapidjson::Value& v, rapidjson::Document* out) {
  // The copy uses the target's own allocator, because the tree parsed in Decode is gone once
  // Decode returns. A null is copied as well, so the target then becomes null instead of keeping
  // its old content.
  out->CopyFrom(v, out->GetAllocator());
  return {};
}

const rapidjson::Value* FindMemberFold(const rapidjson::Value& obj, std::string_view key) {
  if (!obj.IsObject()) return nullptr;
  const auto* member = FindFold(obj.GetObject(), key, [](const auto& m) {
    return std::string_view(m.name.GetString(), m.name.GetStringLength());
  });
  return member ? &member->value : nullptr;
}

std::string JsonQuote(std::string_view text) {
  rapidjson::StringBuffer buf;
  NatsJsonWriter w(buf);
  WriteJson(w, text);
  return std::string(buf.GetString(), buf.GetSize());
}

// The text is not parsed here and error() stays empty, so the caller must pass one complete JSON
// value.
JsonIn JsonIn::Raw(std::string json) {
  JsonIn in;
  in.present_ = true;
  in.text_ = std::move(json);
  return in;
}

Status JsonOut::Decode(std::string_view json) const {
  // Without a target the text is not even parsed, so malformed JSON succeeds here.
  if (!read_) return {};
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError()) {
    return Error("json: " + std::string(rapidjson::GetParseError_En(doc.GetParseError())) +
                 " (at offset " + std::to_string(doc.GetErrorOffset()) + ")");
  }
  return read_(doc);
}

}  // namespace tolva::comm
