// The bill groups through the real port against FerretDB: serial numbers
// (shared letter codes, counters an older deployment left, the refusals
// that number nothing), create with its checks and the maker from the
// token, detail, the list filters with their day ranges in local time,
// update (category change, completion stamp, the purchase remark rule),
// delete, and managers' sign-off with its checks, its order, and updates
// that leave the signer state to it.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/model/user.h"
#include "db/repo/repo.h"
#include "support/http_test.h"

namespace tolva::testing {
namespace {

constexpr const char* kPack = "66b000000000000000000001";
// These are the path segments of the three bill groups; the collection names put "bill-" in front.
constexpr const char* kKinds[] = {"purchase", "produce", "product"};

// The dereference needs no check, as NewId always gives 24 valid hex digits.
ObjectId NewOid() { return *ObjectId::FromHex(NewId()); }

class BillTest : public HttpTest {
 protected:
  // Local days are those of UTC+8, so a range that ignored the zone would
  // show.
  static void SetUpTestSuite() {
    UseUtcPlus8();
    StartService("h5bills");
  }
  static void TearDownTestSuite() {
    StopService();
    RestoreTimeZone();
  }

  static void NewCategory(const std::string& name, const std::string& letter) {
    model::Category c;
    c.Name = name;
    c.LetterName = letter;
    c.CreateTime = Time::Now();
    ASSERT_TRUE(
        repo::RepoAddDoc(Store(), model::Category::kCollection.name, codec::ToBson(c)).ok());
  }
  static void PutUser(const std::string& id, const std::string& name,
                      std::vector<std::string> roles) {
    model::UserSmaple u;
    u.Name = name;
    u.Roles = std::move(roles);
    auto put = repo::RepoFindAndModify<model::UserSmaple>(
        Store(), {.Query = repo::Doc("_id", *ObjectId::FromHex(id)),
                  .Update = repo::Doc("$set", codec::ToBson(u)),
                  .Upsert = true});
    ASSERT_TRUE(put.ok()) << put.error().message();
  }
  // The counters of a letter code; all of them without one.
  static std::vector<model::Increment> Counters(std::optional<std::string> letter = std::nullopt) {
    std::vector<model::Increment> out;
    repo::Doc query;
    if (letter) query.Add("type", *letter);
    EXPECT_TRUE(repo::RepoDocsSearch(Store(), {.Query = query}, out).ok());
    return out;
  }
  // The counters of a letter code once their indexes are `indexes` (the
  // service writes them after the claims), or as they are after 5 s.
  static std::multiset<int64_t> CounterIndexes(const std::string& letter,
                                               const std::multiset<int64_t>& indexes) {
    std::multiset<int64_t> seen;
    for (int wait = 0; wait < 100; ++wait) {
      seen.clear();
      for (const model::Increment& c : Counters(letter)) seen.insert(c.Index);
      if (seen == indexes) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  }
  static void PutClaim(const std::string& letter, int64_t number) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "%s-%06lld", letter.c_str(),
                  static_cast<long long>(number));
    model::SerialClaim claim{
        .Id = serial, .Type = letter, .Index = number, .CreateTime = Time::Now()};
    ASSERT_TRUE(*repo::RepoInsertUnique(Store(), model::SerialClaim::kCollection.name,
                                        codec::ToBson(claim)));
  }

  // A call with a token whose "parent" is `parent`.
  static Envelope As(const std::string& parent, const std::string& method, const std::string& path,
                     const std::string& body = "") {
    // The plain Call helper uses the suite's usual caller; this one is for tests where it matters
    // who makes or signs the bill.
    HeaderList h{{"Authorization", "Bearer " + TokenAs(parent)}};
    if (method == "POST") h.emplace_back("Content-Type", "application/json");
    return ReadEnvelope(Http(port(), method, "/tolva" + path, h, body));
  }
  // The extra members go in just before the closing brace, so a non-empty text must begin with its
  // own comma, as in ,"reviewed":1.
  static std::string Body(const std::string& type, const std::string& plan,
                          const std::string& more = "") {
    return R"({"packId":")" + std::string(kPack) + R"(","planId":")" + plan + R"(","type":")" +
           type + "\"" + more + "}";
  }
  // Creates a bill of that kind (as the test caller) and answers its id.
  static std::string Create(const std::string& kind, const std::string& body) {
    // The check is not fatal because the function returns a value. After a refusal the returned
    // text is no bill id, and the lookups that follow show the failure.
    Envelope e = Call("POST", "/bill/" + kind + "/create", body);
    EXPECT_EQ(e.errorNo, 200) << kind << " " << body << ": " << e.errorDesc;
    return e.Text();
  }
  static Envelope Detail(const std::string& kind, const std::string& id) {
    // The last argument leaves out the token: detail, list, update and delete are all called
    // without one here, while create and review answer 401 without it.
    return Call("GET", "/bill/" + kind + "/detail/" + id, "", false);
  }
  // Gives the member as JSON text, so strings keep their quotes and an expected value must include
  // them. A failed lookup gives its error text in angle brackets, which cannot be mistaken for a
  // value.
  static std::string Member(const std::string& kind, const std::string& id, const char* key) {
    Envelope e = Detail(kind, id);
    if (e.errorNo != 200) return "<" + e.errorDesc + ">";
    return JsonOf(e.Result()[key]);
  }
  // Unlike Member, this gives the bare text without quotes.
  static std::string Serial(const std::string& kind, const std::string& id) {
    Envelope e = Detail(kind, id);
    return e.errorNo == 200 ? e.Result()["serialNumber"].GetString() : "<" + e.errorDesc + ">";
  }
  static Envelope Update(const std::string& kind, const std::string& body) {
    return Call("POST", "/bill/" + kind + "/update", body, false);
  }
  static Envelope List(const std::string& kind, const std::string& query) {
    // A page of 50 is larger than any list these tests build, so paging never hides a bill.
    return Call("GET", "/bill/" + kind + "/list?size=50&query=" + UrlEncode(query), "", false);
  }
};

TEST_F(BillTest, CategoriesSharingALetterCodeShareOneNumbering) {
  NewCategory("瓦楞纸箱", "SA");
  NewCategory("彩盒", "SA");
  const std::string plan = NewId();
  std::vector<std::string> serials;
  const std::pair<const char*, const char*> bills[] = {
      {"purchase", "瓦楞纸箱"}, {"produce", "彩盒"}, {"product", "瓦楞纸箱"}, {"purchase", "彩盒"}};
  for (const auto& [kind, type] : bills)
    serials.push_back(Serial(kind, Create(kind, Body(type, plan))));
  EXPECT_EQ(serials,
            (std::vector<std::string>{"SA-000001", "SA-000002", "SA-000003", "SA-000004"}));
  EXPECT_EQ(CounterIndexes("SA", {4}), (std::multiset<int64_t>{4}));
}

TEST_F(BillTest, CountersAnOlderDeploymentLeftAreContinued) {
  // Two counters for one code: the newer (greater id) is the one advanced.
  for (int32_t index : {5, 70}) {
    model::Increment old{.Id = NewOid(), .Index = index, .Type = "OD"};
    ASSERT_TRUE(
        repo::RepoAddDoc(Store(), model::Increment::kCollection.name, codec::ToBson(old)).ok());
  }
  model::Increment big{.Id = NewOid(), .Index = 999999, .Type = "MX"};
  ASSERT_TRUE(
      repo::RepoAddDoc(Store(), model::Increment::kCollection.name, codec::ToBson(big)).ok());
  NewCategory("旧类型", "OD");
  NewCategory("大号", "MX");
  // When names repeat, the newest category is the one meant.
  NewCategory("同名", "N1");
  NewCategory("同名", "N2");

  const std::string plan = NewId();
  EXPECT_EQ(Serial("purchase", Create("purchase", Body("旧类型", plan))), "OD-000071");
  EXPECT_EQ(Serial("purchase", Create("purchase", Body("大号", plan))), "MX-1000000");
  EXPECT_EQ(Serial("produce", Create("produce", Body("同名", plan))), "N2-000001");
  EXPECT_EQ(CounterIndexes("OD", {5, 71}), (std::multiset<int64_t>{5, 71}));
  EXPECT_EQ(CounterIndexes("MX", {1000000}), (std::multiset<int64_t>{1000000}));
  EXPECT_TRUE(Counters("N1").empty());
}

// A process that stopped between its claims and the write of the counter
// leaves the counter behind them; another deployment's claims may run
// ahead of it too. Numbering goes on after the greatest claim, and the
// counter catches up.
TEST_F(BillTest, ClaimsAheadOfTheCounterAreSkipped) {
  model::Increment behind{.Id = NewOid(), .Index = 3, .Type = "CB"};
  ASSERT_TRUE(
      repo::RepoAddDoc(Store(), model::Increment::kCollection.name, codec::ToBson(behind)).ok());
  for (int64_t n : {4, 5, 9}) PutClaim("CB", n);
  PutClaim("CN", 1);  // claims without any counter
  NewCategory("落后", "CB");
  NewCategory("无计数", "CN");
  const std::string plan = NewId();
  EXPECT_EQ(Serial("purchase", Create("purchase", Body("落后", plan))), "CB-000010");
  EXPECT_EQ(Serial("product", Create("product", Body("落后", plan))), "CB-000011");
  EXPECT_EQ(Serial("produce", Create("produce", Body("无计数", plan))), "CN-000002");
  EXPECT_EQ(CounterIndexes("CB", {11}), (std::multiset<int64_t>{11}));
  EXPECT_EQ(CounterIndexes("CN", {2}), (std::multiset<int64_t>{2}));
}

// Each refusal comes before a number is taken, so a rejected request leaves neither a bill nor a
// gap in the numbering.
TEST_F(BillTest, RefusedCreatesWriteNothing) {
  NewCategory("无字母", "");
  NewCategory("纸板", "ZB");
  const std::string plan = NewId();
  struct Case {
    const char* kind;
    std::string body;
    const char* desc;
  };
  // The cases follow the checks: unreadable JSON, members of the wrong type or form, absent ids
  // and type, then the category lookup. The purchase group words its parameter error without the
  // final exclamation mark the other two use. A 1.5 for an integer count is refused, not rounded.
  const Case cases[] = {
      {"purchase", "not json", "参数错误"},
      {"produce", "not json", "参数错误！"},
      {"product", "[1,2]", "参数错误！"},
      {"purchase", Body("纸板", plan, R"(,"realAmount":"12")"), "参数错误"},
      {"produce", Body("纸板", plan, R"(,"supplierId":"12345")"), "参数错误！"},
      {"product", Body("纸板", plan, R"(,"createTime":"2024-03-01 10:00:00")"), "参数错误！"},
      {"purchase", Body("纸板", plan, R"(,"papers":{"name":"纸"})"), "参数错误"},
      {"produce", Body("纸板", plan, R"(,"produces":[1,2])"), "参数错误！"},
      {"product", Body("纸板", plan, R"(,"products":[{"orderCount":1.5}])"), "参数错误！"},
      {"purchase", R"({"planId":")" + plan + R"(","type":"纸板"})", "包装产品id为空"},
      {"produce", R"({"packId":")" + std::string(kPack) + R"(","type":"纸板"})", "生产计划id为空"},
      {"product", R"({"packId":")" + std::string(kPack) + R"(","planId":")" + plan + R"("})",
       "类型为空"},
      {"purchase", Body("没有这个类型", plan), "未找到该类型"},
      {"product", Body("无字母", plan), "该类型没有字母代码"},
  };
  // Earlier tests may have left counters, so only the difference counts.
  const size_t counters = Counters().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.body);
    // Sent with a valid token, so the answers come from the checks on the body and not from the
    // login.
    Envelope e = Call("POST", std::string("/bill/") + c.kind + "/create", c.body);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, c.desc);
    EXPECT_EQ(e.result, "null");
  }
  for (const char* kind : kKinds) {
    Envelope page = List(kind, R"({"planId":")" + plan + "\"}");
    EXPECT_EQ(page.Result()["total"].GetInt(), 0) << kind;
  }
  // None of them took a number or made a counter.
  EXPECT_EQ(Counters().size(), counters);
  // The refused creates that named this category used up nothing, so its first accepted bill still
  // gets number 1.
  EXPECT_EQ(Serial("purchase", Create("purchase", Body("纸板", plan))), "ZB-000001");
}

// Shows which members the service sets itself and which it takes from the body. Status and serial
// number are overwritten, an absent "reviewed" becomes -1, an unknown member does no harm, and the
// given id, signers, amounts and papers are kept.
TEST_F(BillTest, CreateSetsStatusReviewTimesAndKeepsTheRest) {
  NewCategory("胶带", "JD");
  const std::string plan = NewId(), chosen = NewId(), signer = NewId();
  const int64_t before = UnixNow();
  std::string id = Create(
      "purchase",
      Body(
          "胶带", plan,
          R"(,"_id":")" + chosen + R"(","status":"complete","signUsers":[")" + signer +
              R"("],"realAmount":12.5,"remark":"加急","serialNumber":"SELF-1","unknown":1,)"
              R"("papers":[{"name":"牛皮纸","orderCount":3,"deliveryTime":"2024-03-01T08:00:00+08:00"}])"));
  ASSERT_EQ(id, chosen);
  Envelope e = Detail("purchase", id);
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  const auto& bill = e.Result();
  EXPECT_EQ(std::string(bill["status"].GetString()), "created");
  EXPECT_EQ(bill["reviewed"].GetInt(), -1);
  EXPECT_EQ(std::string(bill["serialNumber"].GetString()), "JD-000001");
  EXPECT_EQ(JsonOf(bill["signUsers"]), "[\"" + signer + "\"]");
  EXPECT_EQ(bill["realAmount"].GetDouble(), 12.5);
  // Detail answers in UTC: 08:00 at +08:00 becomes 00:00Z. Lists use local time instead.
  EXPECT_EQ(JsonOf(bill["papers"][0]["deliveryTime"]), "\"2024-03-01T00:00:00Z\"");
  EXPECT_EQ(bill["papers"][0]["orderCount"].GetInt(), 3);
  ASSERT_TRUE(bill["createTime"].IsString());
  auto created = Time::ParseRfc3339(bill["createTime"].GetString());
  ASSERT_TRUE(created);
  // Both sides are whole seconds, and one second of slack allows for a small difference between
  // the clock readings.
  EXPECT_GE(created->millis() / 1000, before - 1);
  EXPECT_NE(JsonOf(bill["updateTime"]), "\"0001-01-01T00:00:00Z\"");

  // A given "reviewed" is kept.
  std::string reviewed = Create("produce", Body("胶带", plan, R"(,"reviewed":1)"));
  EXPECT_EQ(Member("produce", reviewed, "reviewed"), "1");

  // An id already in use fails with the store's text; its number is used up.
  Envelope again =
      Call("POST", "/bill/purchase/create", Body("胶带", plan, R"(,"_id":")" + chosen + "\""));
  EXPECT_EQ(again.errorNo, 500);
  EXPECT_NE(again.errorDesc.find("duplicate"), std::string::npos) << again.errorDesc;
  // The number is taken before the insert, so a failed insert leaves a gap: 1 went to the first
  // bill, 2 to the produce bill, 3 to the duplicate, and this one gets 4.
  EXPECT_EQ(Serial("purchase", Create("purchase", Body("胶带", plan))), "JD-000004");
}

// The user in the token wins over the maker in the body whenever its "parent" is a well-formed id,
// even if no such user exists. Only a malformed one leaves the body's maker in place.
TEST_F(BillTest, TheMakerComesFromTheTokensParent) {
  NewCategory("标签", "BQ");
  const std::string plan = NewId(), known = NewId(), unknown = NewId(), bodyUser = NewId();
  PutUser(known, "王经理", {"staff"});
  // The body names a different maker in each request, so the result shows which source was used.
  const std::string body =
      Body("标签", plan, R"(,"userId":")" + bodyUser + R"(","userName":"填写人")");
  struct Case {
    std::string parent;
    std::string userId, userName;
  };
  const Case cases[] = {
      {known, known, "王经理"},
      {"not-an-id", bodyUser, "填写人"},  // still created, with the body's maker
      {unknown, unknown, ""},             // no such user: the id, no name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    Envelope e = As(c.parent, "POST", "/bill/product/create", body);
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    Envelope bill = Detail("product", e.Text());
    EXPECT_EQ(std::string(bill.Result()["userId"].GetString()), c.userId);
    EXPECT_EQ(std::string(bill.Result()["userName"].GetString()), c.userName);
  }
  // A maker in the body does not stand in for a login.
  Envelope no_token = Call("POST", "/bill/product/create", body, false);
  EXPECT_EQ(no_token.errorNo, 401);
}

// The keys are compared as a sequence, so a new, dropped or moved member fails the test. Members
// the body left out still appear, each in the zero form of its type.
TEST_F(BillTest, DetailShowsEveryKeyInItsZeroForm) {
  NewCategory("油墨", "YM");
  std::string id = Create("produce", Body("油墨", NewId()));
  Envelope e = Detail("produce", id);
  ASSERT_EQ(e.errorNo, 200);
  std::vector<std::string> keys;
  for (const auto& m : e.Result().GetObject()) keys.push_back(m.name.GetString());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "_id",          "packId",     "planId",       "supplierId",   "userId",
                      "userName",     "type",       "status",       "reviewed",     "signUsers",
                      "createTime",   "updateTime", "completeTime", "confirmCount", "realAmount",
                      "budgetAmount", "supplier",   "sendTo",       "productName",  "produces",
                      "serialNumber"}));
  // An absent id is shown as 24 zeros and an absent time as the first day of year 1, while absent
  // lists are null, not empty.
  EXPECT_EQ(JsonOf(e.Result()["supplierId"]), "\"000000000000000000000000\"");
  EXPECT_EQ(JsonOf(e.Result()["produces"]), "null");
  EXPECT_EQ(JsonOf(e.Result()["signUsers"]), "null");
  EXPECT_EQ(JsonOf(e.Result()["completeTime"]), "\"0001-01-01T00:00:00Z\"");

  // A malformed id and a well-formed one without a bill get different errors.
  EXPECT_EQ(Detail("produce", "12345").errorDesc, "非法id");
  EXPECT_EQ(Detail("produce", NewId()).errorDesc, "数据未找到");
  // Each kind reads its own collection.
  EXPECT_EQ(Detail("purchase", id).errorDesc, "数据未找到");
}

// Days are cut at local midnight. At UTC+8, 2024-03-01 runs from 16:00Z on 29 February up to, but
// not including, 16:00Z on 1 March.
TEST_F(BillTest, ListSelectsWholeLocalDaysAndReadsIdsOfTheQuery) {
  NewCategory("卡纸", "KZ");
  const std::string plan = NewId();
  // Around 2024-03-01 in UTC+8: just before, first and last second, just after.
  const char* times[] = {"2024-02-29T15:59:59Z", "2024-02-29T16:00:00Z", "2024-03-01T15:59:59Z",
                         "2024-03-01T16:00:00Z"};
  std::vector<std::string> ids;
  for (const char* t : times) {
    ids.push_back(Create("product", Body("卡纸", plan)));
    // The chosen time is put in by an update after the create. The type has to be repeated, as an
    // update without it is refused.
    Envelope u = Update(
        "product", R"({"_id":")" + ids.back() + R"(","type":"卡纸","createTime":")" + t + "\"}");
    ASSERT_EQ(u.errorNo, 200) << u.errorDesc;
  }
  const std::string p = R"("planId":")" + plan + "\"";
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // newest first
  };
  // A range applies only when both ends are given: endTime 2024-01-01 alone would otherwise
  // exclude everything. An unreadable start lets in all earlier bills, so 2024-3-1 adds ids[0],
  // while an unreadable end such as 2024-02-30 matches nothing. A null packId does not filter, and
  // a malformed planId gives an empty list, not an error.
  const Case cases[] = {
      {"{" + p + R"(,"startTime":"2024-03-01","endTime":"2024-03-01"})", {ids[2], ids[1]}},
      {"{" + p + R"(,"startTime":"2024-02-29","endTime":"2024-03-02"})",
       {ids[3], ids[2], ids[1], ids[0]}},
      {"{" + p + R"(,"startTime":"2024-03-01"})", {ids[3], ids[2], ids[1], ids[0]}},
      {"{" + p + R"(,"endTime":"2024-01-01"})", {ids[3], ids[2], ids[1], ids[0]}},
      {"{" + p + R"(,"startTime":"2024-3-1","endTime":"2024-03-01"})", {ids[2], ids[1], ids[0]}},
      {"{" + p + R"(,"startTime":"2024-03-01","endTime":"2024-02-30"})", {}},
      {"{" + p + R"(,"packId":")" + kPack + "\"}", {ids[3], ids[2], ids[1], ids[0]}},
      {"{" + p + R"(,"packId":null,"status":"created"})", {ids[3], ids[2], ids[1], ids[0]}},
      {"{" + p + R"(,"packId":"66b000000000000000000002"})", {}},
      {R"({"planId":"not-hex"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Envelope e = List("product", c.query);
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    EXPECT_EQ(e.ListIds(), c.ids);
    EXPECT_EQ(e.Result()["total"].GetInt(), static_cast<int>(c.ids.size()));
  }
  // Documents of a list come in local time.
  Envelope day = List("product", cases[0].query);
  // The second entry is ids[1], stored as 16:00Z on 29 February and shown as midnight of 1 March.
  EXPECT_EQ(std::string(day.Result()["list"][1]["createTime"].GetString()),
            "2024-03-01T00:00:00+08:00");
}

// Ids and a complete pair of times must be strings. Anything else ends that one request with the
// general error, and the requests after it are still answered.
TEST_F(BillTest, ListQueryMembersThatAreNotTextAbortTheRequestOnly) {
  // The object with $ne shows that an operator in place of an id never reaches the store as a
  // condition. Null is refused as a time here, although the list accepts it as a packId.
  const char* queries[] = {
      R"({"packId":5})",
      R"({"planId":{"$ne":""}})",
      R"({"startTime":20240301,"endTime":"2024-03-01"})",
      R"({"startTime":"2024-03-01","endTime":null})",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    Envelope e = List("purchase", q);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, "系统异常");
  }
  // Alone, a time that is no text is dropped; and the service goes on.
  Envelope e = List("purchase", R"({"startTime":5,"planId":")" + NewId() + "\"}");
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(e.Result()["total"].GetInt(), 0);
}

// An update must name the bill and an existing category even if it changes neither. Sending the
// same category keeps the serial; another one takes the next number of that category's code.
TEST_F(BillTest, UpdateNumbersAnewOnlyWhenTheCategoryChanges) {
  NewCategory("铜版纸", "TB");
  NewCategory("白卡", "BK");
  const std::string plan = NewId();
  std::string id = Create("purchase", Body("铜版纸", plan));
  std::string other = Create("purchase", Body("白卡", plan));
  // Takes the first number of the second code, so the bill that moves there later must get 2.
  ASSERT_EQ(Serial("purchase", other), "BK-000001");

  struct Case {
    std::string body;
    int errorNo;
    std::string desc;
    std::string serial;  // afterwards
  };
  // The cases run in order on one bill, and each expected serial builds on those before. A bill id
  // that does not exist is answered with the category's error text, not with one about the bill.
  const Case cases[] = {
      {R"({"_id":")" + id + R"(","type":"铜版纸","sendTo":"一号库"})", 200, "", "TB-000001"},
      {R"({"_id":")" + id + R"(","sendTo":"二号库"})", 500, "未找到该类型", "TB-000001"},
      {R"({"_id":")" + id + R"(","type":"不存在","sendTo":"二号库"})", 500, "未找到该类型",
       "TB-000001"},
      {R"({"_id":")" + id + R"(","type":"白卡"})", 200, "", "BK-000002"},
      {R"({"_id":")" + NewId() + R"(","type":"白卡"})", 500, "未找到该类型", "BK-000002"},
      {R"({"type":"白卡"})", 500, "id的为空", "BK-000002"},
      {R"({"_id":")" + id + R"(","type":"白卡","realAmount":"1"})", 500, "参数错误", "BK-000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Envelope e = Update("purchase", c.body);
    EXPECT_EQ(e.errorNo, c.errorNo);
    EXPECT_EQ(e.errorDesc, c.desc);
    if (c.errorNo == 200) {
      EXPECT_EQ(e.result,
                R"({"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null})");
    }
    // Read again after refusals too, to show that they left the number alone.
    EXPECT_EQ(Serial("purchase", id), c.serial);
  }
  // Only the first case wrote this member; the refused updates that carried another value changed
  // nothing.
  EXPECT_EQ(Member("purchase", id, "sendTo"), "\"一号库\"");
  // An update words its parameter error without the exclamation mark for these kinds too, unlike
  // their create.
  for (const char* kind : {"produce", "product"})
    EXPECT_EQ(Update(kind, "{").errorDesc, "参数错误") << kind;
}

// The stamp follows the status sent in the update, not a change of status: completing a completed
// bill stamps it again, and leaving that status does not clear it.
TEST_F(BillTest, CompletionIsStampedOnEveryCompleteUpdate) {
  NewCategory("纸管", "ZG");
  std::string id = Create("produce", Body("纸管", NewId()));
  const std::string complete =
      R"({"_id":")" + id + R"(","type":"纸管","status":"complete","confirmCount":9})";
  ASSERT_EQ(Update("produce", complete).errorNo, 200);
  std::string first = Member("produce", id, "completeTime");
  EXPECT_NE(first, "\"0001-01-01T00:00:00Z\"");
  // Keeps the two stamps apart, as the comparison below works in whole milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(Update("produce", complete).errorNo, 200);
  std::string second = Member("produce", id, "completeTime");
  // Member gives JSON text, so the quote at either end is cut off before parsing.
  EXPECT_GT(Time::ParseRfc3339(second.substr(1, second.size() - 2))->millis(),
            Time::ParseRfc3339(first.substr(1, first.size() - 2))->millis());
  // Any status text may follow, and a later update without it keeps it.
  ASSERT_EQ(
      Update("produce", R"({"_id":")" + id + R"(","type":"纸管","status":"created"})").errorNo,
      200);
  EXPECT_EQ(Member("produce", id, "status"), "\"created\"");
  EXPECT_EQ(Member("produce", id, "completeTime"), second);
}

// An absent remark turns into a single space on a purchase bill, whereas a product bill keeps the
// remark it had.
TEST_F(BillTest, OnlyThePurchaseBillsRemarkIsBlankedByAnUpdateWithoutOne) {
  NewCategory("泡沫", "PM");
  const std::string plan = NewId();
  // The expected values are JSON text, so the first one is a space between quotes.
  for (const auto& [kind, after] :
       {std::pair{"purchase", "\" \""}, std::pair{"product", "\"易碎\""}}) {
    std::string id = Create(kind, Body("泡沫", plan, R"(,"remark":"易碎")"));
    ASSERT_EQ(Update(kind, R"({"_id":")" + id + R"(","type":"泡沫"})").errorNo, 200);
    EXPECT_EQ(Member(kind, id, "remark"), after) << kind;
  }
}

// Deleting is answered as a success whether or not something was there, and even for a malformed
// id; only the count tells. The order of the cases matters, as the last one repeats a delete that
// has already worked.
TEST_F(BillTest, DeleteAnswersTheDeleteCount) {
  NewCategory("绳子", "SZ");
  std::string id = Create("product", Body("绳子", NewId()));
  const std::pair<std::string, const char*> cases[] = {
      {"not-an-id", R"({"DeletedCount":0})"},
      {NewId(), R"({"DeletedCount":0})"},
      {id, R"({"DeletedCount":1})"},
      {id, R"({"DeletedCount":0})"},
  };
  for (const auto& [target, answer] : cases) {
    Envelope e = Call("POST", "/bill/product/delete/" + target, "", false);
    EXPECT_EQ(e.errorNo, 200);
    EXPECT_EQ(e.result, answer) << target;
  }
  EXPECT_EQ(Detail("product", id).errorDesc, "数据未找到");
}

// Adds users with different roles and one category shared by its tests. These compare signer lists
// and not serials, so the common numbering does not matter.
class BillSignOffTest : public BillTest {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the one of the base class, so the service and the zone are set up
    // only if it is called here, and first, since the users need the store.
    BillTest::SetUpTestSuite();
    // One manager has a second role, to show that the role may stand anywhere in the list. The
    // capitalised "Manager" shows that the name must match exactly.
    for (const auto& [id, roles] : {std::pair{kA, std::vector<std::string>{"manager"}},
                                    std::pair{kB, std::vector<std::string>{"staff", "manager"}},
                                    std::pair{kC, std::vector<std::string>{"manager"}},
                                    std::pair{kD, std::vector<std::string>{"manager"}},
                                    std::pair{kClerk, std::vector<std::string>{"staff"}},
                                    std::pair{kCapital, std::vector<std::string>{"Manager"}}}) {
      PutUser(id, "用户", roles);
    }
    NewCategory("审核类", "SH");
  }
  static Envelope Sign(const std::string& kind, const std::string& bill, const std::string& who) {
    // The signer is known from the token alone; the request has no body.
    return As(who, "POST", "/bill/" + kind + "/review/" + bill);
  }
  static std::string Signers(const std::string& kind, const std::string& bill) {
    return Member(kind, bill, "signUsers");
  }
  // Builds the list in the exact text JsonOf gives, without spaces, so order and repeats count in
  // a comparison. A length above 1 means an id already follows the bracket, and a comma is due.
  static std::string Ids(std::initializer_list<const char*> ids) {
    std::string out = "[";
    for (const char* id : ids) out += (out.size() > 1 ? ",\"" : "\"") + std::string(id) + "\"";
    return out + "]";
  }

  // Written in lower case, as the service answers ids, because the lists are compared as text.
  static constexpr const char* kA = "66c0000000000000000000a1";
  static constexpr const char* kB = "66c0000000000000000000b2";
  static constexpr const char* kC = "66c0000000000000000000c3";
  static constexpr const char* kD = "66c0000000000000000000d4";
  static constexpr const char* kClerk = "66c0000000000000000000e5";
  static constexpr const char* kCapital = "66c0000000000000000000f6";
};

// Compares the whole bill before and after, so that even a changed update time would be noticed.
TEST_F(BillSignOffTest, RefusalsChangeNothing) {
  std::string bill = Create("purchase", Body("审核类", NewId()));
  const std::string before = JsonOf(Detail("purchase", bill).Result());
  struct Case {
    std::string path_id, parent;
    const char* desc;
  };
  // The bill id in the path is checked for its form, then the caller's id, then the role. A caller
  // without a user record is refused like one without the role.
  const Case cases[] = {
      {"xyz", kA, "id错误"},
      {bill, "not-an-id", "用户异常"},
      {bill, kClerk, "该用户没有权限"},
      {bill, kCapital, "该用户没有权限"},
      {bill, NewId(), "该用户没有权限"},  // no user record, no roles
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    Envelope e = Sign("purchase", c.path_id, c.parent);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, c.desc);
  }
  Envelope no_token = Call("POST", "/bill/purchase/review/" + bill, "", false);
  EXPECT_EQ(no_token.errorNo, 401);
  EXPECT_EQ(JsonOf(Detail("purchase", bill).Result()), before);
  // A well-formed id of no bill writes nothing.
  Envelope none = Sign("purchase", NewId(), kA);
  // Unlike a malformed id, this counts as a success, and the zero counts are the only sign that no
  // bill was found.
  EXPECT_EQ(none.errorNo, 200);
  EXPECT_EQ(none.result,
            R"({"MatchedCount":0,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null})");
}

// While "reviewed" is -1 the first signer replaces the list; after that each signer is added at
// the end. The same holds for all three kinds, and only the purchase bill words the refusal
// differently.
TEST_F(BillSignOffTest, ManagersSignOneAfterAnotherAndOnceEach) {
  for (const auto& [kind, already] :
       {std::pair{"purchase", "该单据您已签字审核过了"}, std::pair{"produce", "该单据您已审核过了"},
        std::pair{"product", "该单据您已审核过了"}}) {
    SCOPED_TRACE(kind);
    // A list written at creation is replaced by the first signer.
    std::string bill =
        Create(kind, Body("审核类", NewId(), R"(,"signUsers":[")" + std::string(kD) + "\"]"));
    Envelope first = Sign(kind, bill, kA);
    ASSERT_EQ(first.errorNo, 200) << first.errorDesc;
    EXPECT_EQ(first.result,
              R"({"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null})");
    EXPECT_EQ(Member(kind, bill, "reviewed"), "1");
    EXPECT_EQ(Signers(kind, bill), Ids({kA}));
    ASSERT_EQ(Sign(kind, bill, kB).errorNo, 200);
    EXPECT_EQ(Signers(kind, bill), Ids({kA, kB}));
    // Taken after both sign-offs, so the comparison at the end covers every member that a refused
    // repeat might touch.
    const std::string signed_off = JsonOf(Detail(kind, bill).Result());
    for (const char* again : {kA, kB}) {
      Envelope e = Sign(kind, bill, again);
      EXPECT_EQ(e.errorNo, 500);
      EXPECT_EQ(e.errorDesc, already);
    }
    EXPECT_EQ(JsonOf(Detail(kind, bill).Result()), signed_off);
  }
}

// An update never writes the signer state: whatever "reviewed" and
// "signUsers" a body carries (the whole record sent back, or a forged
// list), the bill keeps those it had, and its other members are written.
TEST_F(BillSignOffTest, UpdatesLeaveTheSignerStateAsStored) {
  const std::string forged = R"(,"reviewed":1,"signUsers":[")" + std::string(kD) + "\"]";
  struct Case {
    const char* name;
    std::string members;  // besides "_id", "type" and "sendTo"
  };
  const Case cases[] = {
      {"none", ""},
      {"forged list, signed off", forged},
      {"not signed off", R"(,"reviewed":-1,"signUsers":[])"},
      {"list alone", R"(,"signUsers":[")" + std::string(kC) + "\"]"},
      {"nulls", R"(,"reviewed":null,"signUsers":null)"},
  };
  for (bool signed_before : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (signed_before ? ", bill signed by A, B" : ", new bill"));
      std::string bill = Create("product", Body("审核类", NewId()));
      if (signed_before) {
        ASSERT_EQ(Sign("product", bill, kA).errorNo, 200);
        ASSERT_EQ(Sign("product", bill, kB).errorNo, 200);
      }
      const std::string reviewed = Member("product", bill, "reviewed");
      const std::string signers = Signers("product", bill);
      Envelope e =
          Update("product",
                 R"({"_id":")" + bill + R"(","type":"审核类","sendTo":"二号库")" + c.members + "}");
      ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
      EXPECT_EQ(Member("product", bill, "sendTo"), "\"二号库\"");
      EXPECT_EQ(Member("product", bill, "reviewed"), reviewed);
      EXPECT_EQ(Signers("product", bill), signers);
    }
  }
  // The whole record as the detail gave it, signer state and all, sent
  // back with one member changed; the next sign-off extends the real list.
  std::string bill = Create("product", Body("审核类", NewId()));
  ASSERT_EQ(Sign("product", bill, kA).errorNo, 200);
  Envelope detail = Detail("product", bill);
  rapidjson::Document record;
  record.CopyFrom(detail.Result(), record.GetAllocator());
  record["remark"].SetString("整单回写", record.GetAllocator());
  record["signUsers"].PushBack(rapidjson::Value(kC, record.GetAllocator()), record.GetAllocator());
  ASSERT_EQ(Update("product", JsonOf(record)).errorNo, 200);
  EXPECT_EQ(Member("product", bill, "remark"), "\"整单回写\"");
  EXPECT_EQ(Signers("product", bill), Ids({kA}));
  ASSERT_EQ(Sign("product", bill, kB).errorNo, 200);
  EXPECT_EQ(Signers("product", bill), Ids({kA, kB}));
}

// Where a store lets an earlier write land after a later one, the bill can
// show an older list of its own sign-offs; the order of sign-offs still
// holds the newest, and the next writer of the bill puts it back: a
// sign-off or an update (an empty `again`). A refused sign-off writes
// nothing: the bill stays as it was until its next writer.
TEST_F(BillSignOffTest, AnOlderListThatLandedLateIsPutRight) {
  for (const char* again : {kC, kB, ""}) {
    SCOPED_TRACE(again);
    std::string bill = Create("purchase", Body("审核类", NewId()));
    ASSERT_EQ(Sign("purchase", bill, kA).errorNo, 200);
    ASSERT_EQ(Sign("purchase", bill, kB).errorNo, 200);
    std::vector<model::BillSignOff> first;
    ASSERT_TRUE(repo::RepoDocsSearch(
                    Store(), {.Query = repo::Doc("_id", "bill-purchase/" + bill + "/1")}, first)
                    .ok());
    ASSERT_EQ(first.size(), 1u);
    model::BillHeader late;
    late.Reviewed = 1;
    late.SignUsers = first[0].SignUsers;
    late.UpdateTime = first[0].UpdateTime;
    ASSERT_TRUE(repo::RepoUpdateSetDoc(Store(), "bill-purchase", bill, codec::ToBson(late)).ok());
    ASSERT_EQ(Signers("purchase", bill), Ids({kA}));

    if (*again == '\0') {
      Envelope e = Update("purchase", R"({"_id":")" + bill + R"(","type":"审核类"})");
      EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
      EXPECT_EQ(Signers("purchase", bill), Ids({kA, kB}));
      continue;
    }
    Envelope e = Sign("purchase", bill, again);
    if (again == kC) {
      EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
      EXPECT_EQ(Signers("purchase", bill), Ids({kA, kB, kC}));
    } else {
      EXPECT_EQ(e.errorDesc, "该单据您已签字审核过了");
      EXPECT_EQ(Signers("purchase", bill), Ids({kA}));
      ASSERT_EQ(Update("purchase", R"({"_id":")" + bill + R"(","type":"审核类"})").errorNo, 200);
      EXPECT_EQ(Signers("purchase", bill), Ids({kA, kB}));
    }
  }
}

}  // namespace
}  // namespace tolva::testing
