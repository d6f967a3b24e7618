#include "api/routes/record_group.h"

#include <stdexcept>
#include <string>

#include "api/body.h"
#include "api/utils.h"
#include "base/object_id.h"
#include "base/time.h"
#include "codec/record.h"
#include "db/model/catalogue.h"
#include "db/model/signature.h"
#include "db/model/supplier.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::api::routes {

namespace {

template <model::Stored T>
constexpr std::string_view CollectionOf() {
  return T::kCollection.name;
}

template <model::Stored T>
Reply Create(const RecordGroup<T>& group, Context& c, ApiSession& s) {
  T record{};
  const WrongMember rule =
      group.PrintUnreadBody ? WrongMember::kRefuseAndPrint : WrongMember::kRefuse;
  if (!ReadCreateBody(c, record, rule)) return Error("参数错误！");
  if (group.CreateCheck) {
    if (auto broken = group.CreateCheck(record)) return Error(std::string(*broken));
  }
  if (group.BeforeCreate) group.BeforeCreate(record);
  record.CreateTime = Time::Now();
  record.UpdateTime = Time::Now();
  auto id = repo::RepoAddDoc(s.CreateRepoCtx(), CollectionOf<T>(), codec::ToBson(record));
  if (!id.ok()) return id.error();
  return Reply::Text(*id);
}

template <model::Stored T>
Reply List(const RecordGroup<T>& group, Context& c, ApiSession& s) {
  PageQuery q = UtilQueryPageSize(c);
  auto page = repo::RepoPageSearch<T>(
      s.CreateRepoCtx(), {.Page = q.page,
                          .Size = q.size,
                          .Query = group.ListQuery ? group.ListQuery(q.query) : q.query,
                          .Sort = repo::Doc(group.ListSortKey, group.ListSortOrder)});
  if (!page.ok()) return page.error();
  return Reply::Json(page->ToJson());
}

template <model::Stored T>
Reply Update(const RecordGroup<T>& group, Context& c, ApiSession& s) {
  T record{};
  if (!codec::DecodeJson(c.Body(), record).ok()) return Error("参数错误");
  if (record.Id.IsZero()) return Error("id的为空");
  if (group.BeforeUpdate) group.BeforeUpdate(record);
  record.UpdateTime = Time::Now();
  // The id selects the document; writing it back unchanged would add
  // nothing, and some stores refuse "_id" inside "$set".
  std::string id = record.Id.Hex();
  record.Id = ObjectId();
  auto updated =
      repo::RepoUpdateSetDoc(s.CreateRepoCtx(), CollectionOf<T>(), id, codec::ToBson(record));
  if (!updated.ok()) return updated.error();
  return Reply::Json(updated->ToJson());
}

template <model::Stored T>
Reply Delete(Context& c, ApiSession& s) {
  std::string id = c.Param("id");
  if (id.empty()) return Error("id为空");
  auto deleted = repo::RepoDeleteDoc(s.CreateRepoCtx(), CollectionOf<T>(), id);
  if (!deleted.ok()) return deleted.error();
  return Reply::Json(deleted->ToJson());
}

}  // namespace

template <model::Stored T>
Reply GetRecordById(Context& c, ApiSession& s) {
  std::optional<ObjectId> id = ObjectId::FromHex(c.Param("id"));
  if (!id) return Error("非法id");
  auto found = repo::RepoSeachDoc<T>(s.CreateRepoCtx(), {.Query = repo::Doc("_id", *id)});
  if (!found.ok()) log::Info(found.error().message());
  if (!found.ok() || !*found) return Error("数据未找到");
  return Reply::Json(codec::ToJson(**found));
}

std::vector<RouteDoc::Refusal> DetailRefusals() {
  return {{"非法id", "the path's id is not 24 hex digits"},
          {"数据未找到", "no record has that id (or the store failed)"}};
}

std::vector<RouteDoc::Refusal> UpdateRefusals() {
  return {{"参数错误", "the body is not a JSON object, or a member has the wrong type"},
          {"id的为空", "the body has no \"_id\""}};
}

template <model::Stored T>
void AddRecordGroup(ApiRouter& r, const RecordGroup<T>& group) {
  const std::string prefix(group.Prefix);
  std::vector<RouteDoc::Refusal> create = {
      {"参数错误！", "the body is not a JSON object, or a member has the wrong type"}};
  create.insert(create.end(), group.CreateRefusals.begin(), group.CreateRefusals.end());
  // The description is a handful of pointers: each route keeps a copy.
  r.POST(
      prefix + "/create", [group](Context& c, ApiSession& s) { return Create(group, c, s); },
      RouteDoc::Creates<T>().Refusing(std::move(create)));
  r.GET(prefix + "/detail/:id", GetRecordById<T>,
        RouteDoc::Details<T>().Refusing(DetailRefusals()));
  r.GET(
      prefix + "/list", [group](Context& c, ApiSession& s) { return List(group, c, s); },
      RouteDoc::Lists<T>());
  r.POST(
      prefix + "/update", [group](Context& c, ApiSession& s) { return Update(group, c, s); },
      RouteDoc::Updates<T>().Refusing(UpdateRefusals()));
  r.POST(prefix + "/delete/:id", Delete<T>, RouteDoc::Deletes<T>());
}

std::optional<std::string> QueryTextOrAbort(const repo::Map& query, std::string_view key) {
  repo::TextEntry entry = repo::TextAt(query, key);
  switch (entry.kind) {
    case repo::TextEntry::kAbsent:
      return std::nullopt;
    case repo::TextEntry::kText:
      return std::move(entry.text);
    default:
      throw std::invalid_argument("query member \"" + std::string(key) + "\" is not text");
  }
}

template void AddRecordGroup(ApiRouter&, const RecordGroup<model::Material>&);
template void AddRecordGroup(ApiRouter&, const RecordGroup<model::Craft>&);
template void AddRecordGroup(ApiRouter&, const RecordGroup<model::Supplier>&);
template void AddRecordGroup(ApiRouter&, const RecordGroup<model::Signature>&);
template Reply GetRecordById<model::Product>(Context&, ApiSession&);

}  // namespace tolva::api::routes
