// The generic CRUD controller: create, update, list, delete and (optionally)
// detail routes for one collection, shaped by the hooks of a CRUDOption.
//
//   CRUDOption o;
//   o.Collection = "units";
//   o.NewModel = ...;  o.EmtyModel = ...;  o.JWT = true;
//   o.SearchProject = {"name", "createTime"};
//   CreateCRUD(r, "/units", std::move(o));
//
// gives POST /units/create, POST /units/update, GET /units/list and
// POST /units/delete/:id. Create, update and delete always need a token; the
// list only when JWT is set; detail (GET "%s/detail/:id") exists when
// DetailProject is not empty and needs none.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "codec/record.h"
#include "db/repo/options.h"

namespace tolva::api {

// Builds the record to insert; a null record without failure means "it
// exists already".
using CreateModel = std::function<Result<std::unique_ptr<codec::AnyRecord>>(Context&, ApiSession&)>;
// A fresh, empty record of the collection's kind (the update body is read
// into it).
using EmptyModel = std::function<std::unique_ptr<codec::AnyRecord>(Context&, ApiSession&)>;
// Extra filter entries for the list; each replaces the query's entry of the
// same key.
using SearchFilterFn = std::function<repo::Map(Context&, ApiSession&, const repo::Map& query)>;
// Replaces the list answer.
using SearchPostFn =
    std::function<Reply(const repo::PageResult&, Context&, ApiSession&, const repo::Map& query)>;
// Replaces the delete by id.
using RemoveFn = std::function<Reply(Context&, ApiSession&, const std::string& id)>;
// Sees (and may change) the bound record just before the update writes it.
using Update = std::function<void(Context&, ApiSession&, codec::AnyRecord&)>;

struct CRUDOption {
  std::string Collection;
  CreateModel NewModel;       // absent: no create route
  EmptyModel EmtyModel;       // required when the update route exists
  SearchFilterFn SearchFilter;
  SearchPostFn SearchPostProcess;
  std::optional<repo::Map> SearchSort;
  RemoveFn Remove;
  bool JWT = false;
  std::vector<std::string> SearchProject;
  std::vector<std::string> DetailProject;
  Update OnUpdate;
  bool noUpdate = false;
};

// Registers the routes of `option` under `prefix` on the group. The option
// is kept by the routes and never changed afterwards.
void CreateCRUD(ApiRouter& router, std::string_view prefix, CRUDOption option);

// The query with every entry of `extra` written into it (an entry of the
// same key is replaced in place).
repo::Map MergeQuery(const repo::Map& query, const repo::Map& extra);

}  // namespace tolva::api
