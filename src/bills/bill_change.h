// The changes of bills, and the one place that tells of them: every write
// of a bill (create, update, each sign-off, completion, delete) is recorded
// here once it stands, as an entry of the bill's history (bills/history.h)
// and an event on the bus (bills/events.h). Neither can undo or fail the
// change: a history entry that cannot be written is logged and counted,
// an event waits in the publisher's queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics.h"
#include "base/object_id.h"
#include "base/result.h"
#include "base/time.h"
#include "db/repo/doc.h"
#include "db/repo/repo_session.h"

namespace tolva::bills {

class BillEvents;
class BillTurn;

enum class BillAction { kCreate, kUpdate, kReview, kComplete, kDelete, kReviewCleared };
// The action's word in history entries and event subjects: "create",
// "update", "review" (a sign-off), "complete" (an update that moved the
// status to "complete"), "delete", "review-cleared" (the bill's sign-off
// cleared by an update that changed what its signers signed).
std::string_view ActionWord(BillAction action);

// The kind's word of a bill collection ("bill-purchase" -> "purchase",
// "bill-produce" -> "produce", "bill-product" -> "product").
std::string_view KindOf(std::string_view collectName);

// Who asked for a change. Without a verified token only the address is
// known.
struct BillCaller {
  std::string
      UserId{};  // the token's "parent": the user's record id, as bills store makers and signers
  std::string TokenId{};   // the token's "id"
  std::string UserName{};  // the user's name in the user database, when found
  std::string Address{};   // the client's address
};

// What names a bill to other services, as stored.
struct BillIdentity {
  std::string SerialNumber{};
  ObjectId PlanId{};
  ObjectId PackId{};
  ObjectId SupplierId{};
};
// The stored members of the bill that identify it ("serialNumber",
// "planId", "packId", "supplierId").
std::vector<std::string> IdentityKeys();
// The identity held by a stored document (projected or whole).
BillIdentity IdentityIn(const repo::Map& doc);
// The date a document holds under `key`; nothing when it holds none.
std::optional<Time> TimeIn(const repo::Map& doc, std::string_view key);
// Reads the bill's identity; nothing when no bill has that id.
Result<std::optional<BillIdentity>> ReadBillIdentity(const repo::RepoSession& s,
                                                     std::string_view collectName,
                                                     const ObjectId& bill);

// The members an update changed, with the values the store held before
// it and the values it wrote (a member missing from `Before` had no value
// there).
struct MemberChanges {
  std::vector<std::string> Members{};  // in the order the update wrote them
  repo::Map Before{};
  repo::Map After{};
  bool Has(std::string_view member) const;
};
// The members of `written` whose value differs from the one `before` holds.
MemberChanges ChangedMembers(const repo::Map& written, const repo::Map& before);

// One change of one bill, once written.
struct BillChange {
  std::string Collection{};  // the bill's collection ("bill-purchase")
  ObjectId Bill{};
  BillAction Action = BillAction::kUpdate;
  Time At{};  // the time the change stamped on the bill (or took place, for a delete)
  BillCaller Caller{};
  BillIdentity Identity{};
  MemberChanges Changes{};  // updates, completions and cleared sign-offs only
  // The id of its history entry when the change chose one (a keyed
  // create's, which whoever records that create gives it): an entry of
  // that id is written once, and its event, sent again, is stored once by
  // its message id. Otherwise a fresh id.
  std::optional<ObjectId> Entry{};
};

// The recorder of every bill change of the service: owned by the service,
// used by any number of requests at once.
class BillChanges {
 public:
  BillChanges();
  ~BillChanges();
  BillChanges(const BillChanges&) = delete;
  BillChanges& operator=(const BillChanges&) = delete;

  // Before the first change: where events go (none: no events).
  void PublishTo(std::unique_ptr<BillEvents> events);
  BillEvents* events() const { return events_.get(); }

  // Records a change that stands: its history entry, then its event. The
  // entry's id is the event's message id. Never fails. A change whose entry
  // stands already is not written again; its event is sent again (its
  // first sender may have died before sending it).
  //
  // With `turn`, the bill's turn (bills/claim.h), which the caller holds
  // and which this leaves: the entry's id and the event's place in the
  // queue are given inside it, so that they follow the order of the
  // bill's writes, as the time the change stamped does; the entry is
  // written once the turn is left, and its event goes out after it.
  void Record(const repo::RepoSession& s, const BillChange& change, BillTurn* turn = nullptr);

  // The figures of history writes and events, for /metrics.
  void WriteMetrics(metrics::Exposition& out) const;
  uint64_t history_failures() const { return history_failures_.value(); }

 private:
  metrics::Counter history_written_;
  metrics::Counter history_failures_;
  std::unique_ptr<BillEvents> events_;
};

}  // namespace tolva::bills
