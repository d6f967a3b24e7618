#include "api/routes/supplier_price.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/crud.h"
#include "api/query_members.h"
#include "codec/doc_json.h"
#include "codec/json_writer.h"
#include "codec/record.h"
#include "db/model/catalogue.h"
#include "db/model/supplier_price.h"
#include "db/repo/doc.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::api::routes {

namespace {

// Every new entry of these lists carries both times; an update renews the
// second.
constexpr Stamps kNewEntryStamps = kStampCreateTime | kStampUpdateTime;

// A "supplierId" text in the caller's query is matched as the id it spells
// (text that is not one gives the all-zero id, which matches nothing).
// A value of another kind is a fault of the caller: the request is aborted.
repo::Map SupplierFilter(Context&, ApiSession&, const repo::Map& query) {
  std::optional<ObjectId> supplier = QueryMembers(query).Id("supplierId");
  if (!supplier) return {};
  return repo::Doc("supplierId", *supplier);
}

// A new price of a supplier for an item of the list stored in `where`:
// both ids are required, and a supplier prices an item once per list (the
// check reads before the insert, so it is not atomic with it).
Result<std::unique_ptr<codec::AnyRecord>> NewPrice(Context& c, ApiSession& s,
                                                   model::Collection where,
                                                   const std::string& duplicate) {
  Result<model::SupplierPrice> read = RecordFromBody<model::SupplierPrice>(c);
  if (!read) return read.error();
  model::SupplierPrice& price = *read;
  if (price.ProductId.IsZero() || price.SupplierId.IsZero()) {
    return Error("产品ID或供应商Id不能为空");
  }
  auto existing = repo::RepoSeachDocMap(
      s.CreateRepoCtx(),
      {.CollectName = std::string(where.name),
       .Query = repo::Doc("productId", price.ProductId).Add("supplierId", price.SupplierId),
       .Project = {"_id"}});
  if (!existing.ok()) return existing.error();
  if (*existing) return Error(duplicate);
  StampTimes(price, kNewEntryStamps);
  return codec::AnyRecord::Of(std::move(price));
}

// A new pricing scheme of a supplier: the supplier and the scheme's
// category are required, and a supplier has one scheme per category.
Result<std::unique_ptr<codec::AnyRecord>> NewScheme(Context& c, ApiSession& s) {
  Result<model::SupplierCalcPrice> read = RecordFromBody<model::SupplierCalcPrice>(c);
  if (!read) return read.error();
  model::SupplierCalcPrice& scheme = *read;
  if (scheme.SupplierId.IsZero()) return Error("供应商Id不能为空");
  if (!scheme.Calc || scheme.Calc->Category.empty()) return Error("计价方案参数错误");
  auto existing = repo::RepoSeachDocMap(
      s.CreateRepoCtx(),
      {.CollectName = std::string(model::SupplierCalcPrice::kCollection.name),
       .Query =
           repo::Doc("calc.category", scheme.Calc->Category).Add("supplierId", scheme.SupplierId),
       .Project = {"_id"}});
  if (!existing.ok()) return existing.error();
  if (*existing) return Error("相同的分类计价方案只能有一个");
  StampTimes(scheme, kNewEntryStamps);
  return codec::AnyRecord::Of(std::move(scheme));
}

// The item a listed price entry prices; the all-zero id when the entry has
// none (or holds something else under "productId").
ObjectId PricedId(const repo::Map& entry) {
  model::SupplierPrice price{};
  (void)codec::FromBson(entry.get(), price);  // decoding stops at a member it cannot read
  return price.ProductId;
}

// The records of kind Item with these ids, read with one query. A record
// the store does not give (missing, unreadable, or the store failing) is
// simply not there: a list never fails for its join.
template <model::Stored Item>
std::map<ObjectId, Item> ItemsById(const ApiSession& s, const std::vector<ObjectId>& ids) {
  std::map<ObjectId, Item> found;
  if (ids.empty()) return found;
  auto keep = [&found](const bson_t* doc) -> Status {
    Item item{};
    Status read = codec::FromBson(doc, item);
    if (read) {
      found.emplace(item.Id, std::move(item));
    } else {
      log::Error(read.error());
    }
    return {};
  };
  Status st = repo::RepoDocsSearch(s.CreateRepoCtx(),
                                   {.Db = std::string(Item::kCollection.db),
                                    .CollectName = std::string(Item::kCollection.name),
                                    .Query = repo::Doc("_id", repo::In(ids))},
                                   keep);
  if (!st) log::Error(st.error());
  return found;
}

// The stored entry as a JSON object with one more member at its end.
std::string WithMember(const repo::Map& entry, std::string_view key, std::string_view value_json) {
  std::string json = codec::DocToJson(entry);  // always an object, "{...}"
  json.pop_back();
  if (json.size() > 1) json += ',';
  codec::AppendJsonString(json, key);
  json += ':';
  json += value_json;
  json += '}';
  return json;
}

// The page with each entry joined to the record of the item it prices,
// under `info_key`: an empty record (its "_id" 24 zeros) when the item is
// gone. The items of the whole page come from one query.
template <model::Stored Item>
std::string JoinedPage(const ApiSession& s, const repo::PageResult& page,
                       std::string_view info_key) {
  std::vector<ObjectId> priced;
  priced.reserve(page.List.size());
  for (const repo::Map& entry : page.List) priced.push_back(PricedId(entry));
  std::vector<ObjectId> wanted;
  std::copy_if(priced.begin(), priced.end(), std::back_inserter(wanted),
               [](const ObjectId& id) { return !id.IsZero(); });
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::map<ObjectId, Item> items = ItemsById<Item>(s, wanted);

  const Item missing{};
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  for (size_t i = 0; i < page.List.size(); ++i) {
    auto it = items.find(priced[i]);
    w.Raw(WithMember(page.List[i], info_key,
                     codec::ToJson(it == items.end() ? missing : it->second)));
  }
  w.EndArray();
  w.Key("total");
  w.Int(page.Total);
  w.Key("page");
  w.Int(page.Page);
  w.Key("size");
  w.Int(page.Size);
  w.EndObject();
  return out;
}

// One of the three price lists: entries stored in `where`, pricing records
// of kind Item, listed with that record under `info_key`.
template <model::Stored Item>
CRUDOption PriceList(model::Collection where, std::string duplicate, std::string info_key) {
  CRUDOption o = CRUDFor<model::SupplierPrice>(where, {.CreateStamps = kNewEntryStamps,
                                                       .UpdateStamps = kStampUpdateTime,
                                                       .ListOmits = {"createTime"}});
  o.CreateRefusals = {{"产品ID或供应商Id不能为空", "\"productId\" or \"supplierId\" is empty"},
                      {duplicate, "the supplier already prices this item in this list"}};
  // Create checks the body before it stamps it, so it has a hook of its own.
  o.NewModel = [where, duplicate = std::move(duplicate)](Context& c, ApiSession& s) {
    return NewPrice(c, s, where, duplicate);
  };
  o.SearchFilter = SupplierFilter;
  o.SearchPostProcess = [info_key = std::move(info_key)](const repo::PageResult& page, Context&,
                                                         ApiSession& s, const repo::Map&) {
    return Reply::Json(JoinedPage<Item>(s, page, info_key));
  };
  return o;
}

}  // namespace

void SupplierPrice(ApiRouter& r) {
  CreateCRUD(r, "/supplier/mat",
             PriceList<model::Material>(model::SupplierPrice::kMaterialPrices,
                                        "该材料已经在供应列表里面了", "matInfo"));
  CreateCRUD(r, "/supplier/craft",
             PriceList<model::Craft>(model::SupplierPrice::kCraftPrices,
                                     "该工艺已经在供应列表里面了", "craftInfo"));
  CreateCRUD(r, "/supplier/process",
             PriceList<model::Product>(model::SupplierPrice::kProductPrices,
                                       "该工序已经在供应列表里面了", "processInfo"));

  CRUDOption schemes = CRUDFor<model::SupplierCalcPrice>({.CreateStamps = kNewEntryStamps,
                                                          .UpdateStamps = kStampUpdateTime,
                                                          .ListOmits = {"createTime"}});
  // Create checks the body before it stamps it, so it has a hook of its own.
  schemes.NewModel = NewScheme;
  schemes.CreateRefusals = {
      {"供应商Id不能为空", "\"supplierId\" is empty"},
      {"计价方案参数错误", "\"calc\" is missing or its \"category\" is empty"},
      {"相同的分类计价方案只能有一个", "the supplier already has a scheme of that category"}};
  schemes.SearchFilter = SupplierFilter;
  CreateCRUD(r, "/supplier/calc", std::move(schemes));
}

}  // namespace tolva::api::routes
