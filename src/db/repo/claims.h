// Operations on claim documents: records whose "_id" is a text of the
// caller's choosing (a client's key, a name), inserted with
// RepoInsertUnique and then found, changed and removed by filters taken
// exactly as written. The single-document rule of repo.h reads a text
// "_id" as an ObjectID, which would make every such filter match nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "db/repo/doc.h"
#include "db/repo/options.h"
#include "db/repo/repo_session.h"

namespace tolva::repo {

// The first document matching `filter` (default database), nothing when
// none does, or the store's failure.
Result<std::optional<Map>> RepoFindClaim(const RepoSession& s, std::string_view collectName,
                                         const Map& filter);

// {"$set": value} on the first document matching `filter`.
Result<UpdateResult> RepoUpdateClaim(const RepoSession& s, std::string_view collectName,
                                     const Map& filter, const Map& value);

// Deletes every document matching `filter`; the number deleted.
Result<int64_t> RepoDeleteClaims(const RepoSession& s, std::string_view collectName,
                                 const Map& filter);

// The dates under `dateKey` of at most `limit` documents matching
// `filter`, in the store's own order (no sort: a store that filters in its
// own layer reads only until it has found them); a document without one
// is left out.
Result<std::vector<Time>> RepoFindClaimTimes(const RepoSession& s, std::string_view collectName,
                                             const Map& filter, std::string_view dateKey,
                                             int64_t limit);

// How many documents match `filter`.
Result<int64_t> RepoCountClaims(const RepoSession& s, std::string_view collectName,
                                const Map& filter);

// An ascending index on `key` ("<key>_1"), made unless one stands.
Status RepoEnsureIndex(const RepoSession& s, std::string_view collectName, std::string_view key);

// Makes the store remove documents `seconds` after the date under
// `dateKey` (a TTL index "<dateKey>_ttl"). Stores without TTL indexes may
// refuse it, or keep the index and never remove anything: callers that
// rely on the expiry sweep the old documents themselves as well.
Status RepoEnsureExpiry(const RepoSession& s, std::string_view collectName,
                        std::string_view dateKey, int64_t seconds);

}  // namespace tolva::repo
