// The repository operations: every read and write of the handlers goes
// through these. They fix how a filter is built from a caller's query
// (db/repo/filter.h), that projections name fields by inclusion, how paging
// turns into limit and skip, what "not found" looks like, and that updates
// by id use {"$set": value}. Filters, sorts, updates and pipelines are
// written with the document builder (db/repo/doc.h).
//
// One shape for answers: a failure is always returned, never swallowed; a
// search for one document answers Result<std::optional<...>> (found, not
// found, failed); list searches answer the documents or stream them into a
// DocSink. Store failures come back with the store's own message. Invalid
// id texts are never failures: they become the all-zero ObjectID, which
// matches no stored record.
//
// The typed forms (a model::Record T to decode into) search the collection
// where T is stored (T::kCollection) when the options name none.
//
// Every cursor and pooled client is released before an operation returns.
// All operations may run at the same time from any thread. Writes to one
// document (an update, find-and-modify or delete whose filter names an
// "_id") take turns inside the process, held only around the store call:
// FerretDB does each update as a read, a change and a write of the whole
// document, so two that met would lose one. Reads and inserts take no turn.
#pragma once

#include <bson/bson.h>

#include <optional>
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

namespace detail {

// The options aimed at T's collection when they name none.
template <class T, class Options>
const Options& Aimed(const Options& opts, Options& copy) {
  if constexpr (model::Stored<T>) {
    if (opts.CollectName.empty()) {
      copy = opts;
      copy.Db = std::string(T::kCollection.db);
      copy.CollectName = std::string(T::kCollection.name);
      return copy;
    }
  }
  return opts;
}

// Decodes each document into a T appended to `target`.
template <model::Record T>
auto AppendTo(std::vector<T>& target) {
  return [&target](const bson_t* doc) {
    T record{};
    Status st = codec::FromBson(doc, record);
    if (st) target.push_back(std::move(record));
    return st;
  };
}

// The first document of the search, handed to `decode`; false when none
// matched.
Result<bool> SeachFirst(const RepoSession& s, const DocSearchOptions& opts, DocSink& decode);

}  // namespace detail

// Inserts `doc` into collection `collectName` of the default database and
// answers the new document's id as 24 hex characters. A document without
// "_id" gets a new ObjectID. An "_id" that is not an ObjectID is a
// programming fault: it throws std::logic_error (the request's abort) before
// anything is written. An insert whose connection is lost before its answer
// came may have been written or not: it is sent once more under the same
// id, and a refusal of that one is a success when the id is then found
// stored (the first landed), so a stored document is never answered as a
// failure and never stored twice.
Result<std::string> RepoAddDoc(const RepoSession& s, std::string_view collectName, const Map& doc);

// Inserts `doc` into collection `collectName` of the default database
// unless its "_id" (of any kind: an ObjectID, a text), or a key a unique
// index covers, is taken already: true when it was inserted, false when a
// document with that key is stored (nothing was written then), or the
// store's failure. An insert is one indivisible step on every store the
// service runs on, so this is how one request, and only one, claims a name.
Result<bool> RepoInsertUnique(const RepoSession& s, std::string_view collectName, const Map& doc);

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
// which is first; projected to `Project`). Answers the document, nothing
// when none matched, or the failure (a document T cannot hold included).
Result<std::optional<Map>> RepoSeachDocMap(const RepoSession& s, const DocSearchOptions& opts);
template <model::Record T>
Result<std::optional<T>> RepoSeachDoc(const RepoSession& s, const DocSearchOptions& opts) {
  DocSearchOptions copy;
  std::optional<T> out;
  auto decode = [&out](const bson_t* doc) -> Status {
    T record{};
    Status st = codec::FromBson(doc, record);
    if (st) out = std::move(record);
    return st;
  };
  FuncSink sink(decode);
  Result<bool> found = detail::SeachFirst(s, detail::Aimed<T>(opts, copy), sink);
  if (!found.ok()) return found.error();
  return out;
}

// One page of the matching documents (list rule, dropping empty texts and
// nulls) with the number of all matching documents. With Size > 0 the find
// has limit Size and skip Size * (Page - 1); a Page below 1 then gives a
// negative skip, which the store refuses, and that failure is returned. A
// failure of the count is returned too.
Result<PageResult> RepoPageSearch(const RepoSession& s, const PageSearchOptions& opts);
template <model::Stored T>
Result<PageResult> RepoPageSearch(const RepoSession& s, const PageSearchOptions& opts) {
  PageSearchOptions copy;
  return RepoPageSearch(s, detail::Aimed<T>(opts, copy));
}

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
  PageSearchOptions copy;
  return RepoDocsSearch(s, detail::Aimed<T>(opts, copy), detail::AppendTo(target));
}
Status RepoDocsSearch(const RepoSession& s, const PageSearchOptions& opts,
                      std::vector<Map>& target);

// Every matching document of the default database (list rule keeping
// nulls, no paging), or the failure of the find or of the reading; a
// reading failure is also written to the error log.
Result<std::vector<Map>> RepoSeachDocsMap(const RepoSession& s, const DocsSearchOptions& opts);

// Runs the pipeline and hands every document it yields to `each`, in order,
// as list searches do. Answers the failure of the store or of `each`.
Status RepoAggregate(const RepoSession& s, const AggregateOptions& opts, DocSink& each);
template <DocDecoder F>
Status RepoAggregate(const RepoSession& s, const AggregateOptions& opts, F&& each) {
  FuncSink<std::remove_reference_t<F>> sink(each);
  return RepoAggregate(s, opts, static_cast<DocSink&>(sink));
}
// Into a list of records (the shape of the pipeline's output) or of maps;
// the list is replaced by the documents read.
template <model::Record T>
Status RepoAggregate(const RepoSession& s, const AggregateOptions& opts, std::vector<T>& target) {
  target.clear();
  return RepoAggregate(s, opts, detail::AppendTo(target));
}
Status RepoAggregate(const RepoSession& s, const AggregateOptions& opts, std::vector<Map>& target);

// One indivisible find-and-change (see FindAndModifyOptions): a serial
// counter advanced and created on first use reads
//   RepoFindAndModify<model::Increment>(s, {.Query = Doc("type", letter),
//       .Update = Doc("$inc", Doc("index", 1)), .Upsert = true, .ReturnNew = true});
// Answers the document, nothing when none matched (and none was inserted,
// or ReturnNew is false for an insert), or the failure.
Result<std::optional<Map>> RepoFindAndModify(const RepoSession& s,
                                             const FindAndModifyOptions& opts);
template <model::Record T>
Result<std::optional<T>> RepoFindAndModify(const RepoSession& s, const FindAndModifyOptions& opts) {
  FindAndModifyOptions copy;
  Result<std::optional<Map>> doc = RepoFindAndModify(s, detail::Aimed<T>(opts, copy));
  if (!doc.ok()) return doc.error();
  std::optional<T> out;
  if (*doc) {
    T record{};
    Status st = codec::FromBson((*doc)->get(), record);
    if (!st) return st.error();
    out = std::move(record);
  }
  return out;
}

}  // namespace tolva::repo
