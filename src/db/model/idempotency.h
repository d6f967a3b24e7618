// Idempotency keys: one document per key a client sent with a create
// ("idempotency-keys"). Its id is the key itself, so the store holds each
// at most once: the request that inserted it owns the key, and every
// repeat finds it.
#pragma once

#include <string>
#include <string_view>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"

namespace tolva::model {

// A key is pending until its answer is recorded; one whose record is stored
// under RecordId is answered by that record, pending or not.
inline constexpr std::string_view kKeyPending = "pending";
inline constexpr std::string_view kKeyDone = "done";  // Answer holds what it answered

struct IdempotencyKey {
  std::string Id;       // "_id", the key as the client sent it
  std::string Request;  // digest of the route, the caller and the body
  ObjectId RecordId;    // the id the created record takes
  std::string State;    // kKeyPending or kKeyDone
  std::string Answer;   // the create's answer (JSON) once done
  Time CreateTime;      // when the key was first claimed; it expires a day later
  Time ClaimTime;       // when its current owner began the create
  bool operator==(const IdempotencyKey&) const = default;
  static constexpr Collection kCollection{"idempotency-keys"};
  static const Table& Fields();
};

}  // namespace tolva::model
