#include "db/repo/repo.h"

#include <memory>
#include <stdexcept>

#include "base/object_id.h"
#include "db/repo/filter.h"
#include "log/log.h"

namespace tolva::repo {
namespace {

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A reply document that libmongoc initialises and this scope destroys.
struct Reply {
  bson_t doc = BSON_INITIALIZER;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { bson_destroy(&doc); }
};

Error StoreError(const bson_error_t& e) { return Error(e.message); }

int64_t ReplyCount(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

Map IdFilter(std::string_view id_text) {
  ObjectId id = ObjectId::FromHexOrZero(id_text);
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, id.bytes().data());
  Map filter;
  bson_append_oid(filter.get(), "_id", 3, &oid);
  return filter;
}

Map SetUpdate(const Map& value) {
  Map update;
  bson_append_document(update.get(), "$set", 4, value.get());
  return update;
}

// The find's options: projection, sort, and paging when size > 0.
Map FindOptions(const std::vector<std::string>& project, const Map& sort, int64_t limit,
                int64_t skip, bool paged) {
  Map opts;
  if (!project.empty()) {
    Map projection = Projection(project);
    bson_append_document(opts.get(), "projection", -1, projection.get());
  }
  if (!sort.empty()) bson_append_document(opts.get(), "sort", -1, sort.get());
  if (paged) {
    bson_append_int64(opts.get(), "limit", -1, limit);
    bson_append_int64(opts.get(), "skip", -1, skip);
  }
  return opts;
}

// Runs the find and hands every document to `each` in order. Answers the
// failure of the find, of the reading, or the first one `each` returns.
Status ForEach(const db::Collection& coll, const Map& filter, const Map& opts, DocSink& each) {
  Cursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    Status st = each.Take(doc);
    if (!st) return st;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return StoreError(error);
  return {};
}

Result<UpdateResult> UpdateSet(const db::Collection& coll, const Map& filter, const Map& value,
                               bool many) {
  Map update = SetUpdate(value);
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
}

// skip = Size * (Page - 1), wrapping around on overflow as 64-bit integers
// do in two's complement (a page number comes straight from the URL).
int64_t Skip(int64_t page, int64_t size) {
  return static_cast<int64_t>(static_cast<uint64_t>(size) * (static_cast<uint64_t>(page) - 1));
}

Map PageOptions(const PageSearchOptions& opts) {
  const bool paged = opts.Size > 0;
  return FindOptions(opts.Project, opts.Sort, opts.Size, paged ? Skip(opts.Page, opts.Size) : 0,
                     paged);
}

}  // namespace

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
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), to_insert, nullptr, &reply.doc, &error)) {
    return StoreError(error);
  }
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return std::string(hex);
}

Result<DeleteResult> RepoDeleteDoc(const RepoSession& s, std::string_view collectName,
                                   std::string_view id) {
  db::Collection coll = s.Client->GetCollection(collectName);
  Map filter = IdFilter(id);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_delete_one(coll.get(), filter.get(), nullptr, &reply.doc, &error)) {
    return StoreError(error);
  }
  return DeleteResult{ReplyCount(&reply.doc, "deletedCount")};
}

Result<UpdateResult> RepoUpdateSetDoc(const RepoSession& s, std::string_view collectName,
                                      std::string_view id, const Map& value) {
  db::Collection coll = s.Client->GetCollection(collectName);
  return UpdateSet(coll, IdFilter(id), value, false);
}

Result<UpdateResult> RepoUpdateSetDocsProps(const RepoSession& s, const DocFilterOptions& opts,
                                            const Map& value) {
  db::Collection coll = s.Client->GetDbCollection(opts.Db, opts.CollectName);
  return UpdateSet(coll, SingleDocFilter(opts.Query), value, true);
}

Result<bool> RepoSeachDoc(const RepoSession& s, const DocSearchOptions& opts, DocSink& decode) {
  db::Collection coll = s.Client->GetDbCollection(opts.Db, opts.CollectName);
  Map filter = SingleDocFilter(opts.Query);
  Map find_opts = FindOptions(opts.Project, opts.Sort, 1, 0, true);
  bson_append_bool(find_opts.get(), "singleBatch", -1, true);
  bool found = false;
  auto first = [&](const bson_t* doc) -> Status {
    if (found) return {};
    Status decoded = decode.Take(doc);
    if (!decoded) return decoded;
    found = true;
    return {};
  };
  FuncSink sink(first);
  Status st = ForEach(coll, filter, find_opts, sink);
  if (!st) return st.error();
  return found;
}

std::pair<bool, Map> RepoSeachDocMap(const RepoSession& s, const DocSearchOptions& opts) {
  Map out;
  Result<bool> found = RepoSeachDoc(s, opts, [&out](const bson_t* doc) -> Status {
    out = Map(doc);
    return {};
  });
  if (!found || !*found) return {false, Map()};
  return {true, std::move(out)};
}

Result<PageResult> RepoPageSearch(const RepoSession& s, const PageSearchOptions& opts) {
  db::Collection coll = s.Client->GetDbCollection(opts.Db, opts.CollectName);
  Map filter = ListFilter(opts.Query, true);
  PageResult result;
  result.Page = opts.Page;
  result.Size = opts.Size;
  auto keep = [&result](const bson_t* doc) -> Status {
    result.List.emplace_back(doc);
    return {};
  };
  FuncSink sink(keep);
  Status st = ForEach(coll, filter, PageOptions(opts), sink);
  if (!st) return st.error();
  bson_error_t error;
  int64_t total = mongoc_collection_count_documents(coll.get(), filter.get(), nullptr, nullptr,
                                                    nullptr, &error);
  if (total > 0) result.Total = total;
  return result;
}

Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& opts, DocSink& decode) {
  db::Collection coll = s.Client->GetDbCollection(opts.Db, opts.CollectName);
  return ForEach(coll, ListFilter(opts.Query, false), PageOptions(opts), decode);
}

Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& opts,
                      std::vector<Map>& target) {
  target.clear();
  return RepoDocsSearch(s, opts, [&target](const bson_t* doc) -> Status {
    target.emplace_back(doc);
    return {};
  });
}

std::pair<bool, std::vector<Map>> RepoSeachDocsMap(const RepoSession& s,
                                                   const DocsSearchOptions& opts) {
  db::Collection coll = s.Client->GetCollection(opts.CollectName);
  Map filter = ListFilter(opts.Query, false);
  Map find_opts = FindOptions(opts.Project, opts.Sort, 0, 0, false);
  Cursor cursor(
      mongoc_collection_find_with_opts(coll.get(), filter.get(), find_opts.get(), nullptr));
  std::vector<Map> docs;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) docs.emplace_back(doc);
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    // A find the store refuses shows on the first read; one that fails
    // after documents came is a reading failure, worth the error log.
    if (!docs.empty()) log::Error(StoreError(error));
    return {false, {}};
  }
  return {true, std::move(docs)};
}

}  // namespace tolva::repo
