// The history of bills: one entry per change in the collection
// "bill-history", kept after the bill is deleted. An entry:
//   _id           the entry's id (also the message id of the change's event)
//   billId        the bill's id
//   kind          "purchase", "produce" or "product"
//   action        "create", "update", "review", "complete", "delete" or
//                 "review-cleared"
//   time          when the change was made (the bill's "updateTime" it wrote)
//   serialNumber  the bill's serial number then
//   userId, tokenId, userName   the caller of a verified token
//   address       the client's address
//   changes       updates, completions and cleared sign-offs:
//                 [{"member", "before", "after"}],
//                 each member whose stored value the update changed, with
//                 the value the store held just before it (null: none) and
//                 the one it wrote, both inside the bill's turn, so the
//                 entries of a bill, oldest first, replay its values; the
//                 bill's "updateTime", which every write stamps, is left
//                 out
#pragma once

#include <cstdint>
#include <string_view>

#include "base/object_id.h"
#include "base/result.h"
#include "bills/bill_change.h"
#include "db/repo/options.h"
#include "db/repo/repo_session.h"

namespace tolva::bills {

inline constexpr std::string_view kHistoryCollection = "bill-history";

// The entry of a change, under the entry id.
repo::Map HistoryEntry(const ObjectId& entry, const BillChange& change);

// Inserts the entry of a change under the id `entry`: false when an entry
// of that id stands already.
Result<bool> WriteHistoryEntry(const repo::RepoSession& s, const ObjectId& entry,
                               const BillChange& change);

// A page of the entries of the bill of that kind ("purchase", ...), oldest
// first (`page` from 1; `size` 0 or less: all of them). No entries, also
// for an id no bill ever had, is an empty page.
Result<repo::PageResult> BillHistoryPage(const repo::RepoSession& s, std::string_view kind,
                                         const ObjectId& bill, int64_t page, int64_t size);

}  // namespace tolva::bills
