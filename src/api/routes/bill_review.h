// Managers' sign-off of bills, and the reading of users from the sibling
// service's user database that sign-off and bill creation share.
//
// A bill's signers are kept in the store only, so sign-offs from any
// number of requests and service processes meet correctly:
//  - each sign-off of a bill takes the next place in the bill's order by
//    inserting a BillSignOff whose id names the bill and the place
//    ("bill-purchase/<id>/3"), holding the signer list it leaves. Only one
//    insert of an id succeeds; a sign-off that loses the place reads the
//    new list and tries the next one. So sign-offs land one after another,
//    each extending the list the previous one left, and a manager already
//    on it is refused, never listed twice;
//  - the bill's "reviewed", "signUsers" and "updateTime" are then set from
//    the newest sign-off.
// Bill updates never write the signer state, so whenever the order holds a
// sign-off of a bill, its newest one holds the bill's list; a bill with no
// sign-off in the order (older data) keeps the list it has stored.
//
// FerretDB applies updates of one document without isolation: it reads the
// document, changes it in its own layer and writes it back whole, so one
// write may put back what another had just changed. Inside one process the
// writes to one document take turns (db/repo/repo.h), but the writes of two
// processes still meet. So every writer of a bill ends by settling it
// (WriteAndSettleBill for updates): it reads the bill again and puts back
// the newest signer list, and its own members, where the bill shows older
// ones.
// Inside one process, the sign-offs of one bill take turns (bill_claim.h),
// so only sign-offs of different processes ever race for a place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/controller.h"
#include "api/route_doc.h"
#include "api/session.h"
#include "base/object_id.h"
#include "base/result.h"
#include "db/model/user.h"
#include "db/repo/doc.h"
#include "db/repo/options.h"
#include "db/repo/repo_session.h"

namespace tolva::api::routes {

// The user with that id from "users" of "tessary-user" (name, avatar, city,
// login name and roles only), after printing the id. No such user gives an
// empty record; the failure is the store's only.
Result<model::UserSmaple> getUserById(Context& c, const ApiSession& s, const ObjectId& id);

// Whether one of the roles is exactly "manager".
bool isManager(const std::optional<std::vector<std::string>>& roles);

// Writes `value` ({"$set"}: the members of an update, with its
// "updateTime") onto the bill of that id in `collectName` and settles the
// bill: until it shows both the newest sign-off's list (with "reviewed"
// 1) and the update's members, they are written onto it again, for a
// bounded number of rounds. A member is written again only while it shows
// the value it had before the update (a write that read the bill earlier
// put it back); one another update changed since keeps that update's
// value. The update ends with one more read of the bill after a short
// pause, since a write of another process that read the bill before may
// still be on its way. Answers the update's result, or the store's
// failure.
Result<repo::UpdateResult> WriteAndSettleBill(const repo::RepoSession& s,
                                              std::string_view collectName, const ObjectId& bill,
                                              const repo::Map& value);

// POST <prefix>/review/:id of the bills kept in `collectName`: the caller,
// a manager, signs the bill off. The answer is the update result of the
// bill's sign-off fields ("MatchedCount" 0 for an id no bill has);
// `alreadySigned` refuses a manager who is on the list already.
Reply ReviewBill(Context& c, ApiSession& s, std::string_view collectName,
                 std::string_view alreadySigned);
// Its refusals, for the API description.
std::vector<RouteDoc::Refusal> ReviewRefusals(std::string_view alreadySigned);

}  // namespace tolva::api::routes
