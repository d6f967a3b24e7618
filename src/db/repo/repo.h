// The repository operations: every ordinary read and write of the handlers
// goes through these nine. They fix how a filter is built from a caller's
// query (db/repo/filter.h), that projections name fields by inclusion, how
// paging turns into limit and skip, what "not found" looks like, and that
// updates use {"$set": value}.
//
// Store failures come back with the store's own message. Invalid id texts
// are never failures: they become the all-zero ObjectID, which matches no
// stored record. Every cursor and pooled client is released before an
// operation returns. All operations may run at the same time from any
// thread.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "codec/record.h"
#include "db/repo/options.h"
#include "db/repo/repo_session.h"

namespace tolva::repo {

// Takes the stored documents of a search one by one (decoding them into the
// caller's target); a failure it returns ends the search with that failure.
class DocSink {
 public:
  virtual Status Take(const bson_t* doc) = 0;

 protected:
  ~DocSink() = default;
};

// A callable `Status(const bson_t*)` as a DocSink.
template <class F>
concept DocDecoder = std::is_invocable_r_v<Status, F&, const bson_t*>;

template <DocDecoder F>
class FuncSink final : public DocSink {
 public:
  explicit FuncSink(F& f) : f_(f) {}
  Status Take(const bson_t* doc) override { return f_(doc); }

 private:
  F& f_;
};

// Inserts `doc` into collection `collectName` of the default database and
// answers the new document's id as 24 hex characters. A document without
// "_id" gets a new ObjectID. An "_id" that is not an ObjectID is a
// programming fault: it throws std::logic_error (the request's abort) before
// anything is written.
Result<std::string> RepoAddDoc(const RepoSession& s, std::string_view collectName, const Map& doc);

// Deletes at most one document whose "_id" is the id text (default
// database). A missing document or an invalid id gives DeletedCount 0.
Result<DeleteResult> RepoDeleteDoc(const RepoSession& s, std::string_view collectName,
                                   std::string_view id);

// {"$set": value} on the one document whose "_id" is the id text (default
// database). Members the value leaves out keep their stored values; a
// missing document gives MatchedCount 0 and no failure.
Result<UpdateResult> RepoUpdateSetDoc(const RepoSession& s, std::string_view collectName,
                                      std::string_view id, const Map& value);

// {"$set": value} on every document matching `Query` (single-document rule).
Result<UpdateResult> RepoUpdateSetDocsProps(const RepoSession& s, const DocFilterOptions& opts,
                                            const Map& value);

// Finds the first matching document (single-document rule; `Sort` decides
// which is first) and decodes it with `decode`. Answers true when found and
// decoded, false with no failure when nothing matched (the target is not
// touched), and the failure for anything else, a decode failure included.
Result<bool> RepoSeachDoc(const RepoSession& s, const DocSearchOptions& opts, DocSink& decode);
template <DocDecoder F>
Result<bool> RepoSeachDoc(const RepoSession& s, const DocSearchOptions& opts, F&& decode) {
  FuncSink<std::remove_reference_t<F>> sink(decode);
  return RepoSeachDoc(s, opts, static_cast<DocSink&>(sink));
}
// The same into a stored record (codec::FromBson) or an AnyRecord.
template <model::Record T>
Result<bool> RepoSeachDoc(const RepoSession& s, const DocSearchOptions& opts, T& target) {
  return RepoSeachDoc(s, opts,
                      [&target](const bson_t* doc) { return codec::FromBson(doc, target); });
}
inline Result<bool> RepoSeachDoc(const RepoSession& s, const DocSearchOptions& opts,
                                 codec::AnyRecord& target) {
  return RepoSeachDoc(s, opts, [&target](const bson_t* doc) { return target.FromBson(doc); });
}

// The same search into a new map: {true, doc} when found; {false, empty map}
// when nothing matched and on every failure, which is not reported.
std::pair<bool, Map> RepoSeachDocMap(const RepoSession& s, const DocSearchOptions& opts);

// One page of the matching documents (list rule, dropping empty texts and
// nulls) with the number of all matching documents. With Size > 0 the find
// has limit Size and skip Size * (Page - 1); a Page below 1 then gives a
// negative skip, which the store refuses, and that failure is returned.
// A failure of the count is ignored and leaves Total at 0.
Result<PageResult> RepoPageSearch(const RepoSession& s, const PageSearchOptions& opts);

// The same find as RepoPageSearch without the count, nulls kept in the
// filter, each document handed to `decode` in order.
Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& opts, DocSink& decode);
template <DocDecoder F>
Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& opts, F&& decode) {
  FuncSink<std::remove_reference_t<F>> sink(decode);
  return RepoDocsSearch(s, opts, static_cast<DocSink&>(sink));
}
// The same into a list of records or of maps; the list is replaced by the
// documents read (those decoded before a failure are kept).
template <model::Record T>
Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& opts, std::vector<T>& target) {
  target.clear();
  return RepoDocsSearch(s, opts, [&target](const bson_t* doc) {
    T record{};
    Status st = codec::FromBson(doc, record);
    if (st) target.push_back(std::move(record));
    return st;
  });
}
Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& opts,
                      std::vector<Map>& target);

// Every matching document of the default database (list rule keeping
// nulls, no paging): {true, docs} on success, {false, {}} when the find or
// the reading fails; a reading failure is written to the error log.
std::pair<bool, std::vector<Map>> RepoSeachDocsMap(const RepoSession& s,
                                                   const DocsSearchOptions& opts);

}  // namespace tolva::repo
