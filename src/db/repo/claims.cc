#include "db/repo/claims.h"

#include <chrono>
#include <string>
#include <vector>

#include "db/repo/repo.h"

namespace tolva::repo {
namespace {

struct ReplyDoc {
  bson_t doc = BSON_INITIALIZER;
  ReplyDoc() = default;
  ReplyDoc(const ReplyDoc&) = delete;
  ReplyDoc& operator=(const ReplyDoc&) = delete;
  ~ReplyDoc() { bson_destroy(&doc); }
};

int64_t Count(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

// Every call to the store is counted in the handle's figures, as the
// other repository operations are.
template <class Call>
auto Measured(const RepoSession& s, db::StoreOp op, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  s.Client->store_stats().Record(op, result.ok(), std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace

Result<std::optional<Map>> RepoFindClaim(const RepoSession& s, std::string_view collectName,
                                         const Map& filter) {
  db::Collection coll = s.Client->GetCollection(collectName);
  return Measured(s, db::StoreOp::kFind, [&]() -> Result<std::optional<Map>> {
    Doc opts = Doc("limit", int64_t{1}).Add("singleBatch", true);
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr);
    std::optional<Map> found;
    const bson_t* doc = nullptr;
    if (mongoc_cursor_next(cursor, &doc)) found.emplace(doc);
    bson_error_t error;
    const bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    if (failed) return Error(error.message);
    return found;
  });
}

Result<UpdateResult> RepoUpdateClaim(const RepoSession& s, std::string_view collectName,
                                     const Map& filter, const Map& value) {
  db::Collection coll = s.Client->GetCollection(collectName);
  Doc update("$set", value);
  return Measured(s, db::StoreOp::kUpdate, [&]() -> Result<UpdateResult> {
    ReplyDoc reply;
    bson_error_t error;
    if (!mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, &reply.doc,
                                      &error)) {
      return Error(error.message);
    }
    UpdateResult r;
    r.MatchedCount = Count(&reply.doc, "matchedCount");
    r.ModifiedCount = Count(&reply.doc, "modifiedCount");
    return r;
  });
}

Result<int64_t> RepoDeleteClaims(const RepoSession& s, std::string_view collectName,
                                 const Map& filter) {
  db::Collection coll = s.Client->GetCollection(collectName);
  return Measured(s, db::StoreOp::kDelete, [&]() -> Result<int64_t> {
    ReplyDoc reply;
    bson_error_t error;
    if (!mongoc_collection_delete_many(coll.get(), filter.get(), nullptr, &reply.doc, &error)) {
      return Error(error.message);
    }
    return Count(&reply.doc, "deletedCount");
  });
}

Result<std::vector<Time>> RepoFindClaimTimes(const RepoSession& s, std::string_view collectName,
                                             const Map& filter, std::string_view dateKey,
                                             int64_t limit) {
  const std::string key(dateKey);
  std::vector<Time> times;
  auto keep = [&](const bson_t* doc) -> Status {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, key.c_str()) && BSON_ITER_HOLDS_DATE_TIME(&it)) {
      times.push_back(Time::FromMillis(bson_iter_date_time(&it)));
    }
    return {};
  };
  FuncSink sink(keep);
  Status read = RepoDocsSearch(s,
                               {.CollectName = std::string(collectName),
                                .Page = 1,
                                .Size = limit,
                                .Query = filter,
                                .Project = {key}},
                               sink);
  if (!read) return read.error();
  return times;
}

Result<int64_t> RepoCountClaims(const RepoSession& s, std::string_view collectName,
                                const Map& filter) {
  db::Collection coll = s.Client->GetCollection(collectName);
  return Measured(s, db::StoreOp::kCount, [&]() -> Result<int64_t> {
    bson_error_t error;
    const int64_t n = mongoc_collection_count_documents(coll.get(), filter.get(), nullptr, nullptr,
                                                        nullptr, &error);
    if (n < 0) return Error(error.message);
    return n;
  });
}

Status RepoEnsureIndex(const RepoSession& s, std::string_view collectName, std::string_view key) {
  db::Collection coll = s.Client->GetCollection(collectName);
  Doc index = Doc("key", Doc(key, 1)).Add("name", std::string(key) + "_1");
  Doc command = Doc("createIndexes", std::string(collectName)).Add("indexes", Array(index));
  ReplyDoc reply;
  bson_error_t error;
  if (!mongoc_collection_write_command_with_opts(coll.get(), command.get(), nullptr, &reply.doc,
                                                 &error)) {
    return Error(error.message);
  }
  return {};
}

Status RepoEnsureExpiry(const RepoSession& s, std::string_view collectName,
                        std::string_view dateKey, int64_t seconds) {
  db::Collection coll = s.Client->GetCollection(collectName);
  const std::string name = std::string(dateKey) + "_ttl";
  Doc index = Doc("key", Doc(dateKey, 1)).Add("name", name).Add("expireAfterSeconds", seconds);
  Doc command = Doc("createIndexes", std::string(collectName)).Add("indexes", Array(index));
  ReplyDoc reply;
  bson_error_t error;
  if (!mongoc_collection_write_command_with_opts(coll.get(), command.get(), nullptr, &reply.doc,
                                                 &error)) {
    return Error(error.message);
  }
  return {};
}

}  // namespace tolva::repo
