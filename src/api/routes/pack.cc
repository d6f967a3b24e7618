#include "api/routes/pack.h"

#include <optional>
#include <string>

#include "api/body.h"
#include "api/routes/record_group.h"
#include "api/utils.h"
#include "base/object_id.h"
#include "base/time.h"
#include "codec/record.h"
#include "db/model/pack.h"
#include "db/repo/doc.h"
#include "db/repo/filter.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::api::routes {

namespace {

constexpr std::string_view kPacks = model::Pack::kCollection.name;

Reply CreatePack(Context& c, ApiSession& s) {
  model::Pack pack{};
  if (!ReadCreateBody(c, pack, WrongMember::kRefuseAndPrint)) return Error("参数错误！");
  if (pack.Name.empty()) return Error("包装名为空");
  pack.CompCounts = pack.Components ? static_cast<int64_t>(pack.Components->size()) : 0;
  pack.CreateTime = Time::Now();
  pack.UpdateTime = Time::Now();
  auto id = repo::RepoAddDoc(s.CreateRepoCtx(), kPacks, codec::ToBson(pack));
  if (!id.ok()) return id.error();
  return Reply::Text(*id);
}

Reply GetPack(Context& c, ApiSession& s) {
  std::optional<ObjectId> id = ObjectId::FromHex(c.Param("id"));
  if (!id) return Error("非法id");
  auto found = repo::RepoSeachDoc<model::Pack>(s.CreateRepoCtx(), {.Query = repo::Doc("_id", *id)});
  if (!found.ok()) log::Info(found.error().message());
  if (!found.ok() || !*found) return Error("数据未找到");
  return Reply::Json(codec::ToJson(**found));
}

// Newest first, without the components.
Reply GetPacks(Context& c, ApiSession& s) {
  PageQuery q = UtilQueryPageSize(c);
  auto page = repo::RepoPageSearch<model::Pack>(
      s.CreateRepoCtx(), {.Page = q.page,
                          .Size = q.size,
                          .Query = q.query,
                          .Project = repo::AllKeysBut<model::Pack>({"components", "createTime"}),
                          .Sort = repo::Doc("createTime", -1)});
  if (!page.ok()) return page.error();
  return Reply::Json(page->ToJson());
}

// The body's non-empty members onto the stored pack; components sent
// replace the stored ones whole, and the component count stays as stored
// unless the body sends one.
Reply UpdatePack(Context& c, ApiSession& s) {
  model::Pack pack{};
  if (!codec::DecodeJson(c.Body(), pack).ok()) return Error("参数错误");
  if (pack.Id.IsZero()) return Error("id的为空");
  pack.UpdateTime = Time::Now();
  // The id selects the document; it is not among the members written.
  const std::string id = pack.Id.Hex();
  pack.Id = ObjectId();
  auto updated = repo::RepoUpdateSetDoc(s.CreateRepoCtx(), kPacks, id, codec::ToBson(pack));
  if (!updated.ok()) return updated.error();
  return Reply::Json(updated->ToJson());
}

// Plans keep their own copy of a pack, so they are left as they are.
Reply DelPack(Context& c, ApiSession& s) {
  const std::string id = c.Param("id");
  if (id.empty()) return Error("id为空");
  auto deleted = repo::RepoDeleteDoc(s.CreateRepoCtx(), kPacks, id);
  if (!deleted.ok()) return deleted.error();
  return Reply::Json(deleted->ToJson());
}

}  // namespace

void Pack(ApiRouter& r) {
  using model::Pack;
  r.POST("/pack/create", CreatePack,
         RouteDoc::Creates<Pack>().Refusing(
             {{"参数错误！", "the body is not a JSON object, or a member has the wrong type"},
              {"包装名为空", "\"name\" is empty"}}));
  r.GET("/pack/detail/:id", GetPack, RouteDoc::Details<Pack>().Refusing(DetailRefusals()));
  r.GET("/pack/list", GetPacks, RouteDoc::Lists<Pack>());
  r.POST("/pack/update", UpdatePack, RouteDoc::Updates<Pack>().Refusing(UpdateRefusals()));
  r.POST("/pack/delete/:id", DelPack, RouteDoc::Deletes<Pack>());
}

}  // namespace tolva::api::routes
