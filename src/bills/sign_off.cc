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
  std::vector<std::string> keys = {"reviewed", "signUsers", "updateTime"};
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

// The signer state a new sign-off builds on.
struct Signers {
  bool reviewed = false;
  std::vector<ObjectId> list;
  Time readAt;  // the bill's "updateTime" of that state
};

// The newest sign-off of the order holds the bill's list; only a bill no
// sign-off has reached yet shows its own.
Signers Current(const model::BillHeader& bill, const std::vector<model::BillSignOff>& order) {
  if (!order.empty()) {
    const model::BillSignOff& newest = order.back();
    return {true, newest.SignUsers.value_or(std::vector<ObjectId>{}), bill.UpdateTime};
  }
  return {bill.Reviewed == model::kBillReviewed, bill.SignUsers.value_or(std::vector<ObjectId>{}),
          bill.UpdateTime};
}

// The signer state the sign-off leaves on the bill, without a time: "reviewed"
// 1 and its list.
repo::Map SignState(const model::BillSignOff& off) {
  model::BillHeader fields;
  fields.Reviewed = model::kBillReviewed;
  fields.SignUsers = off.SignUsers;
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

// What the bill still needs of a write, reading the order on from the
// sign-offs `order` holds: the newest sign-off's signer state where the
// bill shows another, and each member of the write that shows the value
// it had before the write (a write that read the bill earlier put it
// back); one that shows a third value was written by another update
// since, which stands (the later write wins). Nothing for a bill that is
// gone.
Result<repo::Map> ToPutBack(const repo::RepoSession& s, std::string_view collectName,
                            const ObjectId& bill, std::vector<model::BillSignOff>& order,
                            const Written& write) {
  Status read = ReadOnSignOffs(s, collectName, bill, order);
  if (!read) return read.error();
  const repo::Map signers = order.empty() ? repo::Map() : SignState(order.back());
  std::vector<std::string> keys = KeysOf(repo::Merge(write.members, signers));
  if (keys.empty()) return repo::Map();
  auto found = repo::RepoSeachDocMap(s, {.CollectName = std::string(collectName),
                                         .Query = repo::Doc("_id", bill),
                                         .Project = std::move(keys)});
  if (!found.ok()) return found.error();
  if (!*found) return repo::Map();
  const repo::Map& stored = **found;

  repo::Map missing = repo::Unheld(signers, stored);
  bson_iter_t it;
  if (bson_iter_init(&it, write.members.get())) {
    while (bson_iter_next(&it)) {
      const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
      if (repo::SameAt(write.members, stored, key)) continue;
      if (repo::SameAt(write.before, stored, key)) {
        bson_append_iter(missing.get(), key.data(), static_cast<int>(key.size()), &it);
      }
    }
  }
  return missing;
}

// One round of settling: what the bill still needs of the write, written
// onto it. Whether there was any.
Result<bool> PutBack(const repo::RepoSession& s, std::string_view collectName, const ObjectId& bill,
                     std::vector<model::BillSignOff>& order, const Written& write) {
  auto missing = ToPutBack(s, collectName, bill, order, write);
  if (!missing.ok()) return missing.error();
  if (missing->empty()) return false;
  auto rewritten = repo::RepoUpdateSetDoc(s, collectName, bill.Hex(), *missing);
  if (!rewritten.ok()) return rewritten.error();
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
// sign-off took the place it claimed (try again, reading on from `order`).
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

  Signers current = Current((*stored)->header, order);
  std::vector<ObjectId> next;
  if (current.reviewed && !current.list.empty()) {
    if (std::find(current.list.begin(), current.list.end(), caller) != current.list.end()) {
      // The bill may not show that sign-off yet (its write failed, or is
      // still on its way): it does once this returns.
      Status settled = Settle(store, collectName, bill, order, {});
      if (!settled) log::Error(settled.error());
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
                         .BasedOn = current.readAt};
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

}  // namespace

Result<repo::UpdateResult> WriteAndSettleBill(const repo::RepoSession& s,
                                              std::string_view collectName, const ObjectId& bill,
                                              const repo::Map& value, const RecordUpdate& record) {
  BillTurn turn(collectName, bill);
  // Stamped inside the turn, so that the bill's writes are stamped in the
  // order they are made. Every writer of the bill stamps its own time:
  // only the members are the update's to keep.
  const Time at = Time::Now();
  Written write{.members = repo::Without(value, {"updateTime"})};
  std::vector<std::string> keys = KeysOf(write.members);
  // The identity comes with the same read.
  if (record) {
    for (std::string& key : IdentityKeys()) keys.push_back(std::move(key));
  }
  if (!keys.empty()) {
    auto before = repo::RepoSeachDocMap(s, {.CollectName = std::string(collectName),
                                            .Query = repo::Doc("_id", bill),
                                            .Project = keys});
    if (!before.ok()) return before.error();
    if (*before) write.before = std::move(**before);
  }
  auto updated = repo::RepoUpdateSetDoc(s, collectName, bill.Hex(),
                                        repo::Merge(value, repo::Doc("updateTime", at)));
  if (!updated.ok()) return updated.error();
  for (const std::string& key : KeysOf(write.members)) turn.Wrote(key);
  if (record && updated->MatchedCount > 0) {
    record({.result = *updated,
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
  const std::string turn_key = SignOffId(collectName, bill, 0);
  std::vector<model::BillSignOff> order;
  int lost = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::optional<Result<SignOffResult>> answer;
    {
      std::lock_guard turn(ClaimTurn(turn_key));
      answer = TrySignOff(s, collectName, bill, caller, order);
    }
    if (answer) return std::move(*answer);
    PauseAfterLostClaim(++lost);
  }
  return SignOffResult{.outcome = SignOffResult::Outcome::kBusy};
}

}  // namespace tolva::bills
