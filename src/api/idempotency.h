// Idempotent creates. A create that carries the header "Idempotency-Key"
// stores at most one record for that key, however often it is sent and
// through whichever instance:
//
//   - the first request claims the key by inserting it as a unique "_id"
//     (collection "idempotency-keys"), together with a digest of what it
//     asks (the route, the caller by the token's "parent", the body) and
//     the id the new record will take; then it runs the create, which
//     stores the record under that id and records it (a bill's history
//     entry and event), and inserts the key's answer beside the claim;
//   - a repeat of the same request answers the first answer, found in the
//     key's answer document, and stores nothing, whatever became of the
//     record since (deleted, say);
//   - the same key with a different route, caller or body is refused with
//     errorNo 409 and kKeyReused;
//   - a repeat that arrives while the first is still running waits for its
//     answer; when the owner has held the key for longer than kClaimLease
//     without answering (its process died, or it is very slow), the repeat
//     takes the create over. Every attempt stores under the one record id,
//     so the store keeps at most one record whichever attempt lands. One
//     that finds the record stored finishes the create in its owner's
//     stead: it runs the route's CreateRecorder (the record's history entry
//     and event, which take an id of the key's, so that they stand once
//     whoever writes them), then answers the record's id.
//   - a create that fails (a refusal, a store failure) gives the key back,
//     so a repeat runs the create again, as if the key had not been sent.
//
// Keys are kept for a day from their first claim: a TTL index where the
// store has one, and everywhere the KeySweeper, the service's own thread
// that removes expired keys in bounded batches. A key older than a day
// counts as never used.
//
// Without the header a create runs exactly as it always did.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/router.h"
#include "base/metrics.h"
#include "base/object_id.h"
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

// What a create route does once its record stands besides storing it (a
// bill's history entry and event), for the record stored under `record`:
// run by a repeat that found the record of a create whose owner never
// answered. The route's own create does it itself, taking the id in
// ApiSession::NewRecordId for what must stand once. A failure leaves the
// key unanswered, so that a later repeat tries again.
using CreateRecorder = std::function<Status(Context&, ApiSession&, const ObjectId& record)>;

// The create handler `create`, which stores one record in `collection` and
// answers its id, made idempotent. `create` must store its record under
// ApiSession::NewRecordId when that is set and the body names no "_id" of
// its own (a record whose id the client chose is unique by that id).
Handler IdempotentCreate(std::string_view collection, Handler create,
                         CreateRecorder recorder = nullptr);

// Removes, in one delete, the keys (claims and answers) created before
// `now` less kKeyLifetime up to the creation time of the `batch` oldest
// the store finds first (never more than 32,000 at once); the number
// removed.
Result<int64_t> SweepIdempotencyKeys(const repo::RepoSession& s, Time now, int64_t batch);

// The upkeep of the key collection, on a thread of its own from
// construction to Stop: first an index on the keys' creation time (the TTL
// index where the store takes it, a plain one where it refuses it), then
// at once and every `every` a sweep of the expired keys, `batch` at a
// time with `pause` between batches, so that a large backlog never holds
// the store for long. A failed sweep is logged and counted, and the next
// one starts over, no larger.
class KeySweeper {
 public:
  struct Options {
    std::chrono::milliseconds every = std::chrono::minutes(10);
    // Below the store's bound on one statement (32,766 ids on SQLite);
    // large, since FerretDB reads the whole collection for each batch.
    int64_t batch = 30'000;
    std::chrono::milliseconds pause = std::chrono::milliseconds(200);
  };

  KeySweeper(repo::RepoSession store, Options options);
  ~KeySweeper();  // Stop
  KeySweeper(const KeySweeper&) = delete;
  KeySweeper& operator=(const KeySweeper&) = delete;

  // Ends the thread once its current store call has returned; idempotent.
  void Stop();

  // Its figures, for /metrics.
  void WriteMetrics(metrics::Exposition& out) const;
  uint64_t sweeps() const { return sweeps_.value(); }
  uint64_t failures() const { return failures_.value(); }
  uint64_t swept() const { return swept_.value(); }

 private:
  void Run();
  void SweepOnce();
  // Waits `d` or until Stop; false once stopping.
  bool Wait(std::chrono::milliseconds d);

  repo::RepoSession store_;
  Options options_;
  bool indexed_ = false;  // the thread's own
  metrics::Counter sweeps_;
  metrics::Counter failures_;
  metrics::Counter swept_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolva::api
