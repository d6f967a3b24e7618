// Managers' sign-off of bills: the ledger of sign-offs, and the settling of
// a bill after any write to it.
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
// An id outlives its bill: a bill deleted and made again under it (a
// create whose body names the id) starts as its body says, unsigned. Each
// entry of the order names the life of the bill it was made for, by that
// bill's "createTime", and only the entries of the bill's own life count
// for it. Entries written before they named a life are taken for the life
// whose bill they read (made no later than the list they extend was read,
// or they were written).
//
// Clearing a sign-off (ClearSignOff) takes the next place too, with no
// signers: the bill is then not signed off ("reviewed" -1, no
// "signUsers") and the next sign-off starts a new list.
//
// FerretDB applies updates of one document without isolation: it reads the
// document, changes it in its own layer and writes it back whole, so one
// write may put back what another had just changed. Inside one process the
// writes to one document take turns (db/repo/repo.h), but the writes of two
// processes still meet. So every writer of a bill ends by settling it
// (WriteAndSettleBill for updates): it reads the bill again and puts back
// the newest signer list, and its own members, where the bill shows older
// ones.
// Inside one process, the sign-offs of one bill take turns (bills/claim.h),
// so only sign-offs of different processes ever race for a place. Every
// write of a bill is made inside the bill's turn (BillTurn, bills/claim.h:
// WriteAndSettleBill takes it, the caller of SignOff holds it), so updates
// and sign-offs of one bill do not meet inside one process.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/object_id.h"
#include "base/result.h"
#include "base/time.h"
#include "bills/bill_change.h"
#include "db/repo/doc.h"
#include "db/repo/options.h"
#include "db/repo/repo_session.h"

namespace tolva::bills {

// What an update replaced and wrote, as read and written inside the
// bill's turn (bills/claim.h).
struct WrittenUpdate {
  repo::UpdateResult result{};
  Time at{};            // the "updateTime" it stamped
  repo::Map members{};  // the members it wrote, without "updateTime"
  // What the bill held just before the write: those members, and the
  // members that identify it.
  repo::Map before{};
  BillIdentity identity{};  // the bill's identity once written
};
// Records an update that found its bill, called inside the bill's turn,
// which it may leave (BillChanges::Record).
using RecordUpdate = std::function<void(const WrittenUpdate&, BillTurn&)>;
// What comes before an update's write inside the bill's turn, with the
// time the update is stamped with (a sign-off cleared by the change, say);
// its failure is the update's, and nothing is written then.
using BeforeUpdate = std::function<Status(Time at, BillTurn&)>;

// Writes `value` ({"$set"}: the members of an update) onto the bill of
// that id in `collectName` and settles the bill. Inside the bill's turn
// in this process it reads what the bill holds of the members, stamps the
// update's "updateTime", writes, and hands what it replaced and wrote to
// `record` when the update found the bill; so an update's record
// describes exactly its own write, and the records of one bill follow
// each other in the order of its writes.
//
// Out of the turn it then settles the bill: until it shows both the
// newest sign-off's list (with "reviewed" 1) and the update's members,
// they are written onto it again (inside the turn), for a bounded number
// of rounds. A member is written again only while it shows the value it
// had before the update (a write of another process that read the bill
// earlier put it back) and no later write of this process has set it; one
// another update changed since keeps that update's value. The update ends
// with one more read of the bill after a short pause, since a write of
// another process that read the bill before may still be on its way.
// Answers the update's result, or the store's failure. `before`, when
// given, runs in the turn first, before anything of the update is read.
Result<repo::UpdateResult> WriteAndSettleBill(const repo::RepoSession& s,
                                              std::string_view collectName, const ObjectId& bill,
                                              const repo::Map& value,
                                              const RecordUpdate& record = {},
                                              const BeforeUpdate& before = {});

// How a sign-off ended, when the store did not fail.
struct SignOffResult {
  enum class Outcome {
    kSigned,         // the caller is on the list now; `update` is the bill's
    kAlreadySigned,  // the caller was on the list already; nothing written
    kBusy,           // too many sign-offs of the bill were made at once
  };
  Outcome outcome = Outcome::kSigned;
  // The update of the bill's sign-off fields: "MatchedCount" 0 for an id
  // no bill has, which is signed by no one.
  repo::UpdateResult update{};
  // kSigned: the "updateTime" the sign-off wrote, and the bill's identity
  // as read for it.
  Time at{};
  BillIdentity identity{};
};

// `caller` (whom the caller has checked to be a manager) signs off the bill
// of that id in `collectName`: it takes the next place of the bill's order
// with the list the newest sign-off left and the caller at its end, and
// sets the bill's "reviewed" 1, "signUsers" and "updateTime" from it.
// Fails with the store's failure only.
Result<SignOffResult> SignOff(const repo::RepoSession& s, std::string_view collectName,
                              const ObjectId& bill, const ObjectId& caller);

// The answer to a sign-off or a clearing of a bill that too many others
// of the same bill kept from taking its place.
inline constexpr std::string_view kSignOffBusy = "签字审核冲突，请重试";

// The sign-off the bill stands on: signed off ("reviewed" 1) by its
// signers, in their order, or not signed off. Nothing when no bill has
// that id.
struct SignOffState {
  bool reviewed = false;
  std::vector<ObjectId> signers{};
};
Result<std::optional<SignOffState>> CurrentSignOff(const repo::RepoSession& s,
                                                   std::string_view collectName,
                                                   const ObjectId& bill);

// Whether writing `value` ({"$set"}: an update's members) onto the bill
// changes what its signers signed: the order itself (the items, the
// budget amount, the supplier's name and id), changed in any way, or a
// delivery figure (the real amount, the confirmed count) that held a
// value already and is given another. Entering a delivery figure for the
// first time, as completion does, changes nothing signed. False for an id
// no bill has.
Result<bool> ChangesWhatSignersSaw(const repo::RepoSession& s, std::string_view collectName,
                                   const ObjectId& bill, const repo::Map& value);

// How clearing a bill's sign-off ended, when the store did not fail.
struct ClearResult {
  enum class Outcome {
    kCleared,  // the bill was signed off, and is not any more
    kNothing,  // the bill was not signed off (or there is no such bill)
    kBusy,     // too many sign-offs of the bill were made at once
  };
  Outcome outcome = Outcome::kNothing;
  // kCleared: the "updateTime" it wrote, the bill's identity as read for
  // it, and the signer state before and after ("reviewed", "signUsers").
  Time at{};
  BillIdentity identity{};
  MemberChanges changes{};
};

// Clears the sign-off of the bill of that id in `collectName`, for the
// change `by` (the caller's user id; zero when unknown) is about to make,
// stamped `at` (that change's "updateTime"): it takes the next place of
// the bill's order with no signers, and sets the bill's "reviewed" -1 and
// "updateTime" `at`, and removes its "signUsers". A bill not signed off is
// left alone. Fails with the store's failure only.
Result<ClearResult> ClearSignOff(const repo::RepoSession& s, std::string_view collectName,
                                 const ObjectId& bill, const ObjectId& by, Time at);

}  // namespace tolva::bills
