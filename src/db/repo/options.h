// The option records of the repository operations and the values they
// answer with. A `Map` is an ordered BSON document: queries, sorts and the
// documents of list answers keep the order they were built or stored in.
//
// Every `Db` is a database name: empty means the default database named in
// the DSN, anything else is taken through the handle's database cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/document.h"
#include "codec/json_writer.h"
#include "db/repo/doc.h"

namespace tolva::repo {

// RepoUpdateSetDocsProps. `Query` follows the single-document filter rule.
struct DocFilterOptions {
  std::string Db{};
  std::string CollectName{};
  Map Query{};
};

// RepoSeachDoc, RepoSeachDocMap. `Query` follows the single-document rule;
// an empty `Project` returns whole documents; `Sort` ({field: 1 or -1}) is
// used when it has entries and decides which document is first.
struct DocSearchOptions {
  std::string Db{};
  std::string CollectName{};
  Map Query{};
  std::vector<std::string> Project{};
  Map Sort{};
};

// RepoPageSearch, RepoDocsSearch. `Page` counts from 1; `Size` <= 0 means
// no paging. `Sort` is an ordered sort document ({field: 1 or -1, ...}),
// used when it has entries.
struct PageSearchOptions {
  std::string Db{};
  std::string CollectName{};
  int64_t Page = 0;
  int64_t Size = 0;
  Map Query{};
  std::vector<std::string> Project{};
  Map Sort{};
};

// RepoSeachDocsMap: always the default database, no paging.
struct DocsSearchOptions {
  std::string CollectName{};
  Map Query{};
  std::vector<std::string> Project{};
  Map Sort{};
};

// RepoAggregate: the stages of `Pipeline`, in order, over the collection.
struct AggregateOptions {
  std::string Db{};
  std::string CollectName{};
  Array Pipeline{};
};

// RepoFindAndModify: one indivisible change of the first document matching
// `Query` (used as given; `Sort` decides which is first) by the update
// operators of `Update`. With `Upsert`, no match inserts the document the
// query and the update describe. The answer is the whole document as it
// was, or as it is after the change with `ReturnNew` (FerretDB takes no
// projection here).
struct FindAndModifyOptions {
  std::string Db{};
  std::string CollectName{};
  Map Query{};
  Map Sort{};
  Map Update{};
  bool Upsert = false;
  bool ReturnNew = false;
};

// The answer of list endpoints: {"list":[...],"total":n,"page":p,"size":s},
// the list never null. Items are the stored documents as stored (and
// projected), written by codec::WriteDocJson.
struct PageResult {
  std::vector<Map> List{};
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t Size = 0;

  void WriteJson(codec::JsonWriter& w) const;
  std::string ToJson() const;
};

// The store's count record of an update, in JSON
// {"MatchedCount":m,"ModifiedCount":n,"UpsertedCount":u,"UpsertedID":null}.
// No operation that answers with it upserts, so there is never an upserted
// id.
struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;

  void WriteJson(codec::JsonWriter& w) const;
  std::string ToJson() const;
};

// The store's count record of a delete, in JSON {"DeletedCount":n}.
struct DeleteResult {
  int64_t DeletedCount = 0;

  void WriteJson(codec::JsonWriter& w) const;
  std::string ToJson() const;
};

}  // namespace tolva::repo
