// The generic CRUD controller on the real settings routes, through the real
// port, against FerretDB: create, update (which cannot clear a field), list
// with its paging and query parameters, delete, the token on every route,
// and the default rule of pricing schemes.
#include <gtest/gtest.h>

#include "support/http_test.h"

namespace tolva::testing {
namespace {

class SettingTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("h5settings"); }
  static void TearDownTestSuite() { StopService(); }

  static std::string Create(const std::string& group, const std::string& body) {
    Envelope e = Call("POST", "/" + group + "/create", body);
    EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    return e.Text();
  }
  // The list items matching a query (as JSON text).
  static Envelope List(const std::string& group, const std::string& query,
                       const std::string& more = "") {
    return Call("GET", "/" + group + "/list?size=100&query=" + UrlEncode(query) + more);
  }
  // The one stored item with that id, as JSON text ("" when absent).
  static std::string Item(const std::string& group, const std::string& id) {
    Envelope e = List(group, "{}", "&size=1000");
    for (const auto& item : e.Result()["list"].GetArray()) {
      if (item["_id"].GetString() == id) return JsonOf(item);
    }
    return "";
  }
};

TEST_F(SettingTest, EveryRouteNeedsAToken) {
  const std::pair<std::string, std::string> routes[] = {{"POST", "/units/create"},
                                                        {"POST", "/cates/update"},
                                                        {"GET", "/info/list"},
                                                        {"POST", "/calc/delete/x"}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    Envelope e = Call(method, path, R"({"name":"sneaky"})", false);
    EXPECT_EQ(e.http, 200);
    EXPECT_EQ(e.errorNo, 401);
    EXPECT_EQ(e.errorDesc, "cookie token is empty");
  }
  // The refused create wrote nothing.
  Envelope e = List("units", R"({"name":"sneaky"})");
  EXPECT_EQ(e.Result()["total"].GetInt(), 0);
}

TEST_F(SettingTest, CreateAndListProjectTheListedFields) {
  std::string id =
      Create("cates",
             R"({"NAME":"纸箱","letterName":"Z","unknown":1,"createTime":"2001-01-01T00:00:00Z"})");
  ASSERT_EQ(id.size(), 24u);
  Envelope e = List("cates", R"({"name":"纸箱"})");
  ASSERT_EQ(e.errorNo, 200);
  EXPECT_EQ(e.Result()["total"].GetInt(), 1);
  EXPECT_EQ(e.Result()["page"].GetInt(), 1);
  EXPECT_EQ(e.Result()["size"].GetInt(), 100);
  const auto& item = e.Result()["list"][0];
  EXPECT_EQ(std::string(item["_id"].GetString()), id);
  EXPECT_EQ(std::string(item["letterName"].GetString()), "Z");
  EXPECT_FALSE(item.HasMember("unknown"));
  // The server sets the time; the body's is overwritten.
  ASSERT_TRUE(item["createTime"].IsString());
  EXPECT_EQ(std::string(item["createTime"].GetString()).substr(0, 4),
            "20" + std::to_string(UnixNow() / 31556952 + 1970 - 2000));
}

// A body that is no object at all is refused (create_body_test.cc); an
// object whose members cannot be read still creates.
TEST_F(SettingTest, CreateBodyWithAWrongTypedMemberStillCreates) {
  for (const char* body : {R"({"name": 5})", R"({"name": ["a"], "createTime": "yesterday"})"}) {
    SCOPED_TRACE(body);
    std::string id = Create("units", body);
    ASSERT_EQ(id.size(), 24u);
    std::string item = Item("units", id);
    rapidjson::Document d;
    d.Parse(item.c_str());
    ASSERT_TRUE(d.IsObject()) << item;
    EXPECT_EQ(d.MemberCount(), 2u) << item;  // _id and createTime only
    EXPECT_TRUE(d.HasMember("createTime"));
  }
  // What was read before a bad member is kept.
  std::string id = Create("info", R"({"companyName":"甲公司","phone":7})");
  EXPECT_NE(Item("info", id).find("甲公司"), std::string::npos);
}

TEST_F(SettingTest, UpdateChangesOnlyWhatItCarries) {
  std::string id = Create("cates", R"({"name":"upd-a","letterName":"Q"})");
  std::string before = Item("cates", id);

  Envelope e = Call("POST", "/cates/update", R"({"_id":")" + id + R"(","letterName":"R"})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(e.result,
            R"({"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null})");
  std::string after = Item("cates", id);
  EXPECT_NE(after.find(R"("letterName":"R")"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("name":"upd-a")"), std::string::npos) << after;
  rapidjson::Document b, a;
  b.Parse(before.c_str());
  a.Parse(after.c_str());
  EXPECT_EQ(std::string(b["createTime"].GetString()), a["createTime"].GetString());

  // An empty text cannot clear a field.
  e = Call("POST", "/cates/update", R"({"_id":")" + id + R"(","name":"","letterName":"S"})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  after = Item("cates", id);
  EXPECT_NE(after.find(R"("name":"upd-a")"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("letterName":"S")"), std::string::npos) << after;

  // The company information keeps its updateTime unless the body carries one.
  std::string info = Create("info", R"({"companyName":"乙"})");
  std::string info_before = Item("info", info);
  e = Call("POST", "/info/update", R"({"_id":")" + info + R"(","phone":"123"})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  rapidjson::Document ib, ia;
  ib.Parse(info_before.c_str());
  std::string info_after = Item("info", info);
  ia.Parse(info_after.c_str());
  EXPECT_EQ(std::string(ib["updateTime"].GetString()), ia["updateTime"].GetString());
  EXPECT_EQ(std::string(ia["phone"].GetString()), "123");
}

TEST_F(SettingTest, RefusedUpdatesWriteNothing) {
  std::string id = Create("units", R"({"name":"keep-me"})");
  std::string before = Item("units", id);
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"name":"changed"})", "文件不存在!"},
      {R"({"_id":"65a1b2c3d4e5f60718293a4b","name":"changed"})", "文件不存在!"},
      {"{\"_id\":\"" + id + "\",\"name\":5}", "参数解析错误"},
      {"{\"_id\":\"" + id + "\",\"name\":\"changed\"", "参数解析错误"},
      {R"({"_id":"not-an-object-id","name":"changed"})", "参数解析错误"},
      {R"({"_id":12,"name":"changed"})", "参数解析错误"},
      {"{\"_id\":\"" + id + "\",\"createTime\":\"yesterday\"}", "参数解析错误"},
      {"[1,2]", "参数解析错误"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    Envelope e = Call("POST", "/units/update", tc.body);
    EXPECT_EQ(e.http, 200);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, tc.message);
    EXPECT_EQ(e.result, "null");
  }
  EXPECT_EQ(Item("units", id), before);
}

TEST_F(SettingTest, Delete) {
  std::string id = Create("units", R"({"name":"to-delete"})");
  Envelope e = Call("POST", "/units/delete/65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(e.errorNo, 200);
  EXPECT_EQ(e.result, R"({"DeletedCount":0})");
  e = Call("POST", "/units/delete/zzzz");
  EXPECT_EQ(e.errorNo, 200);
  EXPECT_EQ(e.result, R"({"DeletedCount":0})");
  EXPECT_NE(Item("units", id), "");
  e = Call("POST", "/units/delete/" + id);
  EXPECT_EQ(e.result, R"({"DeletedCount":1})");
  EXPECT_EQ(Item("units", id), "");
}

TEST_F(SettingTest, ListParameters) {
  for (int i = 0; i < 3; ++i) Create("units", R"({"name":"page-me"})");
  const std::string q = UrlEncode(R"({"name":"page-me"})");
  struct Case {
    std::string params;
    int errorNo;
    int items;  // -1: not checked
    int page, size;
  } cases[] = {
      {"?query=" + q, 200, 3, 1, 10},
      {"?size=&page=&query=" + q, 200, 3, 1, 10},
      {"?size=2&query=" + q, 200, 2, 1, 2},
      {"?size=2&page=2&query=" + q, 200, 1, 2, 2},
      {"?size=%2B2&query=" + q, 200, 2, 1, 2},
      // page abc reads as 0: a negative skip, which the store refuses.
      {"?page=abc&query=" + q, 500, -1, 0, 0},
      // size abc reads as 0: no paging at all.
      {"?size=abc&query=" + q, 200, 3, 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params);
    Envelope e = Call("GET", "/units/list" + tc.params);
    EXPECT_EQ(e.errorNo, tc.errorNo) << e.errorDesc;
    if (tc.errorNo != 200) continue;
    EXPECT_EQ(e.Result()["total"].GetInt(), 3);
    EXPECT_EQ(static_cast<int>(e.Result()["list"].Size()), tc.items);
    EXPECT_EQ(e.Result()["page"].GetInt(), tc.page);
    EXPECT_EQ(e.Result()["size"].GetInt(), tc.size);
  }
}

TEST_F(SettingTest, QueriesThatAreNotPlainFiltersFilterNothing) {
  Create("units", R"({"name":"q-one"})");
  Envelope all = List("units", "{}");
  int total = all.Result()["total"].GetInt();
  ASSERT_GT(total, 0);
  const char* queries[] = {
      "not json",
      "[1,2]",
      "42",
      R"({"$where":"sleep(1000) || true"})",
      R"({"$and":[{"$where":"true"},{"$expr":{"$function":{"body":"x","args":[],"lang":"js"}}}]})",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    Envelope e = List("units", query);
    EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    if (e.errorNo == 200) {
      EXPECT_EQ(e.Result()["total"].GetInt(), total);
    }
  }
  // A plain filter still filters, with the script operator cut out of it.
  Envelope e = List("units", R"({"name":"q-one","$where":"true"})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(e.Result()["total"].GetInt(), 1);
}

// Each list returns the keys its record's table names, less those a group
// leaves out (the schemes' createTime), in stored order.
TEST_F(SettingTest, ListsReturnTheKeysOfTheirRecords) {
  struct Case {
    std::string group;
    std::string body;  // every member set
    std::vector<std::string> keys;
  } cases[] = {
      {"units", R"({"name":"keys-u"})", {"_id", "name", "createTime"}},
      {"cates",
       R"({"name":"keys-c","letterName":"K"})",
       {"_id", "name", "letterName", "createTime"}},
      {"info",
       R"({"address":"a","companyName":"keys-i","phone":"p"})",
       {"_id", "updateTime", "address", "companyName", "phone"}},
      {"calc",
       R"({"category":"keys-k","name":"n","remark":"r","param1":"1","param2":"2","param3":"3",)"
       R"("param4":"4","param5":"5","isDefault":false})",
       {"_id", "category", "name", "remark", "param1", "param2", "param3", "param4", "param5",
        "updateTime", "isDefault"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    std::string id = Create(c.group, c.body);
    rapidjson::Document d;
    std::string item = Item(c.group, id);
    d.Parse(item.c_str());
    ASSERT_TRUE(d.IsObject()) << item;
    std::vector<std::string> keys;
    for (const auto& m : d.GetObject()) keys.emplace_back(m.name.GetString());
    EXPECT_EQ(keys, c.keys) << item;
  }
}

TEST_F(SettingTest, DefaultSchemeRule) {
  auto scheme = [](const std::string& cat, const char* name, bool isDefault) {
    return Create("calc", R"({"category":")" + cat + R"(","name":")" + name + R"(","isDefault":)" +
                              (isDefault ? "true" : "false") + R"(,"param1":"1.5"})");
  };
  auto isDefault = [](const std::string& id) -> std::string {
    rapidjson::Document d;
    std::string item = Item("calc", id);
    d.Parse(item.c_str());
    if (!d.IsObject() || !d.HasMember("isDefault")) return "absent";
    return d["isDefault"].GetBool() ? "true" : "false";
  };
  std::string a = scheme("dft-X", "A", true);
  std::string b = scheme("dft-X", "B", true);
  std::string other = scheme("dft-Y", "C", true);
  // Creating does not enforce one default.
  EXPECT_EQ(isDefault(a), "true");
  EXPECT_EQ(isDefault(b), "true");

  Envelope e =
      Call("POST", "/calc/update", R"({"_id":")" + a + R"(","category":"dft-X","isDefault":true})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(isDefault(a), "true");
  EXPECT_EQ(isDefault(b), "false");
  EXPECT_EQ(isDefault(other), "true");

  // Without "category" in the body no other scheme is reset.
  e = Call("POST", "/calc/update", R"({"_id":")" + b + R"(","isDefault":true})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(isDefault(a), "true");
  EXPECT_EQ(isDefault(b), "true");

  // false is stored; leaving the flag out keeps what is stored.
  e = Call("POST", "/calc/update", R"({"_id":")" + b + R"(","isDefault":false})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(isDefault(b), "false");
  // Every update of a scheme stamps its updateTime.
  auto updateTime = [](const std::string& id) {
    rapidjson::Document d;
    std::string item = Item("calc", id);
    d.Parse(item.c_str());
    return d.IsObject() && d.HasMember("updateTime") ? std::string(d["updateTime"].GetString())
                                                     : "";
  };
  std::string stamped = updateTime(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  e = Call("POST", "/calc/update", R"({"_id":")" + b + R"(","remark":"r"})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_NE(updateTime(b), stamped);
  EXPECT_EQ(isDefault(b), "false");
  EXPECT_EQ(isDefault(a), "true");

  // A category whose text goes on past a NUL is another category: the
  // reset leaves "dft-X" alone.
  std::string nul = scheme("dft-X\\u0000more", "D", false);
  e = Call("POST", "/calc/update",
           R"({"_id":")" + nul + R"(","category":"dft-X\u0000more","isDefault":true})");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(isDefault(nul), "true");
  EXPECT_EQ(isDefault(a), "true");
}

}  // namespace
}  // namespace tolva::testing
