// How the repository turns a caller's query into the filter it sends. Each
// builds a new document; the caller's query is never changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codec/document.h"
#include "codec/table.h"

namespace tolva::repo {

// Single-document rule (RepoSeachDoc, RepoSeachDocMap,
// RepoUpdateSetDocsProps): every entry copied, except that an "_id" whose
// value is text becomes that text read as an ObjectID, the all-zero id when
// it is not one (so it matches nothing). A non-text "_id" is copied.
codec::Document SingleDocFilter(const codec::Document& query);

// List rule (RepoPageSearch, RepoDocsSearch, RepoSeachDocsMap): entries
// whose value is empty text are dropped, and null entries too when
// `drop_null`; no "_id" conversion.
codec::Document ListFilter(const codec::Document& query, bool drop_null);

// {field: 1, ...} for each distinct name, in the order given.
codec::Document Projection(const std::vector<std::string>& fields);

// Projections named by a record's field table rather than retyped: every
// stored key of the table in table order ("_id" included), or every key but
// those named. Naming a key the table does not have is a programming fault
// (std::logic_error), so a renamed key cannot silently widen a projection.
std::vector<std::string> AllKeys(const model::Table& table);
std::vector<std::string> AllKeysBut(const model::Table& table,
                                    const std::vector<std::string_view>& omitted);
template <model::Record T>
std::vector<std::string> AllKeys() {
  return AllKeys(T::Fields());
}
template <model::Record T>
std::vector<std::string> AllKeysBut(const std::vector<std::string_view>& omitted) {
  return AllKeysBut(T::Fields(), omitted);
}

}  // namespace tolva::repo
