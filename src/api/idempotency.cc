#include "api/idempotency.h"

#include <bson/bson.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "codec/record.h"
#include "db/model/idempotency.h"
#include "db/repo/claims.h"
#include "db/repo/doc.h"
#include "db/repo/ids.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::api {
namespace {

using Key = model::IdempotencyKey;
using namespace std::chrono_literals;

constexpr std::string_view kKeys = Key::kCollection.name;
// How often a repeat looks again at a key whose create is running.
constexpr std::chrono::milliseconds kPoll{25};
// How long a repeat waits in all before it gives up: the lease, a takeover
// and a slow store.
constexpr std::chrono::seconds kWaitAtMost = 3 * kClaimLease;
// The answer to a repeat that waited that long and found the key still
// being worked on by others (errorNo 409).
constexpr std::string_view kKeyBusy = "Idempotency-Key的请求仍在处理中";

int64_t Millis(std::chrono::milliseconds d) { return d.count(); }

bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > kIdempotencyKeyMax) return false;
  for (char ch : key) {
    if (ch < 0x21 || ch > 0x7E) return false;
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// What the request asks, as a digest: the route, the caller and the body.
// Two requests under one key are the same request only when all three are.
// The caller is the user the token names ("parent", the user's record id,
// as bills name their makers), not the token's own "id".
std::string RequestDigest(Context& c, const ApiSession& s) {
  std::string asked(c.Method());
  asked += ' ';
  asked += c.Path();
  asked += '\0';
  if (s.User) asked += s.User->Parent;
  asked += '\0';
  asked += c.Body();
  return Hex(HmacSha256("tolva idempotency request", asked));
}

ObjectId NewRecordId() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  return repo::FromOid(oid);
}

Result<std::optional<Key>> FindKey(const repo::RepoSession& store, const std::string& key) {
  auto doc = repo::RepoFindClaim(store, kKeys, repo::Doc("_id", key));
  if (!doc.ok()) return doc.error();
  if (!*doc) return std::optional<Key>();
  Key found;
  Status read = codec::FromBson((*doc)->get(), found);
  if (!read.ok()) return read.error();
  return std::optional<Key>(std::move(found));
}

bool Expired(const Key& key, Time now) {
  return now.millis() - key.CreateTime.millis() >= Millis(kKeyLifetime);
}

// One create route made idempotent.
class IdempotentRoute {
 public:
  IdempotentRoute(std::string_view collection, Handler create, CreateRecorder recorder)
      : collection_(collection), create_(std::move(create)), recorder_(std::move(recorder)) {}

  Reply operator()(Context& c, ApiSession& s) {
    if (!c.HasHeader(kIdempotencyHeader)) return create_(c, s);
    const std::string key(c.Header(kIdempotencyHeader));
    if (!ValidKey(key)) return HTTPError{kKeyInvalidCode, std::string(kKeyInvalid)};
    const repo::RepoSession store = s.CreateRepoCtx();
    const std::string request = RequestDigest(c, s);
    const auto give_up = std::chrono::steady_clock::now() + kWaitAtMost;
    while (std::chrono::steady_clock::now() < give_up) {
      const Time now = Time::Now();
      Key mine{.Id = key,
               .Request = request,
               .RecordId = NewRecordId(),
               .State = std::string(model::kKeyPending),
               .Answer = {},
               .CreateTime = now,
               .ClaimTime = now};
      auto claimed = repo::RepoInsertUnique(store, kKeys, codec::ToBson(mine));
      if (!claimed.ok()) return claimed.error();
      if (*claimed) return CreateOnce(c, s, store, mine, false);

      auto held = FindKey(store, key);
      if (!held.ok()) return held.error();
      if (!*held) continue;  // given back since: claim it again
      const Key& k = **held;
      if (Expired(k, now)) {
        // Another request may drop it at the same time; either way the
        // next insert decides who owns the key.
        Status dropped = DropExpired(store, k);
        if (!dropped.ok()) return dropped.error();
        continue;
      }
      if (k.Request != request) return HTTPError{kKeyReusedCode, std::string(kKeyReused)};
      if (k.State == model::kKeyDone) return Reply::Json(k.Answer);
      auto answer = FindKey(store, model::AnswerIdOf(key));
      if (!answer.ok()) return answer.error();
      if (*answer && (*answer)->RecordId == k.RecordId) return Reply::Json((*answer)->Answer);
      if (now.millis() - k.ClaimTime.millis() >= Millis(kClaimLease)) {
        auto taken = TakeOver(store, k, now);
        if (!taken.ok()) return taken.error();
        if (*taken) return CreateOnce(c, s, store, **taken, true);
        continue;
      }
      std::this_thread::sleep_for(kPoll);
    }
    return HTTPError{kKeyReusedCode, std::string(kKeyBusy)};
  }

 private:
  // The key moved to this request, when no other repeat took it first.
  static Result<std::optional<Key>> TakeOver(const repo::RepoSession& store, const Key& held,
                                             Time now) {
    auto moved = repo::RepoUpdateClaim(
        store, kKeys,
        repo::Doc("_id", held.Id).Add("state", model::kKeyPending).Add("claimTime", held.ClaimTime),
        repo::Doc("claimTime", now));
    if (!moved.ok()) return moved.error();
    if (moved->MatchedCount != 1) return std::optional<Key>();
    Key taken = held;
    taken.ClaimTime = now;
    return std::optional<Key>(std::move(taken));
  }

  // An expired key and its answer, unless another request claimed the key
  // again since.
  static Status DropExpired(const repo::RepoSession& store, const Key& held) {
    auto claim = repo::RepoDeleteClaims(
        store, kKeys, repo::Doc("_id", held.Id).Add("createTime", held.CreateTime));
    if (!claim.ok()) return claim.error();
    auto answer = repo::RepoDeleteClaims(
        store, kKeys, repo::Doc("_id", model::AnswerIdOf(held.Id)).Add("recordId", held.RecordId));
    if (!answer.ok()) return answer.error();
    return {};
  }

  // Runs the create under the key's record id and makes its answer the
  // key's (Finish). A create taken over first looks whether the earlier
  // owner stored the record already; a failing one looks whether another
  // attempt did. Either finishes the create of a record it did not see
  // recorded.
  Reply CreateOnce(Context& c, ApiSession& s, const repo::RepoSession& store, const Key& key,
                   bool taken_over) {
    s.NewRecordId = key.RecordId;
    if (taken_over) {
      auto stored = RecordStored(store, key.RecordId);
      if (!stored.ok()) return stored.error();
      if (*stored) return FinishStored(c, s, store, key);
    }
    Reply reply = create_(c, s);
    if (reply.is_value()) return Finish(store, key, std::move(reply));
    if (!reply.is_failure()) return reply;
    auto stored = RecordStored(store, key.RecordId);
    if (stored.ok() && *stored) return FinishStored(c, s, store, key);
    // Nothing was stored: the key is given back, so that a repeat runs the
    // create again rather than replaying a failure that may not last.
    // When the store cannot tell, the key stays until its lease ends.
    if (stored.ok()) {
      auto given = repo::RepoDeleteClaims(store, kKeys,
                                          repo::Doc("_id", key.Id)
                                              .Add("state", model::kKeyPending)
                                              .Add("claimTime", key.ClaimTime));
      if (!given.ok()) log::Info("idempotency key not given back", given.error().message());
    }
    return reply;
  }

  Result<bool> RecordStored(const repo::RepoSession& store, const ObjectId& id) const {
    auto doc = repo::RepoFindClaim(store, collection_, repo::Doc("_id", id));
    if (!doc.ok()) return doc.error();
    return doc->has_value();
  }

  // The record under the key's id stands, but no attempt that recorded it
  // answered: the route records it (once, by the key's id), then the key
  // answers it.
  Reply FinishStored(Context& c, ApiSession& s, const repo::RepoSession& store, const Key& key) {
    if (recorder_) {
      Status recorded = recorder_(c, s, key.RecordId);
      if (!recorded.ok()) return recorded.error();
    }
    return Finish(store, key, Reply::Text(key.RecordId.Hex()));
  }

  // Makes `reply` the key's answer: its answer document, inserted (an
  // insert costs FerretDB far less than an update of the claim). One that
  // stands already holds the same answer, written by another attempt.
  // Should the insert fail, a repeat takes the key over once its lease
  // ends and finishes the create again.
  static Reply Finish(const repo::RepoSession& store, const Key& key, Reply reply) {
    Key answer = key;
    answer.Id = model::AnswerIdOf(key.Id);
    answer.State = std::string(model::kKeyDone);
    answer.Answer = reply.json();
    auto done = repo::RepoInsertUnique(store, kKeys, codec::ToBson(answer));
    if (!done.ok()) log::Info("idempotency answer not recorded", done.error().message());
    return reply;
  }

  std::string collection_;
  Handler create_;
  CreateRecorder recorder_;
};

}  // namespace

Handler IdempotentCreate(std::string_view collection, Handler create, CreateRecorder recorder) {
  auto route =
      std::make_shared<IdempotentRoute>(collection, std::move(create), std::move(recorder));
  return [route](Context& c, ApiSession& s) { return (*route)(c, s); };
}

// One delete removes the expired keys up to a creation time, chosen from
// the oldest keys the store finds first (in insertion order, on FerretDB
// at the front of its scan) and checked by a count, so that it never
// names more than kDeleteAtMost keys: FerretDB reads the whole collection
// in its own layer for any filter (an equal "_id" included, on SQLite), so
// one pass per batch beats one per key, and it deletes what matched in one
// statement of one id each, which SQLite refuses above 32,766. Keys
// claimed from now on are younger than any bound, so the count only
// shrinks before the delete.
Result<int64_t> SweepIdempotencyKeys(const repo::RepoSession& s, Time now, int64_t batch) {
  constexpr int64_t kDeleteAtMost = 32'000;
  batch = std::min(batch, kDeleteAtMost);
  const Time oldest = Time::FromMillis(now.millis() - Millis(kKeyLifetime));
  auto found = repo::RepoFindClaimTimes(s, kKeys, repo::Doc("createTime", repo::Lt(oldest)),
                                        "createTime", batch);
  if (!found.ok()) return found.error();
  std::vector<Time>& times = *found;
  if (times.empty()) return int64_t{0};
  // Fewer than asked for are all there are: they go without a count.
  if (static_cast<int64_t>(times.size()) < batch) {
    return repo::RepoDeleteClaims(s, kKeys, repo::Doc("createTime", repo::Lt(oldest)));
  }
  std::sort(times.begin(), times.end());
  // The bound moves down through the found times until the count fits.
  for (size_t upto = times.size(); upto > 0;) {
    const repo::Doc filter("createTime", repo::Doc("$lte", times[upto - 1]).Add("$lt", oldest));
    auto count = repo::RepoCountClaims(s, kKeys, filter);
    if (!count.ok()) return count.error();
    if (*count <= kDeleteAtMost) return repo::RepoDeleteClaims(s, kKeys, filter);
    upto = std::min(upto / 2,
                    static_cast<size_t>(static_cast<int64_t>(upto) * kDeleteAtMost / *count / 2));
  }
  return Error("idempotency keys: more than " + std::to_string(kDeleteAtMost) +
               " keys share the oldest creation time");
}

KeySweeper::KeySweeper(repo::RepoSession store, Options options)
    : store_(std::move(store)), options_(options), thread_([this] { Run(); }) {}

KeySweeper::~KeySweeper() { Stop(); }

void KeySweeper::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool KeySweeper::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void KeySweeper::Run() {
  do {
    SweepOnce();
  } while (Wait(options_.every));
}

// The TTL index is asked for first (a store that takes it removes expired
// keys itself, and the index serves the sweep as well); a store that
// refuses it gets a plain index on the same key instead.
void KeySweeper::SweepOnce() {
  if (!indexed_) {
    const std::string key = "createTime";
    Status ttl =
        repo::RepoEnsureExpiry(store_, kKeys, key, std::chrono::seconds(kKeyLifetime).count());
    Status plain = ttl.ok() ? ttl : repo::RepoEnsureIndex(store_, kKeys, key);
    indexed_ = plain.ok();
    if (!indexed_) {
      log::Error("idempotency keys: no index on createTime, the sweep reads them all: " +
                 plain.error().message());
    }
  }
  sweeps_.Add();
  const Time now = Time::Now();
  for (;;) {
    auto removed = SweepIdempotencyKeys(store_, now, options_.batch);
    if (!removed.ok()) {
      failures_.Add();
      log::Error("idempotency key sweep failed (tried again at the next): " +
                 removed.error().message());
      return;
    }
    swept_.Add(static_cast<uint64_t>(*removed));
    if (*removed < options_.batch) return;
    if (!Wait(options_.pause)) return;
  }
}

void KeySweeper::WriteMetrics(metrics::Exposition& out) const {
  out.Family("tolva_idempotency_key_sweeps_total", "counter",
             "Sweeps of the expired idempotency keys begun.");
  out.Sample("tolva_idempotency_key_sweeps_total", {}, sweeps_.value());
  out.Family("tolva_idempotency_key_sweep_failures_total", "counter",
             "Sweeps of the expired idempotency keys that failed.");
  out.Sample("tolva_idempotency_key_sweep_failures_total", {}, failures_.value());
  out.Family("tolva_idempotency_keys_swept_total", "counter",
             "Expired idempotency keys removed by the sweep.");
  out.Sample("tolva_idempotency_keys_swept_total", {}, swept_.value());
}

}  // namespace tolva::api
