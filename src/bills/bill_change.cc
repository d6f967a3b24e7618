#include "bills/bill_change.h"

#include <bson/bson.h>

#include <algorithm>
#include <utility>

#include "bills/claim.h"
#include "bills/events.h"
#include "bills/history.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::bills {

namespace {

ObjectId NewEntryId() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return *ObjectId::FromHex(hex);
}

std::string TextIn(const repo::Map& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&it, &len);
  return std::string(text, len);
}

}  // namespace

std::string_view ActionWord(BillAction action) {
  switch (action) {
    case BillAction::kCreate:
      return "create";
    case BillAction::kUpdate:
      return "update";
    case BillAction::kReview:
      return "review";
    case BillAction::kComplete:
      return "complete";
    case BillAction::kDelete:
      return "delete";
    case BillAction::kReviewCleared:
      return "review-cleared";
  }
  return "update";
}

std::string_view KindOf(std::string_view collectName) {
  constexpr std::string_view kPrefix = "bill-";
  if (collectName.starts_with(kPrefix)) collectName.remove_prefix(kPrefix.size());
  return collectName;
}

std::vector<std::string> IdentityKeys() {
  return {"serialNumber", "planId", "packId", "supplierId"};
}

BillIdentity IdentityIn(const repo::Map& doc) {
  return {.SerialNumber = TextIn(doc, "serialNumber"),
          .PlanId = repo::IdAt(doc.get(), "planId").value_or(ObjectId()),
          .PackId = repo::IdAt(doc.get(), "packId").value_or(ObjectId()),
          .SupplierId = repo::IdAt(doc.get(), "supplierId").value_or(ObjectId())};
}

std::optional<Time> TimeIn(const repo::Map& doc, std::string_view key) {
  bson_iter_t it;
  const std::string name(key);
  if (!bson_iter_init_find(&it, doc.get(), name.c_str()) || !BSON_ITER_HOLDS_DATE_TIME(&it)) {
    return std::nullopt;
  }
  return Time::FromMillis(bson_iter_date_time(&it));
}

Result<std::optional<BillIdentity>> ReadBillIdentity(const repo::RepoSession& s,
                                                     std::string_view collectName,
                                                     const ObjectId& bill) {
  auto found = repo::RepoSeachDocMap(s, {.CollectName = std::string(collectName),
                                         .Query = repo::Doc("_id", bill),
                                         .Project = IdentityKeys()});
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<BillIdentity>();
  return std::optional<BillIdentity>(IdentityIn(**found));
}

bool MemberChanges::Has(std::string_view member) const {
  return std::find(Members.begin(), Members.end(), member) != Members.end();
}

MemberChanges ChangedMembers(const repo::Map& written, const repo::Map& before) {
  MemberChanges out;
  bson_iter_t it;
  if (!bson_iter_init(&it, written.get())) return out;
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (repo::SameAt(before, written, key)) continue;
    out.Members.emplace_back(key);
  }
  out.Before = before;
  out.After = written;
  return out;
}

BillChanges::BillChanges() = default;
BillChanges::~BillChanges() = default;

void BillChanges::PublishTo(std::unique_ptr<BillEvents> events) { events_ = std::move(events); }

void BillChanges::Record(const repo::RepoSession& s, const BillChange& change, BillTurn* turn) {
  const ObjectId entry = change.Entry.value_or(NewEntryId());
  // The event's place, kept until its entry is written, whatever happens.
  struct HeldEvent {
    BillEvents* events = nullptr;
    uint64_t place = 0;
    ~HeldEvent() {
      if (events) events->Release(place);
    }
  } held;
  if (events_) {
    held.place = events_->Hold(EventOf(entry, change));
    held.events = events_.get();
  }
  if (turn) turn->Leave();
  Result<bool> written = WriteHistoryEntry(s, entry, change);
  if (written.ok()) {
    if (*written) history_written_.Add();
  } else {
    history_failures_.Add();
    log::Error("bill history: the " + std::string(ActionWord(change.Action)) + " of bill " +
               change.Bill.Hex() + " in " + change.Collection +
               " stands, its entry was not written: " + written.error().message());
  }
}

void BillChanges::WriteMetrics(metrics::Exposition& out) const {
  out.Family("tolva_bill_history_entries_total", "counter", "Bill history entries written.");
  out.Sample("tolva_bill_history_entries_total", {}, history_written_.value());
  out.Family("tolva_bill_history_failures_total", "counter",
             "Bill changes whose history entry could not be written (the change stands).");
  out.Sample("tolva_bill_history_failures_total", {}, history_failures_.value());
  if (events_) events_->WriteMetrics(out);
}

}  // namespace tolva::bills
