// Suppliers' price lists and pricing schemes through the real port against
// FerretDB: the required ids and the one-entry rules of create (each list
// on its own), the supplier filter and its refusal of non-text values, the
// join of each listed price with the record it prices (an empty record
// when that is gone), the stamps of update, and the token on every route.
#include "db/model/supplier_price.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <set>
#include <thread>

#include "codec/record.h"
#include "db/model/catalogue.h"
#include "db/repo/doc.h"
#include "db/repo/repo.h"
#include "support/http_test.h"

namespace tolva::testing {
namespace {

std::vector<std::string> Keys(const rapidjson::Value& object) {
  std::vector<std::string> keys;
  for (const auto& m : object.GetObject()) keys.emplace_back(m.name.GetString());
  return keys;
}

// Distinct supplier ids, one per use.
std::string NewSupplierId() {
  static int next = 1;
  char hex[25];
  std::snprintf(hex, sizeof hex, "65a1b2c3d4e5f607%08x", next++);
  return hex;
}

constexpr const char* kZeroId = "000000000000000000000000";

// One of the three price lists: its routes, the key of the joined record,
// its duplicate text, and how a record of the item it prices is stored.
struct PriceList {
  std::string prefix;
  std::string info;
  std::string duplicate;
  std::function<std::string(const std::string& name)> store_item;
};

class SupplierPriceTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("h5supplierprice"); }
  static void TearDownTestSuite() { StopService(); }

  static std::string Create(const std::string& prefix, const std::string& body) {
    Envelope e = Call("POST", prefix + "/create", body);
    EXPECT_EQ(e.errorNo, 200) << body << ": " << e.errorDesc;
    return e.errorNo == 200 ? e.Text() : "";
  }
  static std::string PriceBody(const std::string& product, const std::string& supplier,
                               double price = 1.5) {
    return R"({"productId":")" + product + R"(","supplierId":")" + supplier + R"(","price":)" +
           std::to_string(price) + "}";
  }
  static Envelope List(const std::string& prefix, const std::string& query) {
    return Call("GET", prefix + "/list?size=100&query=" + UrlEncode(query));
  }
  static Envelope ListOf(const std::string& prefix, const std::string& supplier) {
    return List(prefix, R"({"supplierId":")" + supplier + R"("})");
  }

  template <class Item>
  static std::string StoreItem(const std::string& name) {
    Item item;
    item.Name = name;
    item.Unit = "张";
    item.Price = 3.25;
    item.CreateTime = Time::Now();
    auto id = repo::RepoAddDoc(Store(), Item::kCollection.name, codec::ToBson(item));
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  static std::vector<PriceList> PriceLists() {
    return {
        {"/supplier/mat", "matInfo", "该材料已经在供应列表里面了", StoreItem<model::Material>},
        {"/supplier/craft", "craftInfo", "该工艺已经在供应列表里面了", StoreItem<model::Craft>},
        {"/supplier/process", "processInfo", "该工序已经在供应列表里面了",
         StoreItem<model::Product>},
    };
  }
};

TEST_F(SupplierPriceTest, EveryRouteNeedsAToken) {
  const std::string supplier = NewSupplierId();
  for (const char* prefix :
       {"/supplier/mat", "/supplier/craft", "/supplier/process", "/supplier/calc"}) {
    for (const char* route : {"/create", "/update", "/list", "/delete/65a1b2c3d4e5f60718293a4b"}) {
      SCOPED_TRACE(std::string(prefix) + route);
      Envelope e = Call(std::string(route) == "/list" ? "GET" : "POST", std::string(prefix) + route,
                        PriceBody("65a1b2c3d4e5f60718293a4b", supplier), false);
      EXPECT_EQ(e.errorNo, 401);
    }
    EXPECT_EQ(ListOf(prefix, supplier).Result()["total"].GetInt(), 0) << prefix;
  }
}

// Each list shows a supplier's own prices, each with the record it prices
// under the list's key; another supplier's prices of the same item are not
// among them.
TEST_F(SupplierPriceTest, ListsASuppliersPricesWithTheirItems) {
  for (const PriceList& list : PriceLists()) {
    SCOPED_TRACE(list.prefix);
    const std::string a = NewSupplierId(), b = NewSupplierId();
    const std::string x = list.store_item("甲" + list.info), y = list.store_item("乙" + list.info);
    const std::string ax = Create(list.prefix, PriceBody(x, a, 1.25));
    const std::string ay = Create(list.prefix, PriceBody(y, a, 2));
    Create(list.prefix, PriceBody(x, b));

    Envelope e = ListOf(list.prefix, a);
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    ASSERT_EQ(e.Result()["total"].GetInt(), 2) << e.result;
    ASSERT_EQ(e.Result()["list"].Size(), 2u);
    EXPECT_EQ(Keys(e.Result()), (std::vector<std::string>{"list", "total", "page", "size"}));
    std::set<std::string> ids;
    for (const auto& entry : e.Result()["list"].GetArray()) {
      ids.insert(entry["_id"].GetString());
      EXPECT_EQ(Keys(entry), (std::vector<std::string>{"_id", "productId", "supplierId", "price",
                                                       "updateTime", list.info}))
          << JsonOf(entry);
      EXPECT_EQ(std::string(entry["supplierId"].GetString()), a);
      const auto& info = entry[list.info.c_str()];
      ASSERT_TRUE(info.IsObject()) << JsonOf(entry);
      EXPECT_EQ(std::string(info["_id"].GetString()), entry["productId"].GetString());
      const bool is_x = entry["productId"].GetString() == x;
      EXPECT_EQ(std::string(info["name"].GetString()), (is_x ? "甲" : "乙") + list.info);
      EXPECT_EQ(std::string(info["unit"].GetString()), "张");
      EXPECT_EQ(entry["price"].GetDouble(), is_x ? 1.25 : 2.0);
    }
    EXPECT_EQ(ids, (std::set<std::string>{ax, ay}));

    EXPECT_EQ(ListOf(list.prefix, b).Result()["total"].GetInt(), 1);
    // Text that spells no id matches nothing rather than everything.
    EXPECT_EQ(ListOf(list.prefix, "not-an-id").Result()["total"].GetInt(), 0);
    EXPECT_EQ(ListOf(list.prefix, "").Result()["total"].GetInt(), 0);
  }
}

// A price whose item was deleted, or that names none, is listed with an
// empty record; entries of one page that price the same item all get it.
TEST_F(SupplierPriceTest, MissingItemsJoinAsEmptyRecords) {
  const std::string supplier = NewSupplierId(), other = NewSupplierId();
  const std::string kept = StoreItem<model::Material>("留下的纸");
  const std::string gone = StoreItem<model::Material>("删掉的纸");
  Create("/supplier/mat", PriceBody(kept, supplier));
  Create("/supplier/mat", PriceBody(gone, supplier));
  Create("/supplier/mat", PriceBody(kept, other));
  // An entry without "productId", as older data may hold.
  model::SupplierPrice bare;
  bare.SupplierId = ObjectId::FromHexOrZero(supplier);
  bare.Price = 9;
  ASSERT_TRUE(
      repo::RepoAddDoc(Store(), model::SupplierPrice::kMaterialPrices.name, codec::ToBson(bare))
          .ok());
  auto deleted = repo::RepoDeleteDoc(Store(), model::Material::kCollection.name, gone);
  ASSERT_TRUE(deleted.ok() && deleted->DeletedCount == 1);

  const std::string empty_record =
      R"({"_id":"000000000000000000000000","name":"","unit":"","price":0,"norm":"","category":"",)"
      R"("remark":"","createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})";
  Envelope e = ListOf("/supplier/mat", supplier);
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  ASSERT_EQ(e.Result()["total"].GetInt(), 3) << e.result;
  for (const auto& entry : e.Result()["list"].GetArray()) {
    const std::string product = entry.HasMember("productId") ? entry["productId"].GetString() : "";
    SCOPED_TRACE(JsonOf(entry));
    if (product == kept) {
      EXPECT_EQ(std::string(entry["matInfo"]["name"].GetString()), "留下的纸");
    } else {
      EXPECT_EQ(JsonOf(entry["matInfo"]), empty_record);
    }
  }

  // Two entries of one page pricing the same paper (the create check is
  // not atomic with the insert, so the store may hold such a pair) share
  // its record.
  model::SupplierPrice twin;
  twin.ProductId = ObjectId::FromHexOrZero(kept);
  twin.SupplierId = ObjectId::FromHexOrZero(other);
  ASSERT_TRUE(
      repo::RepoAddDoc(Store(), model::SupplierPrice::kMaterialPrices.name, codec::ToBson(twin))
          .ok());
  e = ListOf("/supplier/mat", other);
  ASSERT_EQ(e.Result()["total"].GetInt(), 2) << e.result;
  for (const auto& entry : e.Result()["list"].GetArray()) {
    EXPECT_EQ(std::string(entry["matInfo"]["_id"].GetString()), kept) << JsonOf(entry);
    EXPECT_EQ(std::string(entry["matInfo"]["name"].GetString()), "留下的纸") << JsonOf(entry);
  }
}

TEST_F(SupplierPriceTest, CreateNeedsBothIds) {
  const std::string supplier = NewSupplierId();
  const std::string product = StoreItem<model::Material>("必填");
  const std::string cases[] = {
      "{}",
      R"({"supplierId":")" + supplier + R"("})",
      R"({"productId":")" + product + R"("})",
      R"({"productId":"","supplierId":")" + supplier + R"("})",
      R"({"productId":"zz","supplierId":")" + supplier + R"("})",
      R"({"productId":")" + product + R"(","supplierId":")" + kZeroId + R"("})",
  };
  for (const PriceList& list : PriceLists()) {
    for (const std::string& body : cases) {
      SCOPED_TRACE(list.prefix + " " + body);
      Envelope e = Call("POST", list.prefix + "/create", body);
      EXPECT_EQ(e.errorNo, 500);
      EXPECT_EQ(e.errorDesc, "产品ID或供应商Id不能为空");
      EXPECT_EQ(e.result, "null");
    }
    // A body that is no object at all is refused before the ids are looked at.
    for (const std::string body : {"not json", ""}) {
      SCOPED_TRACE(list.prefix + " " + body);
      EXPECT_EQ(Call("POST", list.prefix + "/create", body).errorDesc, "参数解析错误");
    }
    EXPECT_EQ(ListOf(list.prefix, supplier).Result()["total"].GetInt(), 0);
  }
  // A member of the wrong type does not refuse the body: what was read is kept.
  std::string id = Create("/supplier/mat", R"({"productId":")" + product + R"(","supplierId":")" +
                                               supplier + R"(","price":"x"})");
  EXPECT_EQ(id.size(), 24u);
}

// One price per item and supplier in each list; the lists are independent.
TEST_F(SupplierPriceTest, DuplicatePricesAreRefusedPerList) {
  const std::string supplier = NewSupplierId(), other = NewSupplierId();
  const std::string item = "65a1b2c3d4e5f60718aa0001";
  for (const PriceList& list : PriceLists()) {
    SCOPED_TRACE(list.prefix);
    EXPECT_EQ(Create(list.prefix, PriceBody(item, supplier)).size(), 24u);
    Envelope e = Call("POST", list.prefix + "/create", PriceBody(item, supplier, 7));
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, list.duplicate);
    EXPECT_EQ(Create(list.prefix, PriceBody(item, other)).size(), 24u);
    Envelope listed = ListOf(list.prefix, supplier);
    ASSERT_EQ(listed.Result()["total"].GetInt(), 1);
    EXPECT_EQ(listed.Result()["list"][0]["price"].GetDouble(), 1.5);
  }
}

TEST_F(SupplierPriceTest, SupplierQueryThatIsNotTextAborts) {
  const std::string supplier = NewSupplierId();
  Create("/supplier/mat", PriceBody("65a1b2c3d4e5f60718aa0002", supplier));
  for (const char* prefix : {"/supplier/mat", "/supplier/calc"}) {
    for (const char* query :
         {R"({"supplierId":5})", R"({"supplierId":null})", R"({"supplierId":{"$ne":""}})",
          R"({"supplierId":["x"]})", R"({"supplierId":true})"}) {
      SCOPED_TRACE(std::string(prefix) + " " + query);
      Envelope e = List(prefix, query);
      EXPECT_EQ(e.errorNo, 500);
      EXPECT_EQ(e.errorDesc, "系统异常");
    }
  }
  // The service goes on.
  EXPECT_EQ(ListOf("/supplier/mat", supplier).Result()["total"].GetInt(), 1);
}

// An update stamps updateTime and keeps createTime; it checks neither the
// ids nor the one-entry rule.
TEST_F(SupplierPriceTest, UpdateStampsAndChecksNothing) {
  const std::string supplier = NewSupplierId();
  const std::string p1 = "65a1b2c3d4e5f60718aa0011", p2 = "65a1b2c3d4e5f60718aa0012";
  Create("/supplier/craft", PriceBody(p1, supplier));
  const std::string id = Create("/supplier/craft", PriceBody(p2, supplier));
  auto stored = [&] {
    auto found = repo::RepoSeachDoc<model::SupplierPrice>(
        Store(), {.CollectName = std::string(model::SupplierPrice::kCraftPrices.name),
                  .Query = repo::Doc("_id", ObjectId::FromHexOrZero(id))});
    EXPECT_TRUE(found.ok() && *found);
    return found.ok() && *found ? **found : model::SupplierPrice{};
  };
  const model::SupplierPrice before = stored();
  EXPECT_FALSE(before.CreateTime.IsZero());
  EXPECT_FALSE(before.UpdateTime.IsZero());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  Envelope e = Call("POST", "/supplier/craft/update",
                    R"({"_id":")" + id + R"(","productId":")" + p1 + R"(","price":4})");
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(e.result,
            R"({"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null})");
  const model::SupplierPrice after = stored();
  EXPECT_EQ(after.ProductId.Hex(), p1);
  EXPECT_EQ(after.Price, 4);
  EXPECT_EQ(after.CreateTime, before.CreateTime);
  EXPECT_GT(after.UpdateTime, before.UpdateTime);
  EXPECT_EQ(ListOf("/supplier/craft", supplier).Result()["total"].GetInt(), 2);
}

TEST_F(SupplierPriceTest, Schemes) {
  const std::string supplier = NewSupplierId(), other = NewSupplierId();
  auto scheme = [](const std::string& s, const std::string& category) {
    return R"({"supplierId":")" + s + R"(","calc":{"category":")" + category +
           R"(","name":"按面积","param1":"0.5"}})";
  };
  struct Refused {
    std::string body;
    std::string message;
  } refused[] = {
      {R"({"calc":{"category":"纸箱"}})", "供应商Id不能为空"},
      {"not json", "参数解析错误"},
      {R"({"supplierId":")" + supplier + R"("})", "计价方案参数错误"},
      {R"({"supplierId":")" + supplier + R"(","calc":null})", "计价方案参数错误"},
      {R"({"supplierId":")" + supplier + R"(","calc":{"name":"无分类"}})", "计价方案参数错误"},
      {R"({"supplierId":")" + supplier + R"(","calc":{"category":""}})", "计价方案参数错误"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.body);
    Envelope e = Call("POST", "/supplier/calc/create", r.body);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, r.message);
  }
  EXPECT_EQ(ListOf("/supplier/calc", supplier).Result()["total"].GetInt(), 0);

  Create("/supplier/calc", scheme(supplier, "纸箱"));
  Envelope e = Call("POST", "/supplier/calc/create", scheme(supplier, "纸箱"));
  EXPECT_EQ(e.errorNo, 500);
  EXPECT_EQ(e.errorDesc, "相同的分类计价方案只能有一个");
  const std::string bag = Create("/supplier/calc", scheme(supplier, "纸袋"));
  Create("/supplier/calc", scheme(other, "纸箱"));

  e = ListOf("/supplier/calc", supplier);
  ASSERT_EQ(e.Result()["total"].GetInt(), 2) << e.result;
  for (const auto& entry : e.Result()["list"].GetArray()) {
    EXPECT_EQ(Keys(entry), (std::vector<std::string>{"_id", "supplierId", "calc", "updateTime"}))
        << JsonOf(entry);
    EXPECT_EQ(std::string(entry["calc"]["param1"].GetString()), "0.5");
  }

  // An update may give a scheme the category another one already has.
  e = Call("POST", "/supplier/calc/update",
           R"({"_id":")" + bag + R"(","calc":{"category":"纸箱"}})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  e = List("/supplier/calc", R"({"supplierId":")" + supplier + R"(","calc.category":"纸箱"})");
  EXPECT_EQ(e.Result()["total"].GetInt(), 2) << e.result;
}

}  // namespace
}  // namespace tolva::testing
