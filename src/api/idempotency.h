// Idempotent creates. A create that carries the header "Idempotency-Key"
// stores at most one record for that key, however often it is sent and
// through whichever instance:
//
//   - the first request claims the key by inserting it as a unique "_id"
//     (collection "idempotency-keys"), together with a digest of what it
//     asks (the route, the caller, the body) and the id the new record will
//     take; then it runs the create, which stores the record under that id
//     and answers it;
//   - a repeat of the same request answers the first answer: the id of the
//     record stored under the key's id (or the answer recorded with the
//     key, when the body named an id of its own);
//   - the same key with a different route, caller or body is refused with
//     errorNo 409 and kKeyReused;
//   - a repeat that arrives while the first is still running waits for its
//     answer; when the owner has held the key for longer than kClaimLease
//     without answering (its process died, or it is very slow), the repeat
//     takes the create over. Because every attempt stores under the one
//     record id, the store keeps at most one record whichever attempt
//     lands; an attempt that finds the record stored answers its id.
//   - a create that fails (a refusal, a store failure) gives the key back,
//     so a repeat runs the create again, as if the key had not been sent.
//
// Keys are kept for a day from their first claim: a TTL index where the
// store has one, and a sweep of the routes themselves every ten minutes,
// since FerretDB refuses TTL indexes. A key older than a day counts as
// never used.
//
// Without the header a create runs exactly as it always did.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/router.h"
#include "base/result.h"
#include "base/time.h"
#include "db/repo/repo_session.h"

namespace tolva::api {

inline constexpr std::string_view kIdempotencyHeader = "Idempotency-Key";
// The longest key taken; a key is 1 to this many visible ASCII characters.
inline constexpr size_t kIdempotencyKeyMax = 255;
// The answer to the same key sent with another request (errorNo 409).
inline constexpr std::string_view kKeyReused = "Idempotency-Key已用于另一请求";
// The answer to a key that is empty, too long or not visible ASCII
// (errorNo 400).
inline constexpr std::string_view kKeyInvalid = "Idempotency-Key无效";
inline constexpr int32_t kKeyReusedCode = 409;
inline constexpr int32_t kKeyInvalidCode = 400;

// How long a key is kept.
inline constexpr std::chrono::hours kKeyLifetime{24};
// How long the owner of a key may run its create before a repeat takes it
// over.
inline constexpr std::chrono::seconds kClaimLease{5};

// The create handler `create`, which stores one record in `collection` and
// answers its id, made idempotent. `create` must store its record under
// ApiSession::NewRecordId when that is set and the body names no "_id" of
// its own (a record whose id the client chose is unique by that id).
Handler IdempotentCreate(std::string_view collection, Handler create);

// Removes the keys claimed before `now` less kKeyLifetime; the number
// removed.
Result<int64_t> SweepIdempotencyKeys(const repo::RepoSession& s, Time now);

}  // namespace tolva::api
