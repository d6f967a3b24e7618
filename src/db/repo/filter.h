// How the repository turns a caller's query into the filter it sends. Each
// builds a new document; the caller's query is never changed.
#pragma once

#include <string>
#include <vector>

#include "codec/document.h"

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

}  // namespace tolva::repo
