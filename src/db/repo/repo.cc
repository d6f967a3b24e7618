#include "db/repo/repo.h"

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "db/repo/filter.h"
#include "db/repo/ids.h"
#include "log/log.h"

namespace tolva::repo {
namespace {

// Drain takes its Cursor by value, so this runs before Measured reads the end time, whether the
// reading finished, failed or was stopped by the sink.
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

struct FindAndModifyOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const {
    mongoc_find_and_modify_opts_destroy(o);
  }
};

// A reply document that libmongoc initialises and this scope destroys.
struct Reply {
  // Starts as a valid empty document, so the destructor may run even when no call has filled it.
  bson_t doc = BSON_INITIALIZER;
  Reply() = default;
  // A bson_t may own a heap buffer, and a copied Reply would free it twice.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { bson_destroy(&doc); }
};

// Keeps the message and drops the error's code, so a caller that must tell failures apart has to
// test the code first, as RepoInsertUnique does.
Error StoreError(const bson_error_t& e) { return Error(e.message); }

template <class T>
bool Succeeded(const Result<T>& r) {
  return r.ok();
}

// The one place store calls are timed: every call of this file to the
// store runs through here, so the handle's figures (db::StoreStats) see
// each operation once, with its kind, its time and whether it failed.
template <class Call>
auto Measured(const db::MongoDB& store, db::StoreOp op, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  // If the call throws, the exception passes straight through and nothing is recorded for it.
  auto result = call();
  store.store_stats().Record(op, Succeeded(result), std::chrono::steady_clock::now() - start);
  return result;
}

// Writes to one stored document take turns inside this process. FerretDB
// does every update as a read, a change in its own layer and a write of
// the whole document, so two writes to one document that meet lose one of
// them. A turn is held only around the one store call, and no other lock
// is ever taken while it is held, so it cannot deadlock with any; reads
// take none. Documents share a fixed set of locks by a digest of their
// database, collection and "_id", so two of them may now and then wait
// for each other.
class DocTurn {
 public:
  // The turn of the document `filter` names by its "_id" alone; a filter
  // that names no one document (no "_id", or an operator on it) takes none.
  DocTurn(const RepoSession& s, std::string_view db, std::string_view collection,
          const Map& filter) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, filter.get(), "_id")) return;
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) return;
    std::string key(db.empty() ? std::string_view(s.Client->database().name()) : db);
    key += '\0';
    key += collection;
    key += '\0';
    Map id;
    bson_append_iter(id.get(), "", 0, &it);
    key.append(reinterpret_cast<const char*>(bson_get_data(id.get())), id.size_bytes());
    static std::array<std::mutex, 256> turns;
    lock_ = std::unique_lock(turns[std::hash<std::string>{}(key) % turns.size()]);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

int64_t ReplyCount(const bson_t* reply, const char* key) {
  bson_iter_t it;
  // Accepts 32-bit, 64-bit and double values, since a reply may carry a count in different number
  // types. A count that is absent or not a number reads as 0.
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

Map IdFilter(std::string_view id_text) { return Doc("_id", IdFromText(id_text)); }

// The find's options: projection, sort, and paging when size > 0.
Map FindOptions(const std::vector<std::string>& project, const Map& sort, int64_t limit,
                int64_t skip, bool paged) {
  Doc opts;
  // An empty projection or sort is left out altogether: the store then returns whole documents, in
  // an order it chooses.
  if (!project.empty()) opts.Add("projection", Projection(project));
  if (!sort.empty()) opts.Add("sort", sort);
  if (paged) opts.Add("limit", limit).Add("skip", skip);
  return opts;
}

// Hands every document of the cursor to `each` in order. Answers the
// failure of the command, of the reading, or the first one `each` returns.
Status Drain(Cursor cursor, DocSink& each) {
  // The cursor owns this document and may reuse its memory on the next read, so a sink must not
  // keep the pointer after Take returns.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    Status st = each.Take(doc);
    if (!st) return st;
  }
  bson_error_t error;
  // mongoc_cursor_next answers false both at the end and on a failure; only this check tells them
  // apart. A find the store refuses also surfaces here, because the find call itself reports
  // nothing.
  if (mongoc_cursor_error(cursor.get(), &error)) return StoreError(error);
  return {};
}

Status ForEach(const RepoSession& s, const db::Collection& coll, const Map& filter, const Map& opts,
               DocSink& each) {
  // The measured time covers the sink's work as well as the store's, and a document the sink
  // refuses counts as a failed find.
  return Measured(*s.Client, db::StoreOp::kFind, [&] {
    return Drain(
        Cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr)),
        each);
  });
}

Result<UpdateResult> Update(const RepoSession& s, std::string_view db, std::string_view collection,
                            const Map& filter, const Map& update, bool many) {
  // The turn first: a request waiting for it holds no pooled client.
  DocTurn turn(s, db, collection, filter);
  db::Collection coll = s.Client->GetDbCollection(db, collection);
  return Measured(*s.Client, db::StoreOp::kUpdate, [&]() -> Result<UpdateResult> {
    Reply reply;
    bson_error_t error;
    bool ok = many ? mongoc_collection_update_many(coll.get(), filter.get(), update.get(), nullptr,
                                                   &reply.doc, &error)
                   : mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr,
                                                  &reply.doc, &error);
    if (!ok) return StoreError(error);
    UpdateResult r;
    r.MatchedCount = ReplyCount(&reply.doc, "matchedCount");
    r.ModifiedCount = ReplyCount(&reply.doc, "modifiedCount");
    r.UpsertedCount = ReplyCount(&reply.doc, "upsertedCount");
    return r;
  });
}

// skip = Size * (Page - 1), wrapping around on overflow as 64-bit integers
// do in two's complement (a page number comes straight from the URL).
int64_t Skip(int64_t page, int64_t size) {
  // The arithmetic is unsigned because signed overflow is undefined behaviour. Page 3 of size 20
  // gives 40 and page 1 gives 0; page 0 wraps around and comes back as -20.
  return static_cast<int64_t>(static_cast<uint64_t>(size) * (static_cast<uint64_t>(page) - 1));
}

// A Size of 0 or less means no paging, and Page is then ignored. RepoPageSearch builds its own
// options instead, because it asks for one document more than Size.
Map PageOptions(const PageSearchOptions& opts) {
  const bool paged = opts.Size > 0;
  return FindOptions(opts.Project, opts.Sort, opts.Size, paged ? Skip(opts.Page, opts.Size) : 0,
                     paged);
}

// Keeps each document as a map, in order.
auto KeepIn(std::vector<Map>& target) {
  // The callable holds a reference to the list, so the list must outlive the search.
  return [&target](const bson_t* doc) -> Status {
    target.emplace_back(doc);
    return {};
  };
}

}  // namespace

Result<bool> detail::SeachFirst(const RepoSession& s, const DocSearchOptions& opts,
                                DocSink& decode) {
  db::Collection coll = s.Client->GetDbCollection(opts.Db, opts.CollectName);
  Map filter = SingleDocFilter(opts.Query);
  Map find_opts = FindOptions(opts.Project, opts.Sort, 1, 0, true);
  // Asks the server to close its cursor after the first batch, so nothing stays open there for a
  // search that needs one document. The -1 lets libbson measure the key itself.
  bson_append_bool(find_opts.get(), "singleBatch", -1, true);
  bool found = false;
  auto first = [&](const bson_t* doc) -> Status {
    // Once a document has been decoded, later ones are passed over, so `decode` never overwrites
    // its first result.
    if (found) return {};
    Status decoded = decode.Take(doc);
    if (!decoded) return decoded;
    // Set only after a successful decode. A failed decode ends the search as an error, which
    // leaves false to mean that nothing matched.
    found = true;
    return {};
  };
  FuncSink sink(first);
  Status st = ForEach(s, coll, filter, find_opts, sink);
  if (!st) return st.error();
  return found;
}

Result<std::string> RepoAddDoc(const RepoSession& s, std::string_view collectName, const Map& doc) {
  bson_iter_t it;
  bson_oid_t oid;
  const bson_t* to_insert = doc.get();
  Map with_id;
  if (bson_iter_init_find(&it, doc.get(), "_id")) {
    if (!BSON_ITER_HOLDS_OID(&it)) {
      throw std::logic_error("RepoAddDoc: the document's _id is not an ObjectID");
    }
    bson_oid_copy(bson_iter_oid(&it), &oid);
  } else {
    // The id goes first, as the store would place it.
    bson_oid_init(&oid, nullptr);
    bson_append_oid(with_id.get(), "_id", 3, &oid);
    bson_concat(with_id.get(), doc.get());
    to_insert = with_id.get();
  }
  db::Collection coll = s.Client->GetCollection(collectName);
  // One insert: nothing when it was written, else how it failed.
  struct Failure {
    bool connection_lost;  // whether the store may have written it
    Error error;
  };
  auto insert = [&]() -> std::optional<Failure> {
    std::optional<Failure> failed;
    (void)Measured(*s.Client, db::StoreOp::kInsert, [&]() -> Status {
      Reply reply;
      bson_error_t error;
      if (mongoc_collection_insert_one(coll.get(), to_insert, nullptr, &reply.doc, &error)) {
        return {};
      }
      failed = Failure{error.domain == MONGOC_ERROR_STREAM, StoreError(error)};
      return failed->error;
    });
    return failed;
  };
  const std::string id = IdText(FromOid(oid));
  std::optional<Failure> failed = insert();
  if (!failed) return id;
  if (!failed->connection_lost) return failed->error;
  // The same document again, under the same id. A refusal (its id taken)
  // or a second lost answer is settled by reading the id: stored, the
  // first insert landed.
  failed = insert();
  if (!failed) return id;
  auto landed = RepoSeachDocMap(s, {.CollectName = std::string(collectName),
                                    .Query = Doc("_id", FromOid(oid)),
                                    .Project = {"_id"}});
  if (landed.ok() && *landed) return id;
  return failed->error;
}

Result<bool> RepoInsertUnique(const RepoSession& s, std::string_view collectName, const Map& doc) {
  db::Collection coll = s.Client->GetCollection(collectName);
  // A taken key is an answer, not a failure.
  return Measured(*s.Client, db::StoreOp::kInsert, [&]() -> Result<bool> {
    Reply reply;
    bson_error_t error;
    if (mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, &reply.doc, &error)) {
      return true;
    }
    // Must be tested before StoreError drops the code. Since false is a successful Result, a taken
    // key does not add to the failed inserts in the figures either.
    if (error.code == MONGOC_ERROR_DUPLICATE_KEY) return false;
    return StoreError(error);
  });
}

Result<DeleteResult> RepoDeleteDoc(const RepoSession& s, std::string_view collectName,
                                   std::string_view id) {
  Map filter = IdFilter(id);
  DocTurn turn(s, "", collectName, filter);
  db::Collection coll = s.Client->GetCollection(collectName);
  return Measured(*s.Client, db::StoreOp::kDelete, [&]() -> Result<DeleteResult> {
    Reply reply;
    bson_error_t error;
    if (!mongoc_collection_delete_one(coll.get(), filter.get(), nullptr, &reply.doc, &error)) {
      return StoreError(error);
    }
    return DeleteResult{ReplyCount(&reply.doc, "deletedCount")};
  });
}

Result<UpdateResult> RepoUpdateSetDoc(const RepoSession& s, std::string_view collectName,
                                      std::string_view id, const Map& value) {
  return Update(s, "", collectName, IdFilter(id), Doc("$set", value), false);
}

Result<UpdateResult> RepoUpdateSetDocsProps(const RepoSession& s, const DocFilterOptions& opts,
                                            const Map& value) {
  return Update(s, opts.Db, opts.CollectName, SingleDocFilter(opts.Query), Doc("$set", value),
                true);
}

Result<std::optional<Map>> RepoSeachDocMap(const RepoSession& s, const DocSearchOptions& opts) {
  std::optional<Map> out;
  auto keep = [&out](const bson_t* doc) -> Status {
    out.emplace(doc);
    return {};
  };
  FuncSink sink(keep);
  // The flag inside `found` needs no look: `out` is filled exactly when a document was found.
  Result<bool> found = detail::SeachFirst(s, opts, sink);
  if (!found.ok()) return found.error();
  return out;
}

// The page is read with one document more than it holds: when that one is
// not there, the page is the last and the total is known without a count
// (the count is the dearest part of a page on a store that counts by
// scanning). Only a page past the end, or a full one, needs the count.
Result<PageResult> RepoPageSearch(const RepoSession& s, const PageSearchOptions& opts) {
  db::Collection coll = s.Client->GetDbCollection(opts.Db, opts.CollectName);
  Map filter = ListFilter(opts.Query, true);
  PageResult result;
  result.Page = opts.Page;
  result.Size = opts.Size;
  const bool paged = opts.Size > 0;
  // Size + 1 would overflow at the largest 64-bit value, so that size is read without the extra
  // document and its total comes from the count.
  const bool look_ahead = paged && opts.Size < std::numeric_limits<int64_t>::max();
  const int64_t skip = paged ? Skip(opts.Page, opts.Size) : 0;
  auto keep = KeepIn(result.List);
  FuncSink sink(keep);
  Status st = ForEach(
      s, coll, filter,
      FindOptions(opts.Project, opts.Sort, look_ahead ? opts.Size + 1 : opts.Size, skip, paged),
      sink);
  if (!st) return st.error();
  const auto read = static_cast<int64_t>(result.List.size());
  // The extra document only proves that more follow. With Size 20, 21 are asked for and at most 20
  // returned.
  if (look_ahead && read > opts.Size) result.List.pop_back();
  // An empty page beyond the first says nothing about the total: at skip 40 there may be 5 matches
  // or 40, so it is counted. A negative skip can't be added up either.
  const bool last_page =
      !paged || (look_ahead && read <= opts.Size && skip >= 0 && (read > 0 || skip == 0));
  if (last_page) {
    // Page 3 of size 20 that reads 7 documents gives 40 + 7 = 47. Without paging skip is 0, and
    // the total is the length of the list.
    result.Total = skip + read;
    return result;
  }
  // A separate command with the same filter, so documents written between the find and the count
  // can make Total disagree with the list.
  Result<int64_t> total = Measured(*s.Client, db::StoreOp::kCount, [&]() -> Result<int64_t> {
    bson_error_t error;
    int64_t n = mongoc_collection_count_documents(coll.get(), filter.get(), nullptr, nullptr,
                                                  nullptr, &error);
    if (n < 0) return StoreError(error);
    return n;
  });
  if (!total.ok()) return total.error();
  result.Total = *total;
  return result;
}

Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& opts, DocSink& decode) {
  db::Collection coll = s.Client->GetDbCollection(opts.Db, opts.CollectName);
  return ForEach(s, coll, ListFilter(opts.Query, false), PageOptions(opts), decode);
}

Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& opts,
                      std::vector<Map>& target) {
  target.clear();
  // The callable is not a DocSink, so this reaches the template in repo.h, which wraps it in a
  // FuncSink and calls the overload above.
  return RepoDocsSearch(s, opts, KeepIn(target));
}

Result<std::vector<Map>> RepoSeachDocsMap(const RepoSession& s, const DocsSearchOptions& opts) {
  db::Collection coll = s.Client->GetCollection(opts.CollectName);
  // With `paged` false the two zeros are ignored, and neither limit nor skip is sent.
  Map find_opts = FindOptions(opts.Project, opts.Sort, 0, 0, false);
  std::vector<Map> docs;
  auto keep = KeepIn(docs);
  FuncSink sink(keep);
  Status st = ForEach(s, coll, ListFilter(opts.Query, false), find_opts, sink);
  if (!st) {
    // A find the store refuses shows on the first read; one that fails
    // after documents came is a reading failure, worth the error log.
    if (!docs.empty()) log::Error(st.error());
    // Documents read before the failure are dropped here, while RepoDocsSearch leaves them in its
    // target.
    return st.error();
  }
  return docs;
}

Status RepoAggregate(const RepoSession& s, const AggregateOptions& opts, DocSink& each) {
  db::Collection coll = s.Client->GetDbCollection(opts.Db, opts.CollectName);
  return Measured(*s.Client, db::StoreOp::kAggregate, [&] {
    // A refused pipeline still yields a cursor, and Drain picks the failure up from it.
    return Drain(Cursor(mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE,
                                                    opts.Pipeline.get(), nullptr, nullptr)),
                 each);
  });
}

Status RepoAggregate(const RepoSession& s, const AggregateOptions& opts, std::vector<Map>& target) {
  target.clear();
  return RepoAggregate(s, opts, KeepIn(target));
}

Result<std::optional<Map>> RepoFindAndModify(const RepoSession& s,
                                             const FindAndModifyOptions& opts) {
  DocTurn turn(s, opts.Db, opts.CollectName, opts.Query);
  db::Collection coll = s.Client->GetDbCollection(opts.Db, opts.CollectName);
  std::unique_ptr<mongoc_find_and_modify_opts_t, FindAndModifyOptsDeleter> fam(
      mongoc_find_and_modify_opts_new());
  mongoc_find_and_modify_opts_set_update(fam.get(), opts.Update.get());
  if (!opts.Sort.empty()) mongoc_find_and_modify_opts_set_sort(fam.get(), opts.Sort.get());
  int flags = MONGOC_FIND_AND_MODIFY_NONE;
  if (opts.Upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
  if (opts.ReturnNew) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
  mongoc_find_and_modify_opts_set_flags(fam.get(),
                                        static_cast<mongoc_find_and_modify_flags_t>(flags));
  Reply reply;
  Status done = Measured(*s.Client, db::StoreOp::kFindAndModify, [&]() -> Status {
    bson_error_t error;
    if (!mongoc_collection_find_and_modify_with_opts(coll.get(), opts.Query.get(), fam.get(),
                                                     &reply.doc, &error)) {
      return StoreError(error);
    }
    return {};
  });
  if (!done) return done.error();
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply.doc, "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return std::optional<Map>();
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  return std::optional<Map>(Map::FromBytes(data, len));
}

}  // namespace tolva::repo
