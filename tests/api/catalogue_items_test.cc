// Materials, crafts and products through the real port against FerretDB:
// the create rules of each list, what an update writes (the craft remark),
// details with every key, list order and projection, and the token rules
// (materials and crafts open, products behind a token but their detail).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue_client_test_util.h"

namespace tolva::testing {
namespace {

// A well-formed id of 24 hex digits that no test here creates. It passes the check of an id's form
// and reaches the lookup, so it shows how a route answers for a record that is not there.
constexpr const char* kNowhere = "65a1b2c3d4e5f60718293a4b";

// The tests share one service for the whole suite, and nothing clears the records between them.
// What one test stores can therefore show in another's lists, and the counts below hold because
// queries pick names or categories that the other tests do not store beforehand. Detail and Count
// read back through the open routes, so they serve to check what a create or update really left in
// the store.
class CatalogueItemsTest : public CatalogueTest {
 protected:
  static void SetUpTestSuite() { StartService("catalogue_items"); }
  static void TearDownTestSuite() { StopService(); }

  // The stored record through the detail route, as JSON text.
  static std::string Detail(const std::string& group, const std::string& id) {
    // A failed EXPECT does not end the test, so the text returned may then be no record at all.
    // That is why DetailCarriesEveryKey asserts an object before it reads members.
    Envelope a = Get("/" + group + "/detail/" + id);
    EXPECT_EQ(a.errorNo, 200) << a.errorDesc;
    return a.result;
  }
  // Answers the "total" of the list, which counts all matches, not the length of the page: with
  // size=1 and two matches it is still 2.
  static int Count(const std::string& group, const std::string& query) {
    Envelope a = List("/" + group + "/list", query);
    EXPECT_EQ(a.errorNo, 200) << a.errorDesc;
    return a.Result()["total"].GetInt();
  }
};

TEST_F(CatalogueItemsTest, CreateRules) {
  struct Case {
    const char* group;
    const char* body;
    const char* message;  // "" for success
  } cases[] = {
      {"material", R"({"name":"rule-m1"})", "材料类型为空"},
      {"material", R"({"category":"纸张"})", "材料名为空"},
      {"material", R"({"name":"","category":"纸张"})", "材料名为空"},
      {"material", R"({"name":"rule-m1","category":"纸张","price":"cheap"})", "参数错误！"},
      {"material", "not json", "参数错误！"},
      {"material", R"({"name":"rule-m2","category":"纸张"})", ""},
      {"craft", R"({"remark":"rule-c1"})", "工艺名为空"},
      {"craft", R"({"name":7})", "参数错误！"},
      {"craft", R"({"name":"rule-c2"})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.group) + " " + tc.body);
    Envelope a = Post("/" + std::string(tc.group) + "/create", tc.body);
    // An empty message marks a body that must be accepted. The 24 characters are the hex form of a
    // 12-byte ObjectId; a refused create carries the JSON text null as its result instead.
    if (*tc.message == '\0') {
      EXPECT_EQ(a.errorNo, 200) << a.errorDesc;
      EXPECT_EQ(a.Text().size(), 24u) << a.result;
    } else {
      EXPECT_EQ(a.errorNo, 500);
      EXPECT_EQ(a.errorDesc, tc.message);
      EXPECT_EQ(a.result, "null");
    }
  }
  // Nothing of the refused bodies was stored.
  EXPECT_EQ(Count("material", R"({"name":"rule-m1"})"), 0);
  // Four bodies above carry this category, three of them refused, so only "rule-m2" may match.
  // Later tests store materials of the same category, so this test has to run before them, as it
  // does in declaration order.
  EXPECT_EQ(Count("material", R"({"category":"纸张"})"), 1);
  EXPECT_EQ(Count("craft", R"({"remark":"rule-c1"})"), 0);
}

TEST_F(CatalogueItemsTest, DetailCarriesEveryKey) {
  // The body sends one key the record does not know and a time of its own. The first must vanish
  // from the detail and the second must be overruled.
  std::string id =
      Create("craft", R"({"name":"覆膜","unknown":1,"createTime":"2001-01-01T00:00:00Z"})");
  rapidjson::Document d;
  d.Parse(Detail("craft", id).c_str());
  ASSERT_TRUE(d.IsObject());
  const char* keys[] = {"_id",      "name",   "unit",       "price",     "norm",
                        "category", "remark", "createTime", "updateTime"};
  // Has to be an ASSERT: the loop below indexes keys once per member, so a record with more
  // members than names would read past the array. The loop also fixes the order of the keys.
  ASSERT_EQ(d.MemberCount(), std::size(keys));
  size_t i = 0;
  for (const auto& m : d.GetObject()) EXPECT_EQ(std::string(m.name.GetString()), keys[i++]);
  EXPECT_EQ(std::string(d["_id"].GetString()), id);
  EXPECT_EQ(std::string(d["unit"].GetString()), "");
  EXPECT_EQ(d["price"].GetDouble(), 0);
  // The server's clock, in UTC, replaces the body's time.
  std::string created = d["createTime"].GetString();
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_NE(created.substr(0, 4), "2001");
  EXPECT_NE(std::string(d["updateTime"].GetString()), "0001-01-01T00:00:00Z");

  struct Case {
    std::string id;
    // The ids are one too short, one of full length whose last character is no hex digit (the
    // first digit is dropped and "g" added), and one well formed but unknown. Only the last gets
    // as far as the lookup.
    const char* message;
  } refused[] = {{"abc", "非法id"},
                 {std::string(kNowhere).substr(1) + "g", "非法id"},
                 {kNowhere, "数据未找到"}};
  for (const char* group : {"material", "craft", "product"}) {
    for (const auto& tc : refused) {
      SCOPED_TRACE(std::string(group) + " " + tc.id);
      Envelope a = Get("/" + std::string(group) + "/detail/" + tc.id);
      EXPECT_EQ(a.errorNo, 500);
      EXPECT_EQ(a.errorDesc, tc.message);
    }
  }
}

TEST_F(CatalogueItemsTest, CraftUpdateAlwaysWritesTheRemark) {
  std::string craft = Create("craft", R"({"name":"upd-c","remark":"双面"})");
  std::string material =
      Create("material", R"({"name":"upd-m","category":"纸张","remark":"进口"})");
  rapidjson::Document before;
  before.Parse(Detail("craft", craft).c_str());
  // BSON dates hold whole milliseconds. Without the pause, the create and the update could fall
  // into the same one, and the updateTime comparison at the end would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const std::string& group : {std::string("craft"), std::string("material")}) {
    const std::string& id = group == "craft" ? craft : material;
    // The body leaves "remark" out for both groups, which is what separates them below.
    Envelope a = Post("/" + group + "/update", R"({"_id":")" + id + R"(","price":2.5})");
    EXPECT_EQ(a.errorNo, 200) << a.errorDesc;
    EXPECT_EQ(a.result,
              R"({"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null})");
  }
  rapidjson::Document c, m;
  c.Parse(Detail("craft", craft).c_str());
  m.Parse(Detail("material", material).c_str());
  // For a craft, a missing remark is written as a single space over "双面", while the material keeps
  // its old text. A caller who wants to keep a craft's remark must send it again.
  EXPECT_EQ(std::string(c["remark"].GetString()), " ");
  EXPECT_EQ(std::string(m["remark"].GetString()), "进口");
  EXPECT_EQ(c["price"].GetDouble(), 2.5);
  EXPECT_EQ(std::string(c["name"].GetString()), "upd-c");
  // The update renews updateTime only.
  EXPECT_EQ(std::string(c["createTime"].GetString()), before["createTime"].GetString());
  EXPECT_NE(std::string(c["updateTime"].GetString()), before["updateTime"].GetString());
}

TEST_F(CatalogueItemsTest, UpdateAnswers) {
  std::string id = Create("material", R"({"name":"keep","category":"纸张"})");
  std::string before = Detail("material", id);
  struct Case {
    std::string body;
    int errorNo;
    std::string answer;  // errorDesc or, on success, result
  } cases[] = {
      {std::string(R"({"_id":")") + kNowhere + R"(","name":"x"})", 200,
       R"({"MatchedCount":0,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null})"},
      {R"({"name":"x"})", 500, "id的为空"},
      {R"({"_id":")" + id + R"(","name":5})", 500, "参数错误"},
      {R"({"_id":"not-an-id","name":"x"})", 500, "参数错误"},
      {"{", 500, "参数错误"},
  };
  for (const char* group : {"material", "craft"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(group) + " " + tc.body);
      Envelope a = Post("/" + std::string(group) + "/update", tc.body);
      EXPECT_EQ(a.errorNo, tc.errorNo);
      // One column serves both outcomes: the counts when the update succeeds, the error text when
      // it is refused.
      EXPECT_EQ(tc.errorNo == 200 ? a.result : a.errorDesc, tc.answer);
    }
  }
  // Compares the whole record as text, updateTime included, so a refused update may not even renew
  // the time.
  EXPECT_EQ(Detail("material", id), before);
  // The unknown id answered success with zero counts; this checks that the update did not insert a
  // craft instead.
  EXPECT_EQ(Count("craft", R"({"name":"x"})"), 0);
}

TEST_F(CatalogueItemsTest, ListsPutTheNewestFirst) {
  for (const char* group : {"material", "craft"}) {
    SCOPED_TRACE(group);
    std::string older = Create(group, R"({"name":"order","category":"order-cat"})");
    std::string newer = Create(group, R"({"name":"order","category":"order-cat"})");
    // With one record per page and the newest first, page 2 must hold the older of the two.
    Envelope a =
        List("/" + std::string(group) + "/list", R"({"category":"order-cat"})", "&size=1&page=2");
    ASSERT_EQ(a.errorNo, 200) << a.errorDesc;
    EXPECT_EQ(a.Result()["total"].GetInt(), 2);
    EXPECT_EQ(a.ListIds(), std::vector<std::string>{older});
    a = List("/" + std::string(group) + "/list", R"({"category":"order-cat"})");
    EXPECT_EQ(a.ListIds(), (std::vector<std::string>{newer, older}));
  }
}

TEST_F(CatalogueItemsTest, Delete) {
  std::string id = Create("craft", R"({"name":"gone"})");
  // Unlike the detail route, delete does not refuse a malformed id: "zz" gets the same success
  // with a zero count as an unknown id.
  for (const std::string& other : {std::string(kNowhere), std::string("zz")}) {
    Envelope a = Post("/craft/delete/" + other, "");
    EXPECT_EQ(a.errorNo, 200);
    EXPECT_EQ(a.result, R"({"DeletedCount":0})");
  }
  EXPECT_EQ(Post("/craft/delete/" + id, "").result, R"({"DeletedCount":1})");
  EXPECT_EQ(Get("/craft/detail/" + id).errorDesc, "数据未找到");
}

TEST_F(CatalogueItemsTest, ProductsNeedATokenButForTheirDetail) {
  // std::pair deduces const char* for both members whatever the length of the literals, so the
  // elements share one type and can form the list. The delete path ends in "x", no valid id, yet
  // the answer must still be 401.
  for (const auto& [method, path] :
       {std::pair{"POST", "/product/create"}, std::pair{"POST", "/product/update"},
        std::pair{"GET", "/product/list"}, std::pair{"POST", "/product/delete/x"}}) {
    SCOPED_TRACE(path);
    Envelope a = Call(method, path, R"({"name":"sneaky"})", false);
    EXPECT_EQ(a.errorNo, 401);
  }
  // A body that cannot be read still creates (no member is required).
  std::string id = Create("product", R"({"name":"彩盒","norm":"A4","price":"x"})", true);
  ASSERT_EQ(id.size(), 24u);
  rapidjson::Document d;
  d.Parse(Detail("product", id).c_str());  // no token
  // The wrong-typed price did not cost the product its name, whereas a material with such a price
  // is refused.
  EXPECT_EQ(std::string(d["name"].GetString()), "彩盒");
  EXPECT_NE(std::string(d["createTime"].GetString()), "0001-01-01T00:00:00Z");
}

TEST_F(CatalogueItemsTest, ProductListShowsNoTimes) {
  std::string first = Create(
      "product",
      R"({"name":"proj","unit":"个","price":1.5,"norm":"n","category":"c","remark":"r"})", true);
  std::string second = Create("product", R"({"name":"proj"})", true);
  // Goes through Call because the List helper sends no token, and this list requires one.
  Envelope a = Call("GET", "/product/list?query=" + UrlEncode(R"({"name":"proj"})"), "", true);
  ASSERT_EQ(a.errorNo, 200) << a.errorDesc;
  // Store order, and only the stored keys of the projection.
  EXPECT_EQ(a.ListIds(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(
      JsonOf(a.Result()["list"][0]),
      R"({"_id":")" + first +
          R"(","name":"proj","unit":"个","price":1.5,"norm":"n","category":"c","remark":"r"})");
  // Members that were not given at creation are left out here, while a craft's detail fills them
  // with "" or 0.
  EXPECT_EQ(JsonOf(a.Result()["list"][1]), R"({"_id":")" + second + R"(","name":"proj"})");
  // An update renews the time the list does not show.
  rapidjson::Document before;
  // The times are read through the detail route, both before and after the update.
  before.Parse(Detail("product", second).c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  a = Call("POST", "/product/update", R"({"_id":")" + second + R"(","remark":"new"})", true);
  EXPECT_EQ(a.errorNo, 200) << a.errorDesc;
  rapidjson::Document d;
  d.Parse(Detail("product", second).c_str());
  EXPECT_NE(std::string(d["updateTime"].GetString()), before["updateTime"].GetString());
  EXPECT_EQ(std::string(d["remark"].GetString()), "new");
}

}  // namespace
}  // namespace tolva::testing
