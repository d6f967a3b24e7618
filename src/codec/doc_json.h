// Stored documents as JSON: the items of list answers. The BSON is walked
// once and written straight into a JsonWriter, keeping the stored key order
// (list answers show the document as it is stored, not sorted).
//
// Value forms:
//   ObjectID            24 lowercase hex characters
//   date                RFC 3339 in the service's local time zone with its
//                       offset ("2024-01-02T11:04:05.5+08:00")
//   int32, int64        integers; double in Go's shortest form (NaN and the
//                       infinities, which JSON cannot hold, as null)
//   string, bool, null  as themselves; undefined as null
//   document, array     nested, recursively
//   decimal128          its text, as a string ("1.50")
//   binary              {"Subtype":n,"Data":"<base64>"}
//   regex               {"Pattern":"...","Options":"..."}
//   timestamp           {"T":seconds,"I":increment}
//   code, symbol        the text, as a string
//   code with scope     {"Code":"...","Scope":{...}}
//   dbpointer           {"DB":"...","Pointer":"<24 hex>"}
//   minkey, maxkey      {}
// (the forms Go's driver gives these types when it writes them as JSON).
// A document nested deeper than kMaxDocJsonDepth is written as null.
#pragma once

#include <bson/bson.h>

#include <string>

#include "codec/document.h"
#include "codec/json_writer.h"

namespace tolva::codec {

inline constexpr int kMaxDocJsonDepth = 200;

// Writes `doc` as one JSON object value.
void WriteDocJson(JsonWriter& w, const bson_t* doc);
inline void WriteDocJson(JsonWriter& w, const Document& doc) { WriteDocJson(w, doc.get()); }

// The JSON text of one stored document.
std::string DocToJson(const bson_t* doc);
inline std::string DocToJson(const Document& doc) { return DocToJson(doc.get()); }

}  // namespace tolva::codec
