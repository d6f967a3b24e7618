#include "bills/sign_off.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/time.h"
#include "bills/claim.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/repo/filter.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::bills {

namespace {

// Each round either ends or finds a sign-off of another process that
// landed meanwhile, so this bounds how many may land while one waits
// before it is asked to try again.
constexpr int kMaxRounds = 200;

std::string SignOffId(std::string_view collectName, const ObjectId& bill, size_t seq) {
  return std::string(collectName) + "/" + bill.Hex() + "/" + std::to_string(seq);
}

// The sign-off fields of the bill as stored, and what identifies it;
// nothing when there is no such bill.
struct BillAsRead {
  model::BillHeader header{};
  BillIdentity identity{};
};
Result<std::optional<BillAsRead>> ReadSignState(const repo::RepoSession& s,
                                                std::string_view collectName,
                                                const ObjectId& bill) {
  std::vector<std::string> keys = {"reviewed", "signUsers", "createTime", "updateTime"};
  for (std::string& key : IdentityKeys()) keys.push_back(std::move(key));
  auto found = repo::RepoSeachDocMap(s, {.CollectName = std::string(collectName),
                                         .Query = repo::Doc("_id", bill),
                                         .Project = std::move(keys)});
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<BillAsRead>();
  BillAsRead state{.identity = IdentityIn(**found)};
  Status read = codec::FromBson((*found)->get(), state.header);
  if (!read) return read.error();
  return std::optional<BillAsRead>(std::move(state));
}

// Reads the bill's order of sign-offs on from the ones `order` holds. The
// places are taken one after another and a taken place never changes, so
// the first free place ends the order.
Status ReadOnSignOffs(const repo::RepoSession& s, std::string_view collectName,
                      const ObjectId& bill, std::vector<model::BillSignOff>& order) {
  for (;;) {
    std::vector<model::BillSignOff> found;
    Status st = repo::RepoDocsSearch(
        s, {.Query = repo::Doc("_id", SignOffId(collectName, bill, order.size() + 1))}, found);
    if (!st) return st;
    if (found.empty()) return {};
    order.push_back(std::move(found.front()));
  }
}

// Whether the entry was made for the bill whose life began at `life` (its
// "createTime"). An entry that names no life was written before entries
// did: it belongs to the bill it read, which was made before the list it
// extends was read, and before it was written.
bool OfLife(const model::BillSignOff& entry, Time life) {
  if (!entry.Life.IsZero()) return entry.Life == life;
  return entry.BasedOn >= life || entry.UpdateTime >= life;
}

// The newest entry of the order made for the bill of that life; nothing
// when the bill has none (a new bill, or one made again under an old id).
const model::BillSignOff* NewestOfLife(const std::vector<model::BillSignOff>& order, Time life) {
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (OfLife(*it, life)) return &*it;
  }
  return nullptr;
}

bool IsClearing(const model::BillSignOff& entry) { return entry.Cleared.value_or(false); }

// The signer state a new entry builds on.
struct Signers {
  bool reviewed = false;
  std::vector<ObjectId> list;
  Time readAt;  // the bill's "updateTime" of that state
};

// The newest entry of the bill's life holds the bill's signer state; only
// a bill no entry of its life has reached yet shows its own.
Signers Current(const model::BillHeader& bill, const std::vector<model::BillSignOff>& order) {
  if (const model::BillSignOff* newest = NewestOfLife(order, bill.CreateTime)) {
    if (IsClearing(*newest)) return {false, {}, bill.UpdateTime};
    return {true, newest->SignUsers.value_or(std::vector<ObjectId>{}), bill.UpdateTime};
  }
  return {bill.Reviewed == model::kBillReviewed, bill.SignUsers.value_or(std::vector<ObjectId>{}),
          bill.UpdateTime};
}

// The signer state an entry leaves on the bill, without a time: "reviewed"
// 1 and its list, or "reviewed" -1 after a clearing (whose bill holds no
// "signUsers").
repo::Map SignState(const model::BillSignOff& entry) {
  model::BillHeader fields;
  if (IsClearing(entry)) {
    fields.Reviewed = model::kBillNotReviewed;
  } else {
    fields.Reviewed = model::kBillReviewed;
    fields.SignUsers = entry.SignUsers;
  }
  return codec::ToBson(fields);
}

// The keys of a document, in order.
std::vector<std::string> KeysOf(const repo::Map& doc) {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc.get())) return keys;
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it), bson_iter_key_len(&it));
  return keys;
}

// The entries of `doc` under `keys`, in the document's order.
repo::Map Only(const repo::Map& doc, const std::vector<std::string>& keys) {
  repo::Map out;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc.get())) return out;
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    bson_append_iter(out.get(), key.data(), static_cast<int>(key.size()), &it);
  }
  return out;
}

// The rounds of settling a bill: each round that writes found it changed
// by another writer since the last, so this bounds how long one writer
// goes on repairing behind others.
constexpr int kSettleRounds = 16;

// How long an update waits before it reads the bill the last time. A
// write of another process that read the bill before this update's own
// write may still land, putting back what it read: on FerretDB the read
// and the write of one update are apart by as long as the update waits for
// the store's write lock. Such a write leaves no trace before it lands, so
// every update takes this last look.
constexpr auto kQuietPause = std::chrono::milliseconds(50);

// What a write to a bill leaves to settle: the members it set and their
// values just before it (none for a sign-off, which has only the signer
// state to settle).
struct Written {
  repo::Map members{};
  repo::Map before{};
};

// Writes `set` onto the bill and, with `unlist`, removes its "signUsers"
// (which an update's "$set" cannot: it leaves empty members out).
Status WriteSignerState(const repo::RepoSession& s, std::string_view collectName,
                        const ObjectId& bill, const repo::Map& set, bool unlist) {
  if (!unlist) {
    auto written = repo::RepoUpdateSetDoc(s, collectName, bill.Hex(), set);
    if (!written.ok()) return written.error();
    return {};
  }
  repo::Doc update;
  if (!set.empty()) update.Add("$set", set);
  update.Add("$unset", repo::Doc("signUsers", ""));
  auto written = repo::RepoFindAndModify(s, {.CollectName = std::string(collectName),
                                             .Query = repo::Doc("_id", bill),
                                             .Update = std::move(update)});
  if (!written.ok()) return written.error();
  return {};
}

// What a bill still needs of a write: the members to write again, and
// whether a signer list put back over a clearing is to go.
struct PutBackNeed {
  repo::Map missing{};
  bool unlist = false;
  bool empty() const { return missing.empty() && !unlist; }
};

// What the bill still needs of a write, reading the order on from the
// sign-offs `order` holds: the signer state of the newest sign-off of the
// bill's life where the bill shows another, and each member of the write
// that shows the value it had before the write (a write that read the bill
// earlier put it back); one that shows a third value was written by
// another update since, which stands (the later write wins). Nothing for a
// bill that is gone.
Result<PutBackNeed> ToPutBack(const repo::RepoSession& s, std::string_view collectName,
                              const ObjectId& bill, std::vector<model::BillSignOff>& order,
                              const Written& write) {
  Status read = ReadOnSignOffs(s, collectName, bill, order);
  if (!read) return read.error();
  std::vector<std::string> keys = KeysOf(write.members);
  for (const char* key : {"reviewed", "signUsers", "createTime"}) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
  }
  auto found = repo::RepoSeachDocMap(s, {.CollectName = std::string(collectName),
                                         .Query = repo::Doc("_id", bill),
                                         .Project = std::move(keys)});
  if (!found.ok()) return found.error();
  if (!*found) return PutBackNeed{};
  const repo::Map& stored = **found;

  const model::BillSignOff* newest =
      NewestOfLife(order, TimeIn(stored, "createTime").value_or(Time()));
  const repo::Map signers = newest ? SignState(*newest) : repo::Map();
  PutBackNeed need;
  // A list put back over a clearing.
  need.unlist = newest && IsClearing(*newest) && bson_has_field(stored.get(), "signUsers");
  need.missing = repo::Unheld(signers, stored);
  bson_iter_t it;
  if (bson_iter_init(&it, write.members.get())) {
    while (bson_iter_next(&it)) {
      const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
      if (repo::SameAt(write.members, stored, key)) continue;
      if (repo::SameAt(write.before, stored, key)) {
        bson_append_iter(need.missing.get(), key.data(), static_cast<int>(key.size()), &it);
      }
    }
  }
  return need;
}

// One round of settling: what the bill still needs of the write, written
// onto it. Whether there was any.
Result<bool> PutBack(const repo::RepoSession& s, std::string_view collectName, const ObjectId& bill,
                     std::vector<model::BillSignOff>& order, const Written& write) {
  auto need = ToPutBack(s, collectName, bill, order, write);
  if (!need.ok()) return need.error();
  if (need->empty()) return false;
  Status rewritten = WriteSignerState(s, collectName, bill, need->missing, need->unlist);
  if (!rewritten) return rewritten.error();
  return true;
}

void LogStillChanging(std::string_view collectName, const ObjectId& bill) {
  log::Info("bill " + bill.Hex() + " of " + std::string(collectName) + " still changing after " +
            std::to_string(kSettleRounds) + " rounds of settling");
}

// Settles the bill after a write, inside the bill's turn, until it holds
// what it needs of the write.
Status Settle(const repo::RepoSession& s, std::string_view collectName, const ObjectId& bill,
              std::vector<model::BillSignOff>& order, const Written& write) {
  for (int round = 0; round < kSettleRounds; ++round) {
    auto wrote = PutBack(s, collectName, bill, order, write);
    if (!wrote.ok()) return wrote.error();
    if (!*wrote) return {};
  }
  LogStillChanging(collectName, bill);
  return {};
}

// The members of `members` that no later write of this process has set,
// read inside `turn`.
repo::Map StillMine(const BillTurn& turn, const repo::Map& members) {
  repo::Map mine;
  bson_iter_t it;
  if (!bson_iter_init(&it, members.get())) return mine;
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (turn.StillMine(key)) {
      bson_append_iter(mine.get(), key.data(), static_cast<int>(key.size()), &it);
    }
  }
  return mine;
}

// Settles the bill after an update, out of the bill's turn `turn`: the
// update is done once the bill has held across a pause. Looking is a read,
// made out of the turn, so other writes of the bill go on while one
// update waits; what is to be written again is written inside it, of the
// members no later write of this process has set (those are the later
// write's to keep, and stay so).
Status SettleAfterUpdate(const repo::RepoSession& s, std::string_view collectName,
                         const ObjectId& bill, const Written& write, BillTurn& turn) {
  std::vector<model::BillSignOff> order;
  Written mine = write;
  bool paused = false;
  for (int round = 0; round < kSettleRounds; ++round) {
    auto missing = ToPutBack(s, collectName, bill, order, mine);
    if (!missing.ok()) return missing.error();
    bool wrote = false;
    if (!missing->empty()) {
      turn.Take();
      mine.members = StillMine(turn, mine.members);
      auto put = PutBack(s, collectName, bill, order, mine);
      turn.Leave();
      if (!put.ok()) return put.error();
      wrote = *put;
    }
    if (wrote) {
      paused = false;
      continue;
    }
    if (paused) return {};
    std::this_thread::sleep_for(kQuietPause);
    paused = true;
  }
  LogStillChanging(collectName, bill);
  return {};
}

// One try of the caller's sign-off: how it ended, or nothing when another
// entry took the place it claimed (try again, reading on from `order`).
std::optional<Result<SignOffResult>> TrySignOff(const repo::RepoSession& store,
                                                std::string_view collectName, const ObjectId& bill,
                                                const ObjectId& caller,
                                                std::vector<model::BillSignOff>& order) {
  using Outcome = SignOffResult::Outcome;
  Status read = ReadOnSignOffs(store, collectName, bill, order);
  if (!read) return read.error();
  auto stored = ReadSignState(store, collectName, bill);
  if (!stored.ok()) return stored.error();
  // No such bill: nothing to sign, nothing written.
  if (!*stored) return SignOffResult{};

  const model::BillHeader& header = (*stored)->header;
  Signers current = Current(header, order);
  std::vector<ObjectId> next;
  if (current.reviewed && !current.list.empty()) {
    // A refusal writes nothing; a bill that does not show the caller's
    // sign-off yet is put right by its next writer.
    if (std::find(current.list.begin(), current.list.end(), caller) != current.list.end()) {
      return SignOffResult{.outcome = Outcome::kAlreadySigned};
    }
    next = std::move(current.list);
  }
  next.push_back(caller);

  const size_t seq = order.size() + 1;
  model::BillSignOff off{.Id = SignOffId(collectName, bill, seq),
                         .BillCollection = std::string(collectName),
                         .BillId = bill,
                         .Seq = static_cast<int64_t>(seq),
                         .UserId = caller,
                         .SignUsers = std::move(next),
                         .UpdateTime = Time::Now(),
                         .BasedOn = current.readAt,
                         .Life = header.CreateTime};
  auto claimed =
      repo::RepoInsertUnique(store, model::BillSignOff::kCollection.name, codec::ToBson(off));
  if (!claimed.ok()) return claimed.error();
  if (!*claimed) return std::nullopt;
  order.push_back(off);
  // Exactly the three sign-off fields.
  auto written =
      repo::RepoUpdateSetDoc(store, collectName, bill.Hex(),
                             repo::Merge(SignState(off), repo::Doc("updateTime", off.UpdateTime)));
  Status settled = Settle(store, collectName, bill, order, {});
  if (!settled) log::Error(settled.error());
  if (!written.ok()) return written.error();
  return SignOffResult{.outcome = Outcome::kSigned,
                       .update = *written,
                       .at = off.UpdateTime,
                       .identity = (*stored)->identity};
}

// One try of clearing the bill's sign-off, as TrySignOff.
std::optional<Result<ClearResult>> TryClear(const repo::RepoSession& store,
                                            std::string_view collectName, const ObjectId& bill,
                                            const ObjectId& by, Time at,
                                            std::vector<model::BillSignOff>& order) {
  Status read = ReadOnSignOffs(store, collectName, bill, order);
  if (!read) return read.error();
  auto stored = ReadSignState(store, collectName, bill);
  if (!stored.ok()) return stored.error();
  if (!*stored) return ClearResult{};
  const model::BillHeader& header = (*stored)->header;
  Signers current = Current(header, order);
  // A list a bill not yet signed off carries (from its create) is no
  // sign-off: the first sign-off replaces it.
  if (!current.reviewed) return ClearResult{};

  const size_t seq = order.size() + 1;
  model::BillSignOff off{.Id = SignOffId(collectName, bill, seq),
                         .BillCollection = std::string(collectName),
                         .BillId = bill,
                         .Seq = static_cast<int64_t>(seq),
                         .UserId = by,
                         .UpdateTime = at,
                         .BasedOn = current.readAt,
                         .Life = header.CreateTime,
                         .Cleared = true};
  auto claimed =
      repo::RepoInsertUnique(store, model::BillSignOff::kCollection.name, codec::ToBson(off));
  if (!claimed.ok()) return claimed.error();
  if (!*claimed) return std::nullopt;
  order.push_back(off);
  Status written =
      WriteSignerState(store, collectName, bill,
                       repo::Merge(SignState(off), repo::Doc("updateTime", off.UpdateTime)), true);
  Status settled = Settle(store, collectName, bill, order, {});
  if (!settled) log::Error(settled.error());
  if (!written) return written.error();

  model::BillHeader before;
  before.Reviewed = model::kBillReviewed;
  before.SignUsers = std::move(current.list);
  ClearResult cleared{.outcome = ClearResult::Outcome::kCleared,
                      .at = off.UpdateTime,
                      .identity = (*stored)->identity};
  cleared.changes = {.Members = {"reviewed", "signUsers"},
                     .Before = codec::ToBson(before),
                     .After = SignState(off)};
  return cleared;
}

// Runs `attempt` (TrySignOff, TryClear) until it ends: the tries of this
// process take turns per bill; one whose claim another process took waits
// a little and reads on. `busy` once too many have landed meanwhile.
template <class R, class Attempt>
Result<R> InTurns(std::string_view collectName, const ObjectId& bill, R busy, Attempt&& attempt) {
  const std::string turn_key = SignOffId(collectName, bill, 0);
  std::vector<model::BillSignOff> order;
  int lost = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::optional<Result<R>> answer;
    {
      std::lock_guard turn(ClaimTurn(turn_key));
      answer = attempt(order);
    }
    if (answer) return std::move(*answer);
    PauseAfterLostClaim(++lost);
  }
  return busy;
}

// The members a signer signs: the order, and the figures of its delivery
// (which count once they hold a value).
std::string_view ItemsKeyOf(std::string_view collectName) {
  if (collectName == model::ProduceBill::kCollection.name) return "produces";
  if (collectName == model::ProductBill::kCollection.name) return "products";
  return "papers";
}
constexpr std::string_view kDeliveryFigures[] = {"realAmount", "confirmCount"};

}  // namespace

Result<repo::UpdateResult> WriteAndSettleBill(const repo::RepoSession& s,
                                              std::string_view collectName, const ObjectId& bill,
                                              const repo::Map& value, const RecordUpdate& record,
                                              const BeforeUpdate& before) {
  BillTurn turn(collectName, bill);
  // Stamped inside the turn, so that the bill's writes are stamped in the
  // order they are made. Every writer of the bill stamps its own time:
  // only the members are the update's to keep.
  const Time at = Time::Now();
  if (before) {
    if (Status ready = before(at, turn); !ready) return ready.error();
  }
  Written write{.members = repo::Without(value, {"updateTime"})};
  std::vector<std::string> keys = KeysOf(write.members);
  // The identity comes with the same read.
  if (record) {
    for (std::string& key : IdentityKeys()) keys.push_back(std::move(key));
  }
  // One store call inside the turn: the write, answered with the bill as
  // it was just before it.
  auto replaced = repo::RepoFindAndModify(
      s, {.CollectName = std::string(collectName),
          .Query = repo::Doc("_id", bill),
          .Update = repo::Doc("$set", repo::Merge(value, repo::Doc("updateTime", at)))});
  if (!replaced.ok()) return replaced.error();
  repo::UpdateResult updated;
  if (*replaced) {
    write.before = Only(**replaced, keys);
    updated.MatchedCount = 1;
    updated.ModifiedCount = 1;  // its "updateTime" at least
  }
  for (const std::string& key : KeysOf(write.members)) turn.Wrote(key);
  if (record && updated.MatchedCount > 0) {
    record({.result = updated,
            .at = at,
            .members = write.members,
            .before = write.before,
            // What the update wrote of it over what it was.
            .identity = IdentityIn(repo::Merge(write.before, write.members))},
           turn);
  }
  turn.Leave();
  Status settled = SettleAfterUpdate(s, collectName, bill, write, turn);
  if (!settled) return settled.error();
  return updated;
}

Result<SignOffResult> SignOff(const repo::RepoSession& s, std::string_view collectName,
                              const ObjectId& bill, const ObjectId& caller) {
  return InTurns(collectName, bill, SignOffResult{.outcome = SignOffResult::Outcome::kBusy},
                 [&](std::vector<model::BillSignOff>& order) {
                   return TrySignOff(s, collectName, bill, caller, order);
                 });
}

Result<ClearResult> ClearSignOff(const repo::RepoSession& s, std::string_view collectName,
                                 const ObjectId& bill, const ObjectId& by, Time at) {
  return InTurns(collectName, bill, ClearResult{.outcome = ClearResult::Outcome::kBusy},
                 [&](std::vector<model::BillSignOff>& order) {
                   return TryClear(s, collectName, bill, by, at, order);
                 });
}

Result<std::optional<SignOffState>> CurrentSignOff(const repo::RepoSession& s,
                                                   std::string_view collectName,
                                                   const ObjectId& bill) {
  std::vector<model::BillSignOff> order;
  Status read = ReadOnSignOffs(s, collectName, bill, order);
  if (!read) return read.error();
  auto stored = ReadSignState(s, collectName, bill);
  if (!stored.ok()) return stored.error();
  if (!*stored) return std::optional<SignOffState>();
  Signers current = Current((*stored)->header, order);
  SignOffState state{.reviewed = current.reviewed};
  if (current.reviewed) state.signers = std::move(current.list);
  return std::optional<SignOffState>(std::move(state));
}

Result<bool> ChangesWhatSignersSaw(const repo::RepoSession& s, std::string_view collectName,
                                   const ObjectId& bill, const repo::Map& value) {
  std::vector<std::string> keys = {std::string(ItemsKeyOf(collectName)), "budgetAmount", "supplier",
                                   "supplierId"};
  const size_t order_keys = keys.size();
  for (std::string_view figure : kDeliveryFigures) keys.emplace_back(figure);
  auto found = repo::RepoSeachDocMap(
      s,
      {.CollectName = std::string(collectName), .Query = repo::Doc("_id", bill), .Project = keys});
  if (!found.ok()) return found.error();
  if (!*found) return false;
  const repo::Map& stored = **found;
  for (size_t i = 0; i < keys.size(); ++i) {
    const char* key = keys[i].c_str();
    if (!bson_has_field(value.get(), key) || repo::SameAt(value, stored, key)) continue;
    const bool entered_first = i >= order_keys && !bson_has_field(stored.get(), key);
    if (!entered_first) return true;
  }
  return false;
}

}  // namespace tolva::bills
