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
//    the newest sign-off. Each sign-off, after its write, reads the order
//    again and writes the newest list once more whenever the bill shows an
//    older one, so the bill ends with the newest list even where the store
//    lets an earlier write land after a later one (FerretDB applies
//    updates of one document without isolation).
// Inside one process, the sign-offs of one bill take turns (bill_claim.h),
// so only sign-offs of different processes ever race for a place.
// A bill whose signer state an update wrote since (an "updateTime" no
// sign-off wrote or read) is taken as it is: the next sign-off extends, or
// for a bill not at 1 replaces, the list the update left.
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

namespace tolva::api::routes {

// The user with that id from "users" of "tessary-user" (name, avatar, city,
// login name and roles only), after printing the id. No such user gives an
// empty record; the failure is the store's only.
Result<model::UserSmaple> getUserById(Context& c, const ApiSession& s, const ObjectId& id);

// Whether one of the roles is exactly "manager".
bool isManager(const std::optional<std::vector<std::string>>& roles);

// POST <prefix>/review/:id of the bills kept in `collectName`: the caller,
// a manager, signs the bill off. The answer is the update result of the
// bill's sign-off fields ("MatchedCount" 0 for an id no bill has);
// `alreadySigned` refuses a manager who is on the list already.
Reply ReviewBill(Context& c, ApiSession& s, std::string_view collectName,
                 std::string_view alreadySigned);
// Its refusals, for the API description.
std::vector<RouteDoc::Refusal> ReviewRefusals(std::string_view alreadySigned);

}  // namespace tolva::api::routes
