#include "api/idempotency.h"

#include <bson/bson.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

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
// How often one route looks for expired keys (and makes sure of the TTL
// index).
constexpr std::chrono::minutes kSweepEvery{10};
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
std::string RequestDigest(Context& c, const ApiSession& s) {
  std::string asked(c.Method());
  asked += ' ';
  asked += c.Path();
  asked += '\0';
  if (s.User) asked += s.User->ID;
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

// One create route made idempotent, with its upkeep of the key collection.
class IdempotentRoute {
 public:
  IdempotentRoute(std::string_view collection, Handler create)
      : collection_(collection), create_(std::move(create)) {}

  Reply operator()(Context& c, ApiSession& s) {
    if (!c.HasHeader(kIdempotencyHeader)) return create_(c, s);
    const std::string key(c.Header(kIdempotencyHeader));
    if (!ValidKey(key)) return HTTPError{kKeyInvalidCode, std::string(kKeyInvalid)};
    const repo::RepoSession store = s.CreateRepoCtx();
    Upkeep(store);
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
        auto dropped = repo::RepoDeleteClaims(
            store, kKeys, repo::Doc("_id", key).Add("createTime", k.CreateTime));
        if (!dropped.ok()) return dropped.error();
        continue;
      }
      if (k.Request != request) return HTTPError{kKeyReusedCode, std::string(kKeyReused)};
      if (k.State == model::kKeyDone) return Reply::Json(k.Answer);
      // The record stored under the key's id is the create's answer.
      auto stored = RecordStored(store, k.RecordId);
      if (!stored.ok()) return stored.error();
      if (*stored) return Reply::Text(k.RecordId.Hex());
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

  // Runs the create under the key's record id and makes its answer the
  // key's (Finish). A
  // create taken over first looks whether the earlier owner stored the
  // record already; a failing one looks whether another attempt did.
  Reply CreateOnce(Context& c, ApiSession& s, const repo::RepoSession& store, const Key& key,
                   bool taken_over) {
    s.NewRecordId = key.RecordId;
    if (taken_over) {
      auto stored = RecordStored(store, key.RecordId);
      if (!stored.ok()) return stored.error();
      if (*stored) return Finish(store, key, Reply::Text(key.RecordId.Hex()));
    }
    Reply reply = create_(c, s);
    if (reply.is_value()) return Finish(store, key, std::move(reply));
    if (!reply.is_failure()) return reply;
    auto stored = RecordStored(store, key.RecordId);
    if (stored.ok() && *stored) return Finish(store, key, Reply::Text(key.RecordId.Hex()));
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

  // Makes `reply` the key's answer. The answer of a create that stored its
  // record under the key's id is that id, which a repeat finds by the
  // record itself, so nothing is written for it (an update costs FerretDB
  // far more than the insert of the claim). Any other answer (a body that
  // named its own id) is recorded; should that fail, a repeat takes the key
  // over once its lease ends and the create answers again.
  static Reply Finish(const repo::RepoSession& store, const Key& key, Reply reply) {
    if (reply.json() == JsonText(key.RecordId.Hex())) return reply;
    auto done =
        repo::RepoUpdateClaim(store, kKeys, repo::Doc("_id", key.Id),
                              repo::Doc("state", model::kKeyDone).Add("answer", reply.json()));
    if (!done.ok()) log::Info("idempotency answer not recorded", done.error().message());
    return reply;
  }

  // On the route's first key, the TTL index asked for (once: a store that
  // refuses it refuses it every time); every kSweepEvery after that, on
  // the first request that comes, the expired keys removed.
  void Upkeep(const repo::RepoSession& store) {
    const int64_t now = Time::Now().millis();
    int64_t last = last_upkeep_.load();
    if (last != 0 && now - last < Millis(kSweepEvery)) return;
    if (!last_upkeep_.compare_exchange_strong(last, now)) return;
    if (last == 0) {
      Status index = repo::RepoEnsureExpiry(store, kKeys, "createTime",
                                            std::chrono::seconds(kKeyLifetime).count());
      if (!index.ok()) {
        log::Info("idempotency keys expire by the sweep alone", index.error().message());
      }
    }
    auto swept = SweepIdempotencyKeys(store, Time::Now());
    if (!swept.ok()) log::Info("idempotency key sweep failed", swept.error().message());
  }

  std::string collection_;
  Handler create_;
  std::atomic<int64_t> last_upkeep_{0};
};

}  // namespace

Handler IdempotentCreate(std::string_view collection, Handler create) {
  auto route = std::make_shared<IdempotentRoute>(collection, std::move(create));
  return [route](Context& c, ApiSession& s) { return (*route)(c, s); };
}

Result<int64_t> SweepIdempotencyKeys(const repo::RepoSession& s, Time now) {
  const Time oldest = Time::FromMillis(now.millis() - Millis(kKeyLifetime));
  return repo::RepoDeleteClaims(s, kKeys, repo::Doc("createTime", repo::Lt(oldest)));
}

}  // namespace tolva::api
