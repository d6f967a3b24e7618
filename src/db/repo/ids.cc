/*
 * Copies the twelve bytes of an id between `ObjectId` and libbson's `bson_oid_t`, in the same
 * order both ways.
 */
#include "db/repo/ids.h"

#include <algorithm>

namespace tolva::repo {

bson_oid_t ToOid(const ObjectId& id) {
  bson_oid_t oid;
  std::copy(id.bytes().begin(), id.bytes().end(), oid.bytes);
  return oid;
}

ObjectId FromOid(const bson_oid_t& oid) {
  std::array<uint8_t, 12> bytes;
  std::copy(oid.bytes, oid.bytes + 12, bytes.begin());
  return ObjectId(bytes);
}

}  // namespace tolva::repo
