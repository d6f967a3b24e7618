// Idempotency keys: one document per key a client sent with a create
// ("idempotency-keys"). Its id is the key itself, so the store holds each
// at most once: the request that inserted it owns the key, and every
// repeat finds it. Once the create stands, its answer is a second document
// of the same shape whose id is the key followed by " answer" (AnswerIdOf;
// no key holds a blank), inserted and never updated, with the claim's
// create time, so that both expire together.
#pragma once

#include <string>
#include <string_view>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"

namespace tolva::model {

// A claim is pending; an answer document is done, its Answer what the
// create answered. (A claim made done in place, as older keys were, holds
// its answer itself.)
inline constexpr std::string_view kKeyPending = "pending";
inline constexpr std::string_view kKeyDone = "done";

struct IdempotencyKey {
  std::string Id;       // "_id", the key as the client sent it
  std::string Request;  // digest of the route, the caller and the body
  ObjectId RecordId;    // the id the created record takes
  std::string State;    // kKeyPending (the claim) or kKeyDone (the answer)
  std::string Answer;   // the create's answer (JSON), on the answer
  Time CreateTime;      // when the key was first claimed; it expires a day later
  Time ClaimTime;       // when its current owner began the create
  bool operator==(const IdempotencyKey&) const = default;
  static constexpr Collection kCollection{"idempotency-keys"};
  static const Table& Fields();
};

// The id of the answer document of the key `key`.
inline std::string AnswerIdOf(std::string_view key) { return std::string(key) + " answer"; }

}  // namespace tolva::model
