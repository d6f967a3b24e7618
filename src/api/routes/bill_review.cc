// The bill routes' sign-off (POST <prefix>/review/:id) and the refusals of
// the bill routes that the bills package answers, for the API description.
#include <optional>
#include <string>
#include <utility>

#include "api/routes/bill.h"
#include "bills/bill_change.h"
#include "bills/claim.h"
#include "bills/serial.h"
#include "bills/sign_off.h"
#include "bills/users.h"

namespace tolva::api::routes {

namespace {

constexpr std::string_view kBadId = "id错误";
constexpr std::string_view kBadCaller = "用户异常";
constexpr std::string_view kNoUser = "查找用户失败";
constexpr std::string_view kNotManager = "该用户没有权限";

}  // namespace

Reply ReviewBill(Context& c, ApiSession& s, std::string_view collectName,
                 std::string_view alreadySigned) {
  std::optional<ObjectId> bill = ObjectId::FromHex(c.Param("id"));
  if (!bill) return Error(std::string(kBadId));
  std::optional<ObjectId> caller;
  if (s.User) caller = ObjectId::FromHex(s.User->Parent);
  if (!caller) return Error(std::string(kBadCaller));
  repo::RepoSession store = s.CreateRepoCtx();
  c.Print(caller->Hex() + "\n");
  auto user = bills::getUserById(store, *caller);
  if (!user.ok()) return Error(std::string(kNoUser));
  if (!bills::isManager(user->Roles)) return Error(std::string(kNotManager));

  // The sign-off and its record inside the bill's turn, the caller named
  // before it.
  const bills::BillCaller by = BillCallerOf(c, s, user->Name);
  bills::BillTurn turn(collectName, *bill);
  auto signed_off = bills::SignOff(store, collectName, *bill, *caller);
  if (!signed_off.ok()) return signed_off.error();
  switch (signed_off->outcome) {
    case bills::SignOffResult::Outcome::kAlreadySigned:
      return Error(std::string(alreadySigned));
    case bills::SignOffResult::Outcome::kBusy:
      return Error(std::string(bills::kSignOffBusy));
    case bills::SignOffResult::Outcome::kSigned:
      break;
  }
  if (signed_off->update.MatchedCount > 0) {
    bills::BillChange change{.Collection = std::string(collectName),
                             .Bill = *bill,
                             .Action = bills::BillAction::kReview,
                             .At = signed_off->at,
                             .Caller = by,
                             .Identity = signed_off->identity};
    s.BillChanges().Record(store, change, &turn);
  }
  return Reply::Json(signed_off->update.ToJson());
}

std::vector<RouteDoc::Refusal> ReviewRefusals(std::string_view alreadySigned) {
  return {{std::string(kBadId), "the path's id is not 24 hex digits"},
          {std::string(kBadCaller), "the token's \"parent\" is not 24 hex digits"},
          {std::string(kNoUser), "the user database could not be read"},
          {std::string(kNotManager), "the caller's user record does not have the role \"manager\""},
          {std::string(alreadySigned), "the caller has signed the bill off already"},
          {std::string(bills::kSignOffBusy), "too many sign-offs of the bill were made at once"}};
}

std::vector<RouteDoc::Refusal> SerialRefusals() {
  return {{std::string(bills::kNoCategory),
           "no category (\"cates\") has the body's \"type\" as its name"},
          {std::string(bills::kNoLetterCode), "that category has no \"letterName\""},
          {std::string(bills::kSerialBusy),
           "too many numbers of that letter code were claimed at once"}};
}

}  // namespace tolva::api::routes
