#include "api/routes/bill_review.h"

#include <algorithm>
#include <utility>

#include "api/routes/bill_claim.h"
#include "base/time.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/repo/filter.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::api::routes {

namespace {

// Each round either ends or finds a sign-off of another process that
// landed meanwhile, so this bounds how many may land while one waits
// before it is asked to try again.
constexpr int kMaxRounds = 200;

constexpr std::string_view kBusy = "签字审核冲突，请重试";

std::string SignOffId(std::string_view collectName, const ObjectId& bill, size_t seq) {
  return std::string(collectName) + "/" + bill.Hex() + "/" + std::to_string(seq);
}

// The sign-off fields of the bill as stored; nothing when there is no such
// bill.
Result<std::optional<model::BillHeader>> ReadSignState(const repo::RepoSession& s,
                                                       std::string_view collectName,
                                                       const ObjectId& bill) {
  return repo::RepoSeachDoc<model::BillHeader>(
      s, {.CollectName = std::string(collectName),
          .Query = repo::Doc("_id", bill),
          .Project = {"reviewed", "signUsers", "updateTime"}});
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

// Whether the bill's signer state comes from this order of sign-offs: one
// of them wrote it, or read it and extended it. The newest sign-off then
// holds the bill's list, which the bill itself may not show yet.
bool FromOrder(const std::vector<model::BillSignOff>& order, Time billUpdate) {
  return std::any_of(order.begin(), order.end(), [&](const model::BillSignOff& off) {
    return off.UpdateTime == billUpdate || off.BasedOn == billUpdate;
  });
}

// The signer state a new sign-off builds on.
struct Signers {
  bool reviewed = false;
  std::vector<ObjectId> list;
  Time readAt;  // the bill's "updateTime" of that state
};

Signers Current(const model::BillHeader& bill, const std::vector<model::BillSignOff>& order) {
  if (!order.empty() && FromOrder(order, bill.UpdateTime)) {
    const model::BillSignOff& newest = order.back();
    return {true, newest.SignUsers.value_or(std::vector<ObjectId>{}), newest.UpdateTime};
  }
  return {bill.Reviewed == 1, bill.SignUsers.value_or(std::vector<ObjectId>{}), bill.UpdateTime};
}

// Exactly the three sign-off fields, from the sign-off.
Result<repo::UpdateResult> WriteSignState(const repo::RepoSession& s, std::string_view collectName,
                                          const model::BillSignOff& off) {
  model::BillHeader fields;
  fields.Reviewed = 1;
  fields.SignUsers = off.SignUsers;
  fields.UpdateTime = off.UpdateTime;
  return repo::RepoUpdateSetDoc(s, collectName, off.BillId.Hex(), codec::ToBson(fields));
}

// Writes the newest sign-off of the order onto the bill until the bill
// shows it, or shows a state an update wrote since (which stands). Every
// sign-off ends with this after its own write, so whichever write lands
// last, the sign-off that made it checks the bill afterwards. A store
// failure here only leaves the work to the next sign-off of the bill.
void Settle(const repo::RepoSession& s, std::string_view collectName, const ObjectId& bill,
            std::vector<model::BillSignOff>& order) {
  for (int round = 0; round < kMaxRounds; ++round) {
    Status read = ReadOnSignOffs(s, collectName, bill, order);
    if (!read) return log::Error(read.error());
    auto stored = ReadSignState(s, collectName, bill);
    if (!stored.ok()) return log::Error(stored.error());
    if (!*stored || order.empty()) return;
    const model::BillHeader& now = **stored;
    if (!FromOrder(order, now.UpdateTime)) return;
    const model::BillSignOff& newest = order.back();
    if (now.Reviewed == 1 && now.UpdateTime == newest.UpdateTime &&
        now.SignUsers == newest.SignUsers) {
      return;
    }
    auto written = WriteSignState(s, collectName, newest);
    if (!written.ok()) return log::Error(written.error());
  }
}

// One try of the caller's sign-off: the answer, or nothing when another
// sign-off took the place it claimed (try again, reading on from `order`).
std::optional<Reply> TrySignOff(const repo::RepoSession& store, std::string_view collectName,
                                const ObjectId& bill, const ObjectId& caller,
                                std::string_view alreadySigned,
                                std::vector<model::BillSignOff>& order) {
  Status read = ReadOnSignOffs(store, collectName, bill, order);
  if (!read) return Reply(read.error());
  auto stored = ReadSignState(store, collectName, bill);
  if (!stored.ok()) return Reply(stored.error());
  // No such bill: nothing to sign, nothing written.
  if (!*stored) return Reply::Json(repo::UpdateResult{}.ToJson());

  Signers current = Current(**stored, order);
  std::vector<ObjectId> next;
  if (current.reviewed && !current.list.empty()) {
    if (std::find(current.list.begin(), current.list.end(), caller) != current.list.end()) {
      // The bill may not show that sign-off yet (its write failed, or is
      // still on its way): it does once this returns.
      Settle(store, collectName, bill, order);
      return Reply(Error(std::string(alreadySigned)));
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
  if (!claimed.ok()) return Reply(claimed.error());
  if (!*claimed) return std::nullopt;
  order.push_back(off);
  auto written = WriteSignState(store, collectName, off);
  Settle(store, collectName, bill, order);
  if (!written.ok()) return Reply(written.error());
  return Reply::Json(written->ToJson());
}

}  // namespace

Result<model::UserSmaple> getUserById(Context& c, const ApiSession& s, const ObjectId& id) {
  c.Print(id.Hex() + "\n");
  auto found = repo::RepoSeachDoc<model::UserSmaple>(
      s.CreateRepoCtx(),
      {.Query = repo::Doc("_id", id),
       .Project = repo::AllKeysBut<model::UserSmaple>({"createTime", "updateTime"})});
  if (!found.ok()) return found.error();
  return std::move(*found).value_or(model::UserSmaple{});
}

bool isManager(const std::optional<std::vector<std::string>>& roles) {
  return roles && std::find(roles->begin(), roles->end(), "manager") != roles->end();
}

std::vector<RouteDoc::Refusal> ReviewRefusals(std::string_view alreadySigned) {
  return {{"id错误", "the path's id is not 24 hex digits"},
          {"用户异常", "the token's \"parent\" is not 24 hex digits"},
          {"查找用户失败", "the user database could not be read"},
          {"该用户没有权限", "the caller's user record does not have the role \"manager\""},
          {std::string(alreadySigned), "the caller has signed the bill off already"},
          {std::string(kBusy), "too many sign-offs of the bill were made at once"}};
}

Reply ReviewBill(Context& c, ApiSession& s, std::string_view collectName,
                 std::string_view alreadySigned) {
  std::optional<ObjectId> bill = ObjectId::FromHex(c.Param("id"));
  if (!bill) return Error("id错误");
  std::optional<ObjectId> caller;
  if (s.User) caller = ObjectId::FromHex(s.User->Parent);
  if (!caller) return Error("用户异常");
  auto user = getUserById(c, s, *caller);
  if (!user.ok()) return Error("查找用户失败");
  if (!isManager(user->Roles)) return Error("该用户没有权限");

  repo::RepoSession store = s.CreateRepoCtx();
  const std::string turn_key = SignOffId(collectName, *bill, 0);
  std::vector<model::BillSignOff> order;
  int lost = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::optional<Reply> answer;
    {
      std::lock_guard turn(ClaimTurn(turn_key));
      answer = TrySignOff(store, collectName, *bill, *caller, alreadySigned, order);
    }
    if (answer) return std::move(*answer);
    PauseAfterLostClaim(++lost);
  }
  return Error(std::string(kBusy));
}

}  // namespace tolva::api::routes
