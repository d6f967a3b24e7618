#include "codec/doc_json.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/base64.h"
#include "base/object_id.h"
#include "base/time.h"

namespace tolva::codec {
namespace {

std::string Hex(const bson_oid_t* oid) {
  std::array<uint8_t, 12> bytes;
  std::copy(oid->bytes, oid->bytes + 12, bytes.begin());
  return ObjectId(bytes).Hex();
}

void WriteValue(JsonWriter& w, const bson_iter_t* it, int depth);

// Writes the members of the document or array `it` points at.
void WriteContainer(JsonWriter& w, const bson_iter_t* it, bool array, int depth) {
  bson_iter_t child;
  if (depth >= kMaxDocJsonDepth || !bson_iter_recurse(it, &child)) {
    w.Null();
    return;
  }
  if (array) {
    w.BeginArray();
    while (bson_iter_next(&child)) WriteValue(w, &child, depth + 1);
    w.EndArray();
  } else {
    w.BeginObject();
    while (bson_iter_next(&child)) {
      w.Key(std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)));
      WriteValue(w, &child, depth + 1);
    }
    w.EndObject();
  }
}

void WriteValue(JsonWriter& w, const bson_iter_t* it, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      w.Double(bson_iter_double(it));
      break;
    case BSON_TYPE_INT32:
      w.Int(bson_iter_int32(it));
      break;
    case BSON_TYPE_INT64:
      w.Int(bson_iter_int64(it));
      break;
    case BSON_TYPE_BOOL:
      w.Bool(bson_iter_bool(it));
      break;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_type(it) == BSON_TYPE_UTF8     ? bson_iter_utf8(it, &len)
                      : bson_iter_type(it) == BSON_TYPE_SYMBOL ? bson_iter_symbol(it, &len)
                                                               : bson_iter_code(it, &len);
      w.String(std::string_view(s, len));
      break;
    }
    case BSON_TYPE_OID:
      w.String(Hex(bson_iter_oid(it)));
      break;
    case BSON_TYPE_DATE_TIME:
      w.String(Time::FromMillis(bson_iter_date_time(it)).Rfc3339Local());
      break;
    case BSON_TYPE_DOCUMENT:
      WriteContainer(w, it, false, depth);
      break;
    case BSON_TYPE_ARRAY:
      WriteContainer(w, it, true, depth);
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      char text[BSON_DECIMAL128_STRING];
      if (bson_iter_decimal128(it, &dec)) {
        bson_decimal128_to_string(&dec, text);
        w.String(text);
      } else {
        w.Null();
      }
      break;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      w.BeginObject();
      w.Key("Subtype");
      w.Int(subtype);
      w.Key("Data");
      w.String(Base64Encode(std::string_view(reinterpret_cast<const char*>(data), len),
                            Base64Form::kStd));
      w.EndObject();
      break;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      w.BeginObject();
      w.Key("Pattern");
      w.String(pattern ? pattern : "");
      w.Key("Options");
      w.String(options ? options : "");
      w.EndObject();
      break;
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      w.BeginObject();
      w.Key("T");
      w.Uint(t);
      w.Key("I");
      w.Uint(i);
      w.EndObject();
      break;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0, scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(it, &len, &scope_len, &scope);
      w.BeginObject();
      w.Key("Code");
      w.String(std::string_view(code ? code : "", code ? len : 0));
      w.Key("Scope");
      bson_t scope_doc;
      if (depth < kMaxDocJsonDepth && scope && bson_init_static(&scope_doc, scope, scope_len)) {
        bson_iter_t inner;
        bson_iter_init(&inner, &scope_doc);
        w.BeginObject();
        while (bson_iter_next(&inner)) {
          w.Key(std::string_view(bson_iter_key(&inner), bson_iter_key_len(&inner)));
          WriteValue(w, &inner, depth + 1);
        }
        w.EndObject();
      } else {
        w.Null();
      }
      w.EndObject();
      break;
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &len, &coll, &oid);
      w.BeginObject();
      w.Key("DB");
      w.String(std::string_view(coll ? coll : "", coll ? len : 0));
      w.Key("Pointer");
      if (oid) {
        w.String(Hex(oid));
      } else {
        w.Null();
      }
      w.EndObject();
      break;
    }
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
      w.BeginObject();
      w.EndObject();
      break;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    default:
      w.Null();
      break;
  }
}

}  // namespace

void WriteDocJson(JsonWriter& w, const bson_t* doc) {
  bson_iter_t it;
  if (!doc || !bson_iter_init(&it, doc)) {
    w.BeginObject();
    w.EndObject();
    return;
  }
  w.BeginObject();
  while (bson_iter_next(&it)) {
    w.Key(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
    WriteValue(w, &it, 1);
  }
  w.EndObject();
}

std::string DocToJson(const bson_t* doc) {
  std::string out;
  out.reserve(doc ? doc->len + doc->len / 4 : 2);
  JsonWriter w(out);
  WriteDocJson(w, doc);
  return out;
}

}  // namespace tolva::codec
