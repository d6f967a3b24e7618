// Operations on claim documents: records whose "_id" is a text of the
// caller's choosing (a client's key, a name), inserted with
// RepoInsertUnique and then found, changed and removed by filters taken
// exactly as written. The single-document rule of repo.h reads a text
// "_id" as an ObjectID, which would make every such filter match nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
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

// The text ids of at most `limit` documents matching `filter`, in the
// store's own order (no sort: a store that filters in its own layer reads
// only until it has found them).
Result<std::vector<std::string>> RepoFindClaimIds(const RepoSession& s,
                                                  std::string_view collectName, const Map& filter,
                                                  int64_t limit);

// Deletes the documents of these text ids, each by its id alone (one
// command, one statement per id: a store that matches only an equal "_id"
// in its own index still finds each at once); the number deleted.
Result<int64_t> RepoDeleteClaimsById(const RepoSession& s, std::string_view collectName,
                                     const std::vector<std::string>& ids);

// An ascending index on `key` ("<key>_1"), made unless one stands.
Status RepoEnsureIndex(const RepoSession& s, std::string_view collectName, std::string_view key);

// Makes the store remove documents `seconds` after the date under
// `dateKey` (a TTL index "<dateKey>_ttl"). Stores without TTL indexes may
// refuse it, or keep the index and never remove anything: callers that
// rely on the expiry sweep the old documents themselves as well.
Status RepoEnsureExpiry(const RepoSession& s, std::string_view collectName,
                        std::string_view dateKey, int64_t seconds);

}  // namespace tolva::repo
