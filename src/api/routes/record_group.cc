#include "api/routes/record_group.h"

#include <string>

#include "api/body.h"
#include "api/idempotency.h"
#include "api/utils.h"
#include "base/time.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/catalogue.h"
#include "db/model/pack.h"
#include "db/model/signature.h"
#include "db/model/supplier.h"
#include "db/repo/filter.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::api::routes {

namespace {

template <model::Stored T>
constexpr std::string_view CollectionOf() {
  return T::kCollection.name;
}

}  // namespace

template <model::Stored T>
Reply RecordRoutes<T>::Create(const Group& group, Context& c, ApiSession& s) {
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
  if (!group.TakenIdRefusal.empty() && !record.Id.IsZero()) {
    // The body names the id: one insert claims it, or tells it is taken.
    auto inserted =
        repo::RepoInsertUnique(s.CreateRepoCtx(), CollectionOf<T>(), codec::ToBson(record));
    if (!inserted.ok()) return inserted.error();
    if (!*inserted) return Error(std::string(group.TakenIdRefusal));
    return Reply::Text(record.Id.Hex());
  }
  if (s.NewRecordId && record.Id.IsZero()) record.Id = *s.NewRecordId;
  auto id = repo::RepoAddDoc(s.CreateRepoCtx(), CollectionOf<T>(), codec::ToBson(record));
  if (!id.ok()) return id.error();
  return Reply::Text(*id);
}

template <model::Stored T>
Reply RecordRoutes<T>::Detail(const Group& group, Context& c, ApiSession& s) {
  std::optional<ObjectId> id = ObjectId::FromHex(c.Param("id"));
  if (!id) return Error("非法id");
  auto found = repo::RepoSeachDoc<T>(s.CreateRepoCtx(), {.Query = repo::Doc("_id", *id)});
  if (!found.ok()) log::Info(found.error().message());
  if (!found.ok() || !*found) return Error("数据未找到");
  if (group.DetailAnswer) return group.DetailAnswer(s, **found);
  return Reply::Json(codec::ToJson(**found));
}

template <model::Stored T>
Reply RecordRoutes<T>::List(const Group& group, Context& c, ApiSession& s) {
  PageQuery q = UtilQueryPageSize(c);
  repo::PageSearchOptions options{.Page = q.page,
                                  .Size = q.size,
                                  .Query = group.ListQuery ? group.ListQuery(q.query) : q.query,
                                  .Sort = repo::SortBy(group.ListSortKey, group.ListSortOrder)};
  if (!group.ListOmits.empty()) options.Project = repo::AllKeysBut<T>(group.ListOmits);
  auto page = repo::RepoPageSearch<T>(s.CreateRepoCtx(), options);
  if (!page.ok()) return page.error();
  return Reply::Json(page->ToJson());
}

template <model::Stored T>
Reply RecordRoutes<T>::Update(const Group& group, Context& c, ApiSession& s) {
  T record{};
  Status read = codec::DecodeJson(c.Body(), record);
  if (!read.ok()) {
    if (group.PrintUnreadUpdate) c.PrintLine(read.error().message());
    return Error("参数错误");
  }
  if (record.Id.IsZero()) return Error("id的为空");
  if (group.PrepareUpdate) {
    Status prepared = group.PrepareUpdate(s, record);
    if (!prepared.ok()) return prepared.error();
  }
  if (group.BeforeUpdate) group.BeforeUpdate(record);
  record.UpdateTime = Time::Now();
  // The id selects the document; writing it back unchanged would add
  // nothing, and some stores refuse "_id" inside "$set".
  const ObjectId id = record.Id;
  record.Id = ObjectId();
  const repo::Map value = codec::ToBson(record);
  auto updated = group.WriteUpdate ? group.WriteUpdate(c, s, CollectionOf<T>(), id, value)
                                   : repo::RepoUpdateSetDoc(s.CreateRepoCtx(), CollectionOf<T>(),
                                                            id.Hex(), value);
  if (!updated.ok()) return updated.error();
  return Reply::Json(updated->ToJson());
}

template <model::Stored T>
Reply RecordRoutes<T>::Delete(const Group& group, Context& c, ApiSession& s) {
  std::string id = c.Param("id");
  if (id.empty()) return Error("id为空");
  auto deleted = group.WriteDelete ? group.WriteDelete(c, s, CollectionOf<T>(), id)
                                   : repo::RepoDeleteDoc(s.CreateRepoCtx(), CollectionOf<T>(), id);
  if (!deleted.ok()) return deleted.error();
  return Reply::Json(deleted->ToJson());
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
  using Routes = RecordRoutes<T>;
  const std::string prefix(group.Prefix);
  std::vector<RouteDoc::Refusal> create = {
      {"参数错误！", "the body is not a JSON object, or a member has the wrong type"}};
  create.insert(create.end(), group.CreateRefusals.begin(), group.CreateRefusals.end());
  RouteDoc detail = group.DetailDoc ? group.DetailDoc() : RouteDoc::Details<T>();
  RouteDoc create_doc = RouteDoc::Creates<T>().Refusing(std::move(create)).Idempotent();
  create_doc.description = std::string(group.CreateDescription);
  create_doc.required = group.CreateRequired;
  r.POST(prefix + "/create",
         IdempotentCreate(CollectionOf<T>(), RecordRoute(group, &Routes::Create)),
         std::move(create_doc));
  r.GET(prefix + "/detail/:id", RecordRoute(group, &Routes::Detail),
        std::move(detail).Refusing(DetailRefusals()));
  r.GET(prefix + "/list", RecordRoute(group, &Routes::List), RouteDoc::Lists<T>());
  r.POST(prefix + "/update", RecordRoute(group, &Routes::Update),
         RouteDoc::Updates<T>().Refusing(UpdateRefusals()));
  r.POST(prefix + "/delete/:id", RecordRoute(group, &Routes::Delete), RouteDoc::Deletes<T>());
}

template struct RecordRoutes<model::Material>;
template struct RecordRoutes<model::Craft>;
template struct RecordRoutes<model::Supplier>;
template struct RecordRoutes<model::Signature>;
template struct RecordRoutes<model::Product>;
template struct RecordRoutes<model::Pack>;
template struct RecordRoutes<model::ProductPlan>;
template struct RecordRoutes<model::PurchaseBill>;
template struct RecordRoutes<model::ProduceBill>;
template struct RecordRoutes<model::ProductBill>;

template void AddRecordGroup(ApiRouter&, const RecordGroup<model::Material>&);
template void AddRecordGroup(ApiRouter&, const RecordGroup<model::Craft>&);
template void AddRecordGroup(ApiRouter&, const RecordGroup<model::Supplier>&);
template void AddRecordGroup(ApiRouter&, const RecordGroup<model::Signature>&);
template void AddRecordGroup(ApiRouter&, const RecordGroup<model::Pack>&);
template void AddRecordGroup(ApiRouter&, const RecordGroup<model::ProductPlan>&);

}  // namespace tolva::api::routes
