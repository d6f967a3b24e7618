#include "bills/history.h"

#include <bson/bson.h>

#include <string>

#include "db/repo/claims.h"
#include "db/repo/repo.h"

namespace tolva::bills {

namespace {

// Appends `key` with the value `from` holds under `member`, or null.
void AppendStored(bson_t* out, const char* key, const repo::Map& from, std::string_view member) {
  bson_iter_t it;
  const std::string name(member);
  if (bson_iter_init_find(&it, from.get(), name.c_str())) {
    bson_append_iter(out, key, -1, &it);
  } else {
    bson_append_null(out, key, -1);
  }
}

// [{"member", "before", "after"}, ...]
void AppendChanges(bson_t* out, const MemberChanges& changes) {
  bson_t list;
  bson_append_array_begin(out, "changes", -1, &list);
  for (size_t i = 0; i < changes.Members.size(); ++i) {
    const std::string index = std::to_string(i);
    const std::string& member = changes.Members[i];
    bson_t one;
    bson_append_document_begin(&list, index.c_str(), -1, &one);
    bson_append_utf8(&one, "member", -1, member.data(), static_cast<int>(member.size()));
    AppendStored(&one, "before", changes.Before, member);
    AppendStored(&one, "after", changes.After, member);
    bson_append_document_end(&list, &one);
  }
  bson_append_array_end(out, &list);
}

}  // namespace

repo::Map HistoryEntry(const ObjectId& entry, const BillChange& change) {
  repo::Doc doc("_id", entry);
  doc.Add("billId", change.Bill)
      .Add("kind", KindOf(change.Collection))
      .Add("action", ActionWord(change.Action))
      .Add("time", change.At);
  if (!change.Identity.SerialNumber.empty()) doc.Add("serialNumber", change.Identity.SerialNumber);
  const BillCaller& by = change.Caller;
  if (!by.UserId.empty()) doc.Add("userId", by.UserId);
  if (!by.TokenId.empty()) doc.Add("tokenId", by.TokenId);
  if (!by.UserName.empty()) doc.Add("userName", by.UserName);
  doc.Add("address", by.Address);
  if (change.Action == BillAction::kUpdate || change.Action == BillAction::kComplete ||
      change.Action == BillAction::kReviewCleared) {
    AppendChanges(doc.get(), change.Changes);
  }
  return doc;
}

Result<bool> WriteHistoryEntry(const repo::RepoSession& s, const ObjectId& entry,
                               const BillChange& change) {
  auto inserted = repo::RepoInsertUnique(s, kHistoryCollection, HistoryEntry(entry, change));
  if (!inserted.ok() || *inserted) return inserted;
  // Refused as a duplicate: of its own id, or of another unique index the
  // collection was given, which is a failure.
  auto standing = repo::RepoFindClaim(s, kHistoryCollection, repo::Doc("_id", entry));
  if (!standing.ok()) return standing.error();
  if (!standing->has_value())
    return Error("the entry breaks a unique index of " + std::string(kHistoryCollection));
  return false;
}

Result<repo::PageResult> BillHistoryPage(const repo::RepoSession& s, std::string_view kind,
                                         const ObjectId& bill, int64_t page, int64_t size) {
  // A bill's entries are stamped and given their ids inside its turn, in
  // the order of its writes; entries of one millisecond keep that order,
  // since the ids one process makes grow.
  return repo::RepoPageSearch(s, {.CollectName = std::string(kHistoryCollection),
                                  .Page = page,
                                  .Size = size,
                                  .Query = repo::Doc("billId", bill).Add("kind", kind),
                                  .Sort = repo::Doc("time", 1).Add("_id", 1)});
}

}  // namespace tolva::bills
