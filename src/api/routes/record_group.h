// The hand-written groups on one record kind (materials, crafts,
// suppliers, signatures): create, detail, list, update and delete, none of them behind
// a token, with the messages they share. A RecordGroup describes what sets
// one group apart: the rules a new record must pass, what an update changes
// before it writes, and how the list reads the caller's query.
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
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/controller.h"
#include "api/route_doc.h"
#include "api/router.h"
#include "codec/table.h"
#include "db/repo/doc.h"

namespace tolva::api::routes {

template <model::Stored T>
struct RecordGroup {
  std::string_view Prefix;  // "/material"
  // The message of the first rule a record to create breaks; nothing when
  // it passes them all.
  std::optional<std::string_view> (*CreateCheck)(const T&) = nullptr;
  // CreateCheck's messages, in its order, each with the rule it tells of
  // (for the API description).
  std::vector<RouteDoc::Refusal> CreateRefusals{};
  // Whether create prints why a member of the body could not be read (why
  // a body is not an object at all is always printed).
  bool PrintUnreadBody = false;
  // Sets what the service decides on a record to create, whatever the body
  // held; after CreateCheck.
  void (*BeforeCreate)(T&) = nullptr;
  // The list's order: by this key, descending (-1) or ascending (1).
  std::string_view ListSortKey = "createTime";
  int ListSortOrder = -1;
  // Changes the record read from an update body before it is written.
  void (*BeforeUpdate)(T&) = nullptr;
  // The caller's list query as the store is to search it.
  repo::Map (*ListQuery)(const repo::Map&) = nullptr;
};

template <model::Stored T>
void AddRecordGroup(ApiRouter& r, const RecordGroup<T>& group);

// The detail of one record of kind T by the path parameter "id": "非法id"
// for an id that is not 24 hex digits, "数据未找到" when no record has it
// (or the store failed, which goes to the log).
template <model::Stored T>
Reply GetRecordById(Context& c, ApiSession& s);
// Its refusals, and those of the groups' update, for the API description.
std::vector<RouteDoc::Refusal> DetailRefusals();
std::vector<RouteDoc::Refusal> UpdateRefusals();

// A text entry of the caller's query: nothing when the key is absent. Any
// other value (a number, null, an object) is a fault of the request that
// the handler does not survive: it throws, and the request gets the abort
// answer.
std::optional<std::string> QueryTextOrAbort(const repo::Map& query, std::string_view key);

}  // namespace tolva::api::routes
