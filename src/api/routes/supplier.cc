#include "api/routes/supplier.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/query_members.h"
#include "api/routes/record_group.h"
#include "api/utils.h"
#include "base/object_id.h"
#include "db/model/catalogue.h"
#include "db/model/supplier.h"
#include "db/model/supplier_price.h"
#include "db/repo/doc.h"
#include "db/repo/ids.h"
#include "db/repo/repo.h"

namespace tolva::api::routes {

namespace {

std::optional<std::string_view> SupplierRules(const model::Supplier& supplier) {
  if (supplier.Name.empty()) return "供应商名为空";
  if (supplier.Address.empty()) return "供应商地址为空";
  if (supplier.Phone.empty()) return "供应商联系电话为空";
  return std::nullopt;
}

// A "category" in the list query selects the suppliers whose "categorys"
// hold it.
repo::Map SupplierListQuery(const repo::Map& query) {
  std::optional<std::string> category = QueryMembers(query).Text("category");
  if (!category) return query;
  return repo::Merge(repo::Without(query, {"category"}),
                     repo::Doc("categorys", repo::In(std::vector{*category})));
}

using Ids = std::vector<ObjectId>;

// The suppliers of the entries of price list `where` that match `filter`,
// in the store's order, repeats kept. An entry whose "supplierId" is not an
// id names nobody and is left out.
Status SuppliersPricing(const repo::RepoSession& s, model::Collection where, repo::Map filter,
                        Ids& suppliers) {
  suppliers.clear();
  auto take = [&suppliers](const bson_t* entry) -> Status {
    if (std::optional<ObjectId> supplier = repo::IdAt(entry, "supplierId")) {
      suppliers.push_back(*supplier);
    }
    return {};
  };
  return repo::RepoDocsSearch(s,
                              {.Db = std::string(where.db),
                               .CollectName = std::string(where.name),
                               .Query = std::move(filter),
                               .Project = {"supplierId"}},
                              take);
}

// The suppliers pricing any craft of the category of craft `craftId`. The
// join runs as two finds (the crafts of that category, then the price
// entries of those crafts), which every store of the MongoDB protocol
// answers; it selects the entries a lookup from the price list into the
// crafts would.
Status SuppliersPricingCraftsLike(const repo::RepoSession& s, const std::string& craftId,
                                  Ids& suppliers) {
  auto craft = repo::RepoSeachDoc<model::Craft>(
      s, {.Query = repo::Doc("_id", repo::IdFromText(craftId)), .Project = {"category"}});
  if (!craft.ok()) return craft.error();
  if (!*craft) return Error("没有对应的工艺信息");
  // Equality written as a one-element "$in": an empty category is then
  // matched as the text it is (crafts without one are stored without it,
  // so it matches none of them) rather than dropped from the filter, which
  // would match every craft.
  std::vector<model::Craft> kin;
  Status found = repo::RepoDocsSearch(
      s,
      {.Query = repo::Doc("category", repo::In(std::vector{(*craft)->Category})),
       .Project = {"_id"}},
      kin);
  if (!found.ok()) return found;
  Ids kinIds;
  kinIds.reserve(kin.size());
  for (const model::Craft& k : kin) kinIds.push_back(k.Id);
  if (kinIds.empty()) {
    suppliers.clear();
    return {};
  }
  return SuppliersPricing(s, model::SupplierPrice::kCraftPrices,
                          repo::Doc("productId", repo::In(kinIds)), suppliers);
}

// The ids once each, in order of first appearance.
Ids Distinct(const Ids& ids) {
  Ids out;
  std::set<ObjectId> seen;
  for (const ObjectId& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

Reply GetPlanSuppliers(Context& c, ApiSession& s) {
  PageQuery q = UtilQueryPageSize(c);
  auto page = LookupPlanSuppliers(s.CreateRepoCtx(), q.page, q.size, q.query);
  if (!page.ok()) return page.error();
  return Reply::Json(page->ToJson());
}

}  // namespace

Result<repo::PageResult> LookupPlanSuppliers(const repo::RepoSession& s, int64_t page, int64_t size,
                                             const repo::Map& query) {
  const repo::PageResult empty{.Page = page, .Size = size};
  const QueryMembers member(query);
  Ids suppliers;
  // A failed search of a material's or a product's prices answers the
  // empty page, as when nobody prices the item.
  if (auto mat = member.Text("matId")) {
    if (mat->empty()) return Error("matId(string)为空");
    Status st = SuppliersPricing(s, model::SupplierPrice::kMaterialPrices,
                                 repo::Doc("productId", repo::IdFromText(*mat)), suppliers);
    if (!st.ok()) return empty;
  }
  if (auto craft = member.Text("craftId")) {
    Status st = SuppliersPricingCraftsLike(s, *craft, suppliers);
    if (!st.ok()) return st.error();
    if (suppliers.empty()) return empty;
  }
  if (auto product = member.Text("productId")) {
    if (product->empty()) return Error("productId(string)为空");
    Status st = SuppliersPricing(s, model::SupplierPrice::kProductPrices,
                                 repo::Doc("productId", repo::IdFromText(*product)), suppliers);
    if (!st.ok()) return empty;
  }
  Ids distinct = Distinct(suppliers);
  if (distinct.empty()) return empty;
  return repo::RepoPageSearch<model::Supplier>(s, {.Page = page,
                                                   .Size = size,
                                                   .Query = repo::Doc("_id", repo::In(distinct)),
                                                   .Sort = repo::SortBy("createTime", -1)});
}

void Supplier(ApiRouter& r) {
  AddRecordGroup<model::Supplier>(r,
                                  {.Prefix = "/supplier",
                                   .CreateCheck = SupplierRules,
                                   .CreateRefusals = {{"供应商名为空", "\"name\" is empty"},
                                                      {"供应商地址为空", "\"address\" is empty"},
                                                      {"供应商联系电话为空", "\"phone\" is empty"}},
                                   .CreateRequired = {"name", "address", "phone"},
                                   .PrintUnreadBody = true,
                                   .ListQuery = SupplierListQuery});
  RouteDoc lookup = RouteDoc::Lists<model::Supplier>();
  lookup.summary = "The suppliers that price the item the query names";
  for (RouteDoc::Param& p : lookup.query) {
    if (p.name != "query") continue;
    p.description =
        "a JSON object naming the item by one of \"matId\" (a material), \"craftId\" (a "
        "craft: the suppliers of any craft of its category) or \"productId\" (a finished "
        "product), 24 hex digits";
  }
  lookup = std::move(lookup).Refusing(
      {{"matId(string)为空", "the query's \"matId\" is empty text"},
       {"没有对应的工艺信息", "no craft has the query's \"craftId\""},
       {"productId(string)为空", "the query's \"productId\" is empty text"}});
  r.GET("/plan/supplier/list", GetPlanSuppliers, std::move(lookup));
}

}  // namespace tolva::api::routes
