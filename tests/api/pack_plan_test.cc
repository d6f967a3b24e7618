// Packs and production plans through the real port against FerretDB, no
// token on any route: the component count taken on create only, the plan
// rules of create, whole replacement of embedded lists on update, the list
// projections and the "packId" filter (and its refusal of non-text values),
// the update time of plans stored under "updteTime" and answered as
// "updateTime", and the bill states of the plan detail read from the three
// bill collections.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "codec/doc_json.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/pack.h"
#include "db/mongo.h"
#include "db/repo/doc.h"
#include "db/repo/ids.h"
#include "db/repo/repo.h"
#include "http_client_test_util.h"
#include "service_harness_test_util.h"
#include "support/peers.h"

namespace tolva::testing {
namespace {

std::string UrlEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Text(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return buf.GetString();
}

std::vector<std::string> Keys(const rapidjson::Value& object) {
  std::vector<std::string> keys;
  for (const auto& m : object.GetObject()) keys.emplace_back(m.name.GetString());
  return keys;
}

struct Envelope {
  int errorNo = 0;
  std::string errorDesc;
  rapidjson::Document doc;
  const rapidjson::Value& Result() const { return doc["result"]; }
  std::string ResultText() const { return Text(doc["result"]); }
};

// Distinct ids, one per use.
std::string NewId() {
  static int next = 1;
  char hex[25];
  std::snprintf(hex, sizeof hex, "66b1c2d3e4f5a607%08x", next++);
  return hex;
}

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

class PackPlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers(Peers::MongoOnly());
    auto mongo = db::MongoDB::Connect(peers_->MongoDsn("hpackplan"));
    ASSERT_TRUE(mongo.ok()) << mongo.error().message();
    mongo_ = *mongo;
    harness_ = new ServiceHarness(TestAppConf(), mongo_, nullptr);
  }
  static void TearDownTestSuite() {
    delete harness_;
    mongo_.reset();
    delete peers_;
  }

  // Every route of these groups is open: no token is sent.
  static Envelope Call(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    HeaderList h;
    if (method == "POST") h.emplace_back("Content-Type", "application/json");
    HttpResponse r = Http(harness_->port(), method, "/tolva" + path, h, body);
    Envelope e;
    e.doc.Parse(r.body.c_str());
    if (r.status != 200 || e.doc.HasParseError() || !e.doc.IsObject()) {
      ADD_FAILURE() << "not an envelope: " << r.raw;
      e.doc.Parse(R"({"errorNo":0,"errorDesc":"","result":null})");
    }
    e.errorNo = e.doc["errorNo"].GetInt();
    e.errorDesc = e.doc["errorDesc"].GetString();
    return e;
  }
  static std::string Create(const std::string& group, const std::string& body) {
    Envelope e = Call("POST", "/" + group + "/create", body);
    EXPECT_EQ(e.errorNo, 200) << body << ": " << e.errorDesc;
    // Creation times order the lists; keep them apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return e.errorNo == 200 && e.Result().IsString() ? e.Result().GetString() : "";
  }
  static Envelope List(const std::string& group, const std::string& query) {
    return Call("GET", "/" + group + "/list?size=100&query=" + UrlEncode(query));
  }
  // The stored document as JSON text, as the store holds it.
  template <model::Stored T>
  static std::string Stored(const std::string& id) {
    auto doc = repo::RepoSeachDocMap(repo::RepoSession(mongo_),
                                     {.CollectName = std::string(T::kCollection.name),
                                      .Query = repo::Doc("_id", repo::IdFromText(id))});
    EXPECT_TRUE(doc.ok() && *doc) << id;
    return doc.ok() && *doc ? codec::DocToJson(**doc) : "";
  }
  // A bill of kind B with that status, straight into its collection.
  template <class B>
  static std::string StoreBill(const std::string& status) {
    B bill;
    bill.Type = "纸张";
    bill.Status = status;
    bill.Reviewed = -1;
    auto id = repo::RepoAddDoc(repo::RepoSession(mongo_), B::kCollection.name, codec::ToBson(bill));
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }

  static Peers* peers_;
  static std::shared_ptr<db::MongoDB> mongo_;
  static ServiceHarness* harness_;
};
Peers* PackPlanTest::peers_ = nullptr;
std::shared_ptr<db::MongoDB> PackPlanTest::mongo_;
ServiceHarness* PackPlanTest::harness_ = nullptr;

std::string Components(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"({"id":"c)" + std::to_string(i) + R"(","name":"部件)" + std::to_string(i) +
           R"(","count":1})";
  }
  return out + "]";
}

// A stage linking bill `bill` of kind `type`.
std::string Stage(int type, const std::string& bill) {
  return R"({"id":"s","type":)" + std::to_string(type) + R"(,"billId":")" + bill + R"("})";
}
// A pack copy whose components carry these stages (each a list's JSON).
std::string PackWithStages(const std::string& pack_id,
                           const std::vector<std::string>& stage_lists) {
  std::string out = R"({"_id":")" + pack_id + R"(","name":"礼盒","components":[)";
  for (size_t i = 0; i < stage_lists.size(); ++i) {
    if (i) out += ',';
    out += R"({"id":"c)" + std::to_string(i) + R"(","stages":)" + stage_lists[i] + "}";
  }
  return out + "]}";
}

TEST_F(PackPlanTest, CreateRefusals) {
  struct Case {
    std::string group, body, message;
  } cases[] = {
      {"pack", "{}", "包装名为空"},
      {"pack", R"({"name":"","designer":"王"})", "包装名为空"},
      {"pack", "not json", "参数错误！"},
      {"pack", R"({"name":"盒","compCounts":"3"})", "参数错误！"},
      {"plan", R"({"total":5})", "生产计划名为空"},
      {"plan", "{}", "生产计划名为空"},
      {"plan", R"({"name":"计划"})", "生产计划数应不为0"},
      {"plan", R"({"name":"计划","total":0})", "生产计划数应不为0"},
      {"plan", R"({"name":"计划","total":"5"})", "参数错误！"},
      {"plan", "[1]", "参数错误！"},
  };
  auto stored = [] {
    return List("pack", "{}").Result()["total"].GetInt() +
           List("plan", "{}").Result()["total"].GetInt();
  };
  const int before = stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group + " " + c.body);
    Envelope e = Call("POST", "/" + c.group + "/create", c.body);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, c.message);
    EXPECT_EQ(e.ResultText(), "null");
  }
  EXPECT_EQ(stored(), before);
}

// The component count is taken on create; an update replaces the
// components whole and leaves the count unless the body sends one.
TEST_F(PackPlanTest, PackComponentCountAndWholeReplacement) {
  const std::string id =
      Create("pack", R"({"name":"三件套","designer":"李","compCounts":9,"components":)" +
                         Components(3) + "}");
  Envelope e = Call("GET", "/pack/detail/" + id);
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(e.Result()["compCounts"].GetInt(), 3);
  EXPECT_EQ(e.Result()["components"].Size(), 3u);
  // Every key, empty ones in their zero form.
  EXPECT_EQ(Keys(e.Result()),
            (std::vector<std::string>{"_id", "name", "thumbnail", "compCounts", "designer",
                                      "components", "createTime", "updateTime"}));
  EXPECT_EQ(std::string(e.Result()["thumbnail"].GetString()), "");
  EXPECT_EQ(Text(e.Result()["components"][0]["stages"]), "null");
  const std::string created = e.Result()["createTime"].GetString();

  e = Call("POST", "/pack/update",
           R"({"_id":")" + id + R"(","name":"","components":)" + Components(4) + "}");
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(e.ResultText(),
            R"({"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null})");
  e = Call("GET", "/pack/detail/" + id);
  EXPECT_EQ(e.Result()["compCounts"].GetInt(), 3);
  EXPECT_EQ(e.Result()["components"].Size(), 4u);
  EXPECT_EQ(std::string(e.Result()["name"].GetString()), "三件套");  // an update cannot clear
  EXPECT_EQ(e.Result()["createTime"].GetString(), created);

  e = Call("POST", "/pack/update",
           R"({"_id":")" + id + R"(","compCounts":4,"components":)" + Components(1) + "}");
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  e = Call("GET", "/pack/detail/" + id);
  EXPECT_EQ(e.Result()["compCounts"].GetInt(), 4);
  EXPECT_EQ(e.Result()["components"].Size(), 1u);
}

TEST_F(PackPlanTest, PackListNewestFirstWithoutComponents) {
  const std::string designer = "设计师" + NewId();
  const std::string older = Create("pack", R"({"name":"旧","designer":")" + designer +
                                               R"(","components":)" + Components(2) + "}");
  const std::string newer =
      Create("pack", R"({"name":"新","designer":")" + designer + R"(","thumbnail":"a.png"})");
  Envelope e = List("pack", R"({"designer":")" + designer + R"("})");
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  ASSERT_EQ(e.Result()["total"].GetInt(), 2) << e.ResultText();
  const auto& list = e.Result()["list"];
  EXPECT_EQ(list[0]["_id"].GetString(), newer);
  EXPECT_EQ(list[1]["_id"].GetString(), older);
  EXPECT_EQ(Keys(list[0]),
            (std::vector<std::string>{"_id", "name", "thumbnail", "designer", "updateTime"}));
  EXPECT_EQ(Keys(list[1]),
            (std::vector<std::string>{"_id", "name", "compCounts", "designer", "updateTime"}));
}

// Detail, update and delete refusals, the same for both groups.
TEST_F(PackPlanTest, IdRefusals) {
  for (const std::string group : {"pack", "plan"}) {
    SCOPED_TRACE(group);
    struct Case {
      std::string method, path, body, message;
    } cases[] = {
        {"GET", "/detail/xyz", "", "非法id"},
        {"GET", "/detail/" + std::string(23, 'a') + "g", "", "非法id"},
        {"GET", "/detail/" + NewId(), "", "数据未找到"},
        {"POST", "/update", R"({"name":"无id"})", "id的为空"},
        {"POST", "/update", R"({"_id":"","name":"空id"})", "id的为空"},
        {"POST", "/update", "not json", "参数错误"},
        {"POST", "/update", R"({"_id":")" + NewId() + R"(","name":5})", "参数错误"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " " + c.body);
      Envelope e = Call(c.method, "/" + group + c.path, c.body);
      EXPECT_EQ(e.errorNo, 500);
      EXPECT_EQ(e.errorDesc, c.message);
    }
    // An update that matches nothing still answers the store's result.
    Envelope e =
        Call("POST", "/" + group + "/update", R"({"_id":")" + NewId() + R"(","name":"无"})");
    EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    EXPECT_EQ(e.Result()["MatchedCount"].GetInt(), 0);

    const std::string id = Create(group, R"({"name":"删除)" + group + R"(","total":1})");
    e = Call("POST", "/" + group + "/delete/" + id);
    EXPECT_EQ(e.ResultText(), R"({"DeletedCount":1})");
    e = Call("POST", "/" + group + "/delete/" + id);
    EXPECT_EQ(e.ResultText(), R"({"DeletedCount":0})");
    EXPECT_EQ(Call("GET", "/" + group + "/detail/" + id).errorDesc, "数据未找到");
  }
}

// A plan starts in "process" whatever the body says; its update time is
// stored under "updteTime" and answered as "updateTime"; a pack sent in an
// update replaces the plan's copy whole.
TEST_F(PackPlanTest, PlanStatusUpdateTimeAndPackCopy) {
  const std::string pack = NewId();
  const std::string id = Create(
      "plan", R"({"name":"五月","total":100,"status":"done","createUser":"赵","pack":)" +
                  PackWithStages(pack, {"[" + Stage(1, NewId()) + "," + Stage(2, NewId()) + "]"}) +
                  "}");
  rapidjson::Document stored;
  stored.Parse(Stored<model::ProductPlan>(id).c_str());
  ASSERT_TRUE(stored.IsObject());
  EXPECT_EQ(std::string(stored["status"].GetString()), "process");
  EXPECT_TRUE(stored.HasMember("updteTime")) << Text(stored);
  EXPECT_FALSE(stored.HasMember("updateTime")) << Text(stored);

  Envelope e = Call("GET", "/plan/detail/" + id);
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(Keys(e.Result()), (std::vector<std::string>{"plan", "billStates"}));
  const auto& plan = e.Result()["plan"];
  EXPECT_EQ(Keys(plan),
            (std::vector<std::string>{"_id", "name", "pack", "thumbnail", "createUser", "total",
                                      "status", "totalPrice", "updateTime", "createTime"}));
  EXPECT_EQ(std::string(plan["status"].GetString()), "process");
  EXPECT_NE(std::string(plan["updateTime"].GetString()), kZeroTime);
  EXPECT_EQ(std::string(plan["pack"]["_id"].GetString()), pack);
  EXPECT_EQ(plan["pack"]["components"][0]["stages"].Size(), 2u);
  const std::string updated_before = plan["updateTime"].GetString();

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  e = Call("POST", "/plan/update",
           R"({"_id":")" + id + R"(","status":"complete","pack":{"_id":")" + pack +
               R"(","name":"改版"}})");
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  e = Call("GET", "/plan/detail/" + id);
  const auto& after = e.Result()["plan"];
  EXPECT_EQ(std::string(after["status"].GetString()), "complete");
  EXPECT_EQ(std::string(after["name"].GetString()), "五月");
  EXPECT_EQ(std::string(after["pack"]["name"].GetString()), "改版");
  EXPECT_EQ(Text(after["pack"]["components"]), "null");
  // As instants: the texts trim trailing zeros of the fraction, so a later
  // ".724Z" sorts before an earlier ".7Z".
  const std::optional<Time> stamped = Time::ParseRfc3339(after["updateTime"].GetString());
  const std::optional<Time> before = Time::ParseRfc3339(updated_before);
  ASSERT_TRUE(stamped && before) << after["updateTime"].GetString() << " " << updated_before;
  EXPECT_GT(stamped->millis(), before->millis());
}

// The plans of one pack, newest first, each without its pack copy and
// without an update time.
TEST_F(PackPlanTest, PlanListByPack) {
  const std::string pack = NewId(), other = NewId();
  auto plan = [](const std::string& name, const std::string& pack_id) {
    return R"({"name":")" + name + R"(","total":10,"totalPrice":12.5,"pack":{"_id":")" + pack_id +
           R"(","name":"盒"}})";
  };
  const std::string first = Create("plan", plan("一", pack));
  Create("plan", plan("二", other));
  const std::string third = Create("plan", plan("三", pack));

  Envelope e = List("plan", R"({"packId":")" + pack + R"("})");
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  ASSERT_EQ(e.Result()["total"].GetInt(), 2) << e.ResultText();
  const auto& list = e.Result()["list"];
  EXPECT_EQ(list[0]["_id"].GetString(), third);
  EXPECT_EQ(list[1]["_id"].GetString(), first);
  EXPECT_EQ(Keys(list[0]), (std::vector<std::string>{"_id", "name", "total", "status", "totalPrice",
                                                     "createTime"}));

  // Other entries of the query still select.
  e = List("plan", R"({"packId":")" + pack + R"(","name":"一"})");
  ASSERT_EQ(e.Result()["total"].GetInt(), 1) << e.ResultText();
  // Text that spells no id matches nothing rather than everything.
  EXPECT_EQ(List("plan", R"({"packId":"not-an-id"})").Result()["total"].GetInt(), 0);
  EXPECT_EQ(List("plan", R"({"packId":""})").Result()["total"].GetInt(), 0);

  for (const char* query : {R"({"packId":5})", R"({"packId":null})", R"({"packId":{"$ne":""}})",
                            R"({"packId":["x"]})"}) {
    SCOPED_TRACE(query);
    Envelope refused = List("plan", query);
    EXPECT_EQ(refused.errorNo, 500);
    EXPECT_EQ(refused.errorDesc, "系统异常");
  }
  // The service goes on.
  EXPECT_EQ(List("plan", R"({"packId":")" + other + R"("})").Result()["total"].GetInt(), 1);
}

// Each linked stage is looked up in the collection of its type; bills that
// are gone, stages of another type, a bill looked for under the wrong kind
// and ids that spell no id are left out.
TEST_F(PackPlanTest, PlanDetailBillStates) {
  const std::string purchase = StoreBill<model::PurchaseBill>("created");
  const std::string produce = StoreBill<model::ProduceBill>("complete");
  const std::string gone = StoreBill<model::ProduceBill>("created");
  const std::string product = StoreBill<model::ProductBill>("complete");
  const std::string unlinked = StoreBill<model::PurchaseBill>("created");
  auto deleted =
      repo::RepoDeleteDoc(repo::RepoSession(mongo_), model::ProduceBill::kCollection.name, gone);
  ASSERT_TRUE(deleted.ok() && deleted->DeletedCount == 1);

  const std::string stages_a =
      "[" + Stage(1, purchase) + "," + Stage(2, gone) + "," + Stage(4, unlinked) + "]";
  const std::string stages_b = "[" + Stage(3, product) + "," + Stage(1, produce) + "," +
                               Stage(2, produce) + "," + Stage(1, "not-an-id") + "," +
                               Stage(0, unlinked) + "]";
  const std::string id =
      Create("plan", R"({"name":"账单","total":3,"pack":)" +
                         PackWithStages(NewId(), {stages_a, "null", stages_b}) + "}");
  Envelope e = Call("GET", "/plan/detail/" + id);
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  std::map<std::string, std::string> want = {
      {purchase, "created"}, {produce, "complete"}, {product, "complete"}};
  std::map<std::string, std::string> got;
  for (const auto& m : e.Result()["billStates"].GetObject())
    got[m.name.GetString()] = m.value.GetString();
  EXPECT_EQ(got, want) << e.ResultText();

  // A plan without a pack, or whose stages link nothing, has an empty
  // object of states.
  for (const std::string& body :
       {std::string(R"({"name":"空","total":1})"),
        R"({"name":"空","total":1,"pack":)" + PackWithStages(NewId(), {"[]"}) + "}"}) {
    e = Call("GET", "/plan/detail/" + Create("plan", body));
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    EXPECT_EQ(Text(e.Result()["billStates"]), "{}");
  }
}

// A linked bill stored without a text status is a fault of the data: the
// request gets the abort answer and the service goes on.
TEST_F(PackPlanTest, LinkedBillWithoutTextStatusAborts) {
  for (const repo::Doc& bill :
       {repo::Doc("type", "纸张").Add("status", 7), repo::Doc("type", "纸张"),
        repo::Doc("type", "纸张").Add("status", nullptr)}) {
    auto stored =
        repo::RepoAddDoc(repo::RepoSession(mongo_), model::ProductBill::kCollection.name, bill);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    SCOPED_TRACE(codec::DocToJson(bill));
    const std::string id =
        Create("plan", R"({"name":"坏账单","total":3,"pack":)" +
                           PackWithStages(NewId(), {"[" + Stage(3, *stored) + "]"}) + "}");
    Envelope e = Call("GET", "/plan/detail/" + id);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, "系统异常");
  }
  EXPECT_EQ(Call("GET", "/plan/list").errorNo, 200);
}

}  // namespace
}  // namespace tolva::testing
