// Ids between their three forms: the text clients send (24 hex digits), the
// service's ObjectId, and libbson's bson_oid_t. The repository and its
// document builder convert here and nowhere else.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

#include "base/object_id.h"

namespace tolva::repo {

// The id a client's text names: 24 hex digits (either case); any other text
// is the all-zero id, which matches no stored record. Never a failure.
inline ObjectId IdFromText(std::string_view text) { return ObjectId::FromHexOrZero(text); }
// 24 lowercase hex digits.
inline std::string IdText(const ObjectId& id) { return id.Hex(); }

bson_oid_t ToOid(const ObjectId& id);
ObjectId FromOid(const bson_oid_t& oid);

}  // namespace tolva::repo
