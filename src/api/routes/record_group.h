// The routes on one record kind (materials, crafts, suppliers, signatures,
// packs, plans, and the detail, list, update and delete of the three kinds
// of bills): one implementation of each route, shaped by a small
// description of the group (RecordGroup) that says what sets the group
// apart: the rules a new record must pass, what an update changes before it
// writes and how it writes, how the list reads the caller's query, and what
// the detail answers. None of these routes is behind a token.
//
//   AddRecordGroup<model::Material>(r, {.Prefix = "/material", .CreateCheck = MaterialRules});
//
// registers, in this order and on the record's collection:
//   POST create        the body as a new record; its id as hex text
//   GET  detail/:id    the record with every key
//   GET  list          a page of stored documents, newest first (or in the
//                      group's own order)
//   POST update        the body's non-empty members onto the record of its
//                      "_id"; the store's update result, also when nothing
//                      matched
//   POST delete/:id    the store's delete result
// A group with routes of its own in between (the bills) registers the
// handlers one by one (RecordRoute).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/controller.h"
#include "api/route_doc.h"
#include "api/router.h"
#include "base/object_id.h"
#include "base/result.h"
#include "codec/table.h"
#include "db/repo/doc.h"
#include "db/repo/options.h"
#include "db/repo/repo_session.h"

namespace tolva::api::routes {

template <model::Stored T>
struct RecordGroup {
  std::string_view Prefix;  // "/material"

  // Create.
  // The message of the first rule a record to create breaks; nothing when
  // it passes them all.
  std::optional<std::string_view> (*CreateCheck)(const T&) = nullptr;
  // CreateCheck's messages, in its order, each with the rule it tells of
  // (for the API description).
  std::vector<RouteDoc::Refusal> CreateRefusals{};
  // The members CreateCheck refuses when missing or empty, and what the
  // create route does beyond its summary, for the API description.
  std::vector<std::string_view> CreateRequired{};
  std::string_view CreateDescription{};
  // Whether create prints why a member of the body could not be read (why
  // a body is not an object at all is always printed).
  bool PrintUnreadBody = false;
  // Sets what the service decides on a record to create, whatever the body
  // held; after CreateCheck.
  void (*BeforeCreate)(T&) = nullptr;
  // The refusal of a create whose "_id" a stored record already has; when
  // empty the store's own failure is the answer.
  std::string_view TakenIdRefusal{};

  // Detail: the answer made of the record found; the record itself as JSON
  // when not set. With its own description of the answer (DetailDoc).
  Reply (*DetailAnswer)(ApiSession&, const T&) = nullptr;
  RouteDoc (*DetailDoc)() = nullptr;

  // List.
  // The caller's list query as the store is to search it.
  repo::Map (*ListQuery)(const repo::Map&) = nullptr;
  // Keys the list's documents leave out; every key when empty.
  std::vector<std::string_view> ListOmits{};
  // The list's order: by this key, descending (-1) or ascending (1).
  std::string_view ListSortKey = "createTime";
  int ListSortOrder = -1;

  // Update.
  // Whether update prints why the body could not be read.
  bool PrintUnreadUpdate = false;
  // The group's own checks and settings of the record read from an update
  // body, once it names an id; a failure is the answer, and nothing is
  // written.
  Status (*PrepareUpdate)(ApiSession&, T&) = nullptr;
  // Changes the record read from an update body before it is written;
  // after PrepareUpdate.
  void (*BeforeUpdate)(T&) = nullptr;
  // Writes the update's members ({"$set"}) onto the record of that id;
  // the store's plain "$set" when not set.
  Result<repo::UpdateResult> (*WriteUpdate)(Context&, ApiSession&, std::string_view collection,
                                            const ObjectId& id, const repo::Map& value) = nullptr;

  // Delete.
  // Deletes the record of the path's id text; the store's plain delete
  // when not set.
  Result<repo::DeleteResult> (*WriteDelete)(Context&, ApiSession&, std::string_view collection,
                                            std::string_view id) = nullptr;
};

// The five handlers of a group; each reads the group's description.
template <model::Stored T>
struct RecordRoutes {
  using Group = RecordGroup<T>;
  static Reply Create(const Group& group, Context& c, ApiSession& s);
  // "非法id" for an id that is not 24 hex digits, "数据未找到" when no
  // record has it (or the store failed, which goes to the log).
  static Reply Detail(const Group& group, Context& c, ApiSession& s);
  static Reply List(const Group& group, Context& c, ApiSession& s);
  static Reply Update(const Group& group, Context& c, ApiSession& s);
  static Reply Delete(const Group& group, Context& c, ApiSession& s);
};

// One route of a group as a handler; the handler keeps a copy of the
// description (a handful of pointers).
//   r.GET(p + "/detail/:id", RecordRoute(group, &RecordRoutes<T>::Detail), ...);
template <model::Stored T>
Handler RecordRoute(const RecordGroup<T>& group,
                    Reply (*route)(const RecordGroup<T>&, Context&, ApiSession&)) {
  return [group, route](Context& c, ApiSession& s) { return route(group, c, s); };
}

template <model::Stored T>
void AddRecordGroup(ApiRouter& r, const RecordGroup<T>& group);

// The refusals of the detail and update routes, for the API description.
std::vector<RouteDoc::Refusal> DetailRefusals();
std::vector<RouteDoc::Refusal> UpdateRefusals();

}  // namespace tolva::api::routes
