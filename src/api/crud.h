// The generic CRUD controller: create, update, list, delete and (optionally)
// detail routes for one collection, shaped by the hooks of a CRUDOption.
// Most groups build the option from their record with CRUDFor:
//
//   CreateCRUD(r, "/units", CRUDFor<model::Unit>({.CreateStamps = kStampCreateTime}));
//
// gives POST /units/create, POST /units/update, GET /units/list and
// POST /units/delete/:id on the record's collection. Create, update and
// delete always need a token; the list only when JWT is set; detail
// (GET "%s/detail/:id") exists when DetailProject is not empty and needs
// none.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/body.h"
#include "api/route_doc.h"
#include "api/router.h"
#include "base/time.h"
#include "codec/record.h"
#include "codec/table.h"
#include "db/repo/filter.h"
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
  CreateModel NewModel;  // absent: no create route
  // The established name of the empty-record hook, spelled so throughout.
  EmptyModel EmtyModel;  // required when the update route exists
  SearchFilterFn SearchFilter;
  SearchPostFn SearchPostProcess;
  std::optional<repo::Map> SearchSort;
  RemoveFn Remove;
  bool JWT = false;
  std::vector<std::string> SearchProject;
  std::vector<std::string> DetailProject;
  Update OnUpdate;
  bool noUpdate = false;
  // The record kind of the collection, for the API description; CRUDFor
  // sets it.
  const model::Table* Record = nullptr;
  // The refusals of a NewModel of the group's own after that of an
  // unreadable body, for the API description.
  std::vector<RouteDoc::Refusal> CreateRefusals;
};

// Registers the routes of `option` under `prefix` on the group. The option
// is kept by the routes and never changed afterwards.
void CreateCRUD(ApiRouter& router, std::string_view prefix, CRUDOption option);

// The query with every entry of `extra` written into it (an entry of the
// same key is replaced in place).
repo::Map MergeQuery(const repo::Map& query, const repo::Map& extra);

// Times set on a record before the store sees it, each from its own
// reading of the clock.
enum Stamps : unsigned {
  kNoStamps = 0,
  kStampCreateTime = 1,  // CreateTime
  kStampUpdateTime = 2,  // UpdateTime
};
constexpr Stamps operator|(Stamps a, Stamps b) { return Stamps(unsigned(a) | unsigned(b)); }

// What a group asks of CRUDFor besides its record kind.
struct RecordCRUD {
  // Set on the record the create route inserts.
  Stamps CreateStamps = kNoStamps;
  // Set on the record the update route writes, before OnUpdate runs.
  Stamps UpdateStamps = kNoStamps;
  // The list returns every key of the record but these ("_id" always
  // comes back).
  std::vector<std::string_view> ListOmits{};
  // A detail route returning every key but DetailOmits.
  bool Detail = false;
  std::vector<std::string_view> DetailOmits{};
  // The list needs a token too, as on every group of the service.
  bool JWT = true;
  // The group's own update hook, after the stamps.
  Update OnUpdate{};
};

// The stamps on a record of kind T. A stamp T has no member for is a
// programming fault (std::logic_error), found when the routes are built.
template <model::Record T>
void StampTimes(T& record, Stamps stamps) {
  if (stamps & kStampCreateTime) {
    if constexpr (requires { record.CreateTime = Time::Now(); }) {
      record.CreateTime = Time::Now();
    } else {
      throw std::logic_error(std::string(T::Fields().name()) + " has no CreateTime");
    }
  }
  if (stamps & kStampUpdateTime) {
    if constexpr (requires { record.UpdateTime = Time::Now(); }) {
      record.UpdateTime = Time::Now();
    } else {
      throw std::logic_error(std::string(T::Fields().name()) + " has no UpdateTime");
    }
  }
}

// The body read into a fresh record of kind T. A body that is not a JSON
// object fails with "参数解析错误", as the update route answers an
// unreadable body; an object with a member of the wrong type is not
// refused: the members before it are kept, it and those after it stay
// empty.
template <model::Record T>
Result<T> RecordFromBody(Context& c) {
  T record{};
  if (!ReadCreateBody(c, record, WrongMember::kKeepWhatWasRead)) return Error("参数解析错误");
  return record;
}

// The CRUDOption of record kind T stored in collection `where` of the
// default database: create from the body with CreateStamps, update into an
// empty T with UpdateStamps then OnUpdate, and the projections named by T's
// field table. Hooks it leaves empty (filters, post-processing, ...) may be
// set on the answer.
template <model::Record T>
CRUDOption CRUDFor(model::Collection where, const RecordCRUD& how) {
  if (!where.db.empty()) {
    throw std::logic_error("CRUD routes work on the default database only");
  }
  T probe{};
  StampTimes(probe, how.CreateStamps | how.UpdateStamps);  // a missing member fails here

  CRUDOption o;
  o.Collection = std::string(where.name);
  o.NewModel = [stamps = how.CreateStamps](
                   Context& c, ApiSession&) -> Result<std::unique_ptr<codec::AnyRecord>> {
    Result<T> record = RecordFromBody<T>(c);
    if (!record) return record.error();
    StampTimes(*record, stamps);
    return codec::AnyRecord::Of<T>(std::move(*record));
  };
  o.EmtyModel = [](Context&, ApiSession&) { return codec::AnyRecord::Of<T>(); };
  if (how.UpdateStamps != kNoStamps || how.OnUpdate) {
    o.OnUpdate = [stamps = how.UpdateStamps, then = how.OnUpdate](Context& c, ApiSession& s,
                                                                  codec::AnyRecord& record) {
      if (T* r = record.As<T>()) StampTimes(*r, stamps);
      if (then) then(c, s, record);
    };
  }
  o.JWT = how.JWT;
  o.Record = &T::Fields();
  o.SearchProject = repo::AllKeysBut<T>(how.ListOmits);
  if (how.Detail) o.DetailProject = repo::AllKeysBut<T>(how.DetailOmits);
  return o;
}
// The same for a record kind that names its own collection.
template <model::Stored T>
CRUDOption CRUDFor(const RecordCRUD& how) {
  return CRUDFor<T>(T::kCollection, how);
}

}  // namespace tolva::api
