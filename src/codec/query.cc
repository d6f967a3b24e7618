/*
 * Parses the text into a RapidJSON tree, then copies that tree into BSON. AppendMembers picks the
 * members of an object to keep and AppendValue writes each one, calling back into AppendMembers
 * for nested objects. This copy does recurse, so its stack use is bounded by the depth limit
 * ParseQuery gives the parser.
 */
#include "codec/query.h"

#include <rapidjson/document.h>

#include <string>
#include <unordered_map>

#include "codec/json_reader.h"

namespace tolva::codec {
namespace {

using JsonValue = rapidjson::Value;

bool Dropped(const JsonValue& key) {
  std::string_view k(key.GetString(), key.GetStringLength());
  return IsScriptOperator(k) || k.find('\0') != std::string_view::npos;
}

void AppendValue(bson_t* out, const char* key, int key_len, const JsonValue& v);

void AppendMembers(bson_t* out, const JsonValue& obj) {
  const rapidjson::SizeType n = obj.MemberCount();
  // Index of the last member of each key, so a repeated key keeps its last
  // value; small objects are checked pairwise instead.
  std::unordered_map<std::string_view, rapidjson::SizeType> last;
  constexpr rapidjson::SizeType kPairwise = 16;
  if (n > kPairwise) {
    for (rapidjson::SizeType i = 0; i < n; ++i) {
      const JsonValue& k = obj.MemberBegin()[i].name;
      // Later indexes overwrite earlier ones. The views point into the parsed tree, which must
      // stay unchanged while the map is in use.
      last[std::string_view(k.GetString(), k.GetStringLength())] = i;
    }
  }
  for (rapidjson::SizeType i = 0; i < n; ++i) {
    const auto& m = obj.MemberBegin()[i];
    if (Dropped(m.name)) continue;
    std::string_view key(m.name.GetString(), m.name.GetStringLength());
    bool repeated = false;
    if (n > kPairwise) {
      repeated = last[key] != i;
    } else {
      for (rapidjson::SizeType j = i + 1; j < n && !repeated; ++j) {
        const JsonValue& other = obj.MemberBegin()[j].name;
        repeated = std::string_view(other.GetString(), other.GetStringLength()) == key;
      }
    }
    // The survivor keeps its own position: {"a":1,"b":2,"a":3} gives b, then a with 3.
    if (repeated) continue;
    AppendValue(out, key.data(), static_cast<int>(key.size()), m.value);
  }
}

void AppendValue(bson_t* out, const char* key, int key_len, const JsonValue& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      bson_append_null(out, key, key_len);
      break;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      bson_append_bool(out, key, key_len, v.GetBool());
      break;
    case rapidjson::kNumberType:
      // Every number was parsed as a double, so nothing is converted here.
      bson_append_double(out, key, key_len, v.GetDouble());
      break;
    case rapidjson::kStringType:
      bson_append_utf8(out, key, key_len, v.GetString(), static_cast<int>(v.GetStringLength()));
      break;
    case rapidjson::kObjectType: {
      bson_t child;
      bson_append_document_begin(out, key, key_len, &child);
      // Filtering happens inside the child, so {"a":{"$where":"x"}} leaves a as an empty document.
      AppendMembers(&child, v);
      bson_append_document_end(out, &child);
      break;
    }
    case rapidjson::kArrayType: {
      bson_t child;
      bson_append_array_begin(out, key, key_len, &child);
      uint32_t index = 0;
      for (const JsonValue& item : v.GetArray()) {
        const char* index_key;
        char buf[16];
        size_t len = bson_uint32_to_string(index++, &index_key, buf, sizeof buf);
        // BSON arrays are documents keyed "0", "1" and so on. The key must be read through
        // index_key, since libbson may point it at a static string instead of buf.
        AppendValue(&child, index_key, static_cast<int>(len), item);
      }
      bson_append_array_end(out, &child);
      break;
    }
  }
}

}  // namespace

bool IsScriptOperator(std::string_view key) {
  return key == "$where" || key == "$function" || key == "$accumulator";
}

Document ParseQuery(std::string_view text) {
  Document filter;
  // Checked before parsing, so oversized text costs nothing; it also keeps every key and string
  // length within the int casts above.
  if (text.size() > kMaxQueryBytes) return filter;
  JsonReadOptions options;
  options.max_depth = kMaxQueryDepth;
  options.numbers = JsonNumbers::kDoubles;
  options.validate_utf8 = true;
  rapidjson::Document dom;
  if (!ParseJson(text, dom, options) || !dom.IsObject()) return filter;
  // Reached only after the whole text was accepted, so a refusal never leaves a half-filled
  // filter.
  AppendMembers(filter.get(), dom);
  return filter;
}

}  // namespace tolva::codec
