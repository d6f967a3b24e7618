// Suppliers and the plan supplier lookup through the real port against
// FerretDB: the create rules in their order, the category filter of the
// list, and the lookup by material, by craft category and by product over
// price entries put straight into the store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/object_id.h"
#include "catalogue_client_test_util.h"
#include "db/model/supplier_price.h"
#include "db/repo/doc.h"
#include "db/repo/repo.h"

namespace tolva::testing {
namespace {

constexpr const char* kNowhere = "65a1b2c3d4e5f60718293a4b";

class SupplierTest : public CatalogueTest {
 protected:
  static void SetUpTestSuite() { StartService("suppliers"); }
  static void TearDownTestSuite() { StopService(); }

  // A new supplier; a pause first, so that creation times differ.
  static std::string NewSupplier(const std::string& name, const std::string& more = "") {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return Create("supplier",
                  R"({"name":")" + name + R"(","address":"a","phone":"1")" + more + "}");
  }
};

TEST_F(SupplierTest, CreateRulesInOrder) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"address":"a","phone":"1"})", "供应商名为空"},
      {R"({"name":"rule-s"})", "供应商地址为空"},
      {R"({"name":"rule-s","phone":"1"})", "供应商地址为空"},
      {R"({"name":"rule-s","address":"a"})", "供应商联系电话为空"},
      {R"({"name":"rule-s","address":"a","phone":1})", "参数错误！"},
      {R"({"name":"rule-s","address":"a","phone":"1","categorys":"纸张"})", "参数错误！"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    Envelope a = Post("/supplier/create", tc.body);
    EXPECT_EQ(a.errorNo, 500);
    EXPECT_EQ(a.errorDesc, tc.message);
  }
  EXPECT_EQ(List("/supplier/list", R"({"name":"rule-s"})").Result()["total"].GetInt(), 0);
}

TEST_F(SupplierTest, DetailAndUpdate) {
  std::string id = NewSupplier("detail-s");
  Envelope a = Get("/supplier/detail/" + id);
  ASSERT_EQ(a.errorNo, 200) << a.errorDesc;
  const char* keys[] = {"_id",       "name",     "address",    "phone",
                        "categorys", "category", "createTime", "updateTime"};
  ASSERT_EQ(a.Result().MemberCount(), std::size(keys)) << a.result;
  size_t i = 0;
  for (const auto& m : a.Result().GetObject())
    EXPECT_EQ(std::string(m.name.GetString()), keys[i++]);
  EXPECT_TRUE(a.Result()["categorys"].IsNull());
  EXPECT_EQ(Get("/supplier/detail/xyz").errorDesc, "非法id");
  EXPECT_EQ(Get(std::string("/supplier/detail/") + kNowhere).errorDesc, "数据未找到");

  // A list that is sent replaces the stored one whole.
  EXPECT_EQ(
      Post("/supplier/update", R"({"_id":")" + id + R"(","categorys":["纸张","印刷"]})").errorNo,
      200);
  EXPECT_EQ(Post("/supplier/update", R"({"_id":")" + id + R"(","categorys":["模切"]})").errorNo,
            200);
  a = Get("/supplier/detail/" + id);
  EXPECT_EQ(JsonOf(a.Result()["categorys"]), R"(["模切"])");
  EXPECT_EQ(std::string(a.Result()["name"].GetString()), "detail-s");

  EXPECT_EQ(Post("/supplier/update", R"({"name":"x"})").errorDesc, "id的为空");
  EXPECT_EQ(Post("/supplier/update", "[").errorDesc, "参数错误");
  a = Post("/supplier/update", std::string(R"({"_id":")") + kNowhere + R"(","name":"x"})");
  EXPECT_EQ(a.errorNo, 200);
  EXPECT_EQ(a.Result()["MatchedCount"].GetInt(), 0);
  EXPECT_EQ(Post("/supplier/delete/" + id, "").result, R"({"DeletedCount":1})");
}

TEST_F(SupplierTest, ListByOneOfTheCategories) {
  std::string both = NewSupplier("cat-s", R"(,"categorys":["纸张","印刷"])");
  std::string print = NewSupplier("cat-s", R"(,"categorys":["印刷"])");
  NewSupplier("cat-s", R"(,"categorys":["纸张"],"category":"印刷")");  // "category" is not searched
  NewSupplier("cat-s");
  Envelope a = List("/supplier/list", R"({"category":"印刷","name":"cat-s"})");
  ASSERT_EQ(a.errorNo, 200) << a.errorDesc;
  EXPECT_EQ(a.ListIds(), (std::vector<std::string>{print, both}));
  EXPECT_EQ(a.Result()["total"].GetInt(), 2);
  EXPECT_EQ(List("/supplier/list", R"({"name":"cat-s"})").Result()["total"].GetInt(), 4);

  // A category that is not text aborts the request; the service goes on.
  for (const char* query :
       {R"({"category":5})", R"({"category":null})", R"({"category":["印刷"]})"}) {
    SCOPED_TRACE(query);
    a = List("/supplier/list", query);
    EXPECT_EQ(a.errorNo, 500);
    EXPECT_EQ(a.errorDesc, "系统异常");
  }
  EXPECT_EQ(List("/supplier/list", R"({"category":"印刷","name":"cat-s"})").errorNo, 200);
}

// Suppliers s1..s4 (s4 newest), materials, crafts of two categories and one
// without, a product, and their price entries.
class PlanSupplierTest : public SupplierTest {
 protected:
  static void SetUpTestSuite() {
    StartService("plan_suppliers");
    for (auto* s : {&s1, &s2, &s3, &s4}) *s = NewSupplier("plan-s");
    m1 = Create("material", R"({"name":"m1","category":"纸张"})");
    unpriced = Create("material", R"({"name":"m2","category":"纸张"})");
    c1 = Create("craft", R"({"name":"c1","category":"印刷"})");
    c2 = Create("craft", R"({"name":"c2","category":"印刷"})");
    c3 = Create("craft", R"({"name":"c3","category":"模切"})");
    c0 = Create("craft", R"({"name":"c0"})");
    p1 = Create("product", R"({"name":"p1"})", true);

    using model::SupplierPrice;
    Price(SupplierPrice::kMaterialPrices, m1, s1);
    Price(SupplierPrice::kMaterialPrices, m1, s2);
    Price(SupplierPrice::kMaterialPrices, m1, s1);  // a second price of s1
    // An entry naming its supplier by text names nobody.
    ASSERT_TRUE(repo::RepoAddDoc(Store(), SupplierPrice::kMaterialPrices.name,
                                 repo::Doc("productId", Id(m1)).Add("supplierId", s3))
                    .ok());
    Price(SupplierPrice::kCraftPrices, c2, s1);  // c2 shares c1's category
    Price(SupplierPrice::kCraftPrices, c3, s2);  // another category
    Price(SupplierPrice::kCraftPrices, c1, s3);
    Price(SupplierPrice::kCraftPrices, c0, s4);  // a craft without category
    Price(SupplierPrice::kProductPrices, p1, s4);
  }

  static ObjectId Id(const std::string& hex) { return ObjectId::FromHexOrZero(hex); }
  static void Price(model::Collection list, const std::string& item, const std::string& supplier) {
    auto added = repo::RepoAddDoc(
        Store(), list.name,
        repo::Doc("productId", Id(item)).Add("supplierId", Id(supplier)).Add("price", 1.5));
    ASSERT_TRUE(added.ok()) << added.error().message();
  }
  static Envelope Lookup(const std::string& query, const std::string& more = "") {
    return List("/plan/supplier/list", query, more);
  }

  static inline std::string s1, s2, s3, s4, m1, unpriced, c0, c1, c2, c3, p1;
};

TEST_F(PlanSupplierTest, ByEachKey) {
  struct Case {
    std::string query;
    std::vector<std::string> suppliers;  // newest first
  } cases[] = {
      {R"({"matId":")" + m1 + R"("})", {s2, s1}},
      {R"({"craftId":")" + c1 + R"("})", {s3, s1}},
      {R"({"craftId":")" + c3 + R"("})", {s2}},
      {R"({"productId":")" + p1 + R"("})", {s4}},
      // The last key of the order matId, craftId, productId decides.
      {R"({"productId":")" + p1 + R"(","matId":")" + m1 + R"("})", {s4}},
      {R"({"matId":")" + m1 + R"(","craftId":")" + c3 + R"("})", {s2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Envelope a = Lookup(tc.query);
    ASSERT_EQ(a.errorNo, 200) << a.errorDesc;
    EXPECT_EQ(a.ListIds(), tc.suppliers);
    EXPECT_EQ(a.Result()["total"].GetInt(), static_cast<int>(tc.suppliers.size()));
  }
  // Paged like any list: total counts every supplier found.
  Envelope a = Lookup(R"({"matId":")" + m1 + R"("})", "&page=2&size=1");
  EXPECT_EQ(a.ListIds(), std::vector<std::string>{s1});
  EXPECT_EQ(a.Result()["total"].GetInt(), 2);
}

TEST_F(PlanSupplierTest, NobodyFoundAnswersTheEmptyPage) {
  const std::string queries[] = {
      "{}",
      R"({"other":"x"})",
      R"({"matId":")" + unpriced + R"("})",
      R"({"matId":"not-an-id"})",
      R"({"productId":")" + unpriced + R"("})",
      // A craft without category shares it with no other craft.
      R"({"craftId":")" + c0 + R"("})",
  };
  for (const auto& query : queries) {
    SCOPED_TRACE(query);
    Envelope a = Lookup(query, "&page=3&size=7");
    EXPECT_EQ(a.errorNo, 200) << a.errorDesc;
    EXPECT_EQ(a.result, R"({"list":[],"total":0,"page":3,"size":7})");
  }
}

TEST_F(PlanSupplierTest, RefusedQueries) {
  struct Case {
    std::string query;
    const char* message;
  } cases[] = {
      {R"({"matId":""})", "matId(string)为空"},
      {R"({"productId":""})", "productId(string)为空"},
      {std::string(R"({"craftId":")") + kNowhere + R"("})", "没有对应的工艺信息"},
      {R"({"craftId":""})", "没有对应的工艺信息"},
      // An id of another list is no craft.
      {R"({"craftId":")" + m1 + R"("})", "没有对应的工艺信息"},
      {R"({"matId":5})", "系统异常"},
      {R"({"craftId":null})", "系统异常"},
      {R"({"productId":{"$ne":""}})", "系统异常"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Envelope a = Lookup(tc.query);
    EXPECT_EQ(a.errorNo, 500);
    EXPECT_EQ(a.errorDesc, tc.message);
  }
  EXPECT_EQ(Lookup(R"({"matId":")" + m1 + R"("})").errorNo, 200);
}

}  // namespace
}  // namespace tolva::testing
