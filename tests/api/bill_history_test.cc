// The history of bills through the real port against FerretDB: a purchase
// bill's whole life (create, update, two sign-offs, completion, delete)
// entry by entry, with the members an update changed as the store held
// them; many updates and sign-offs of one bill at once, whose entries,
// oldest first, replay the values the bill held; the history route's
// refusals and empty pages; and a history entry that cannot be written,
// which leaves the change standing and is counted.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/setting.h"
#include "db/model/user.h"
#include "db/repo/repo.h"
#include "support/http_test.h"

namespace tolva::testing {
namespace {

constexpr const char* kPack = "66b000000000000000000001";
constexpr const char* kSupplier = "66b0000000000000000000a1";
constexpr const char* kClerk = "66e000000000000000000001";
constexpr const char* kManagerA = "66e0000000000000000000a1";
constexpr const char* kManagerB = "66e0000000000000000000b2";

std::string TokenAs(const std::string& parent) {
  return SignToken(R"({"alg":"HS256","typ":"JWT"})",
                   R"({"id":"tok-)" + parent.substr(20) + R"(","phone":"1","role":"r","parent":")" +
                       parent + R"(","state":1,"exp":)" + std::to_string(UnixNow() + 3600) + "}",
                   kTestJwtKey);
}

// A call with a token whose "parent" is `parent`, or with none.
Envelope As(int port, const std::string& parent, const std::string& method, const std::string& path,
            const std::string& body = "") {
  HeaderList h;
  if (!parent.empty()) h.emplace_back("Authorization", "Bearer " + TokenAs(parent));
  if (method == "POST") h.emplace_back("Content-Type", "application/json");
  return ReadEnvelope(Http(port, method, "/tolva" + path, h, body));
}

void PutUser(const repo::RepoSession& store, const std::string& id, const std::string& name,
             std::vector<std::string> roles) {
  model::UserSmaple u;
  u.Name = name;
  u.Roles = std::move(roles);
  auto put = repo::RepoFindAndModify<model::UserSmaple>(
      store, {.Query = repo::Doc("_id", *ObjectId::FromHex(id)),
              .Update = repo::Doc("$set", codec::ToBson(u)),
              .Upsert = true});
  ASSERT_TRUE(put.ok()) << put.error().message();
}

void NewCategory(const repo::RepoSession& store, const std::string& name,
                 const std::string& letter) {
  model::Category c;
  c.Name = name;
  c.LetterName = letter;
  ASSERT_TRUE(repo::RepoAddDoc(store, model::Category::kCollection.name, codec::ToBson(c)).ok());
}

// An answer's errorNo and errorDesc, to compare in one.
std::string Answered(const Envelope& e) { return std::to_string(e.errorNo) + " " + e.errorDesc; }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The value of `key` in an entry as compact JSON ("<none>" when absent).
std::string At(const rapidjson::Value& v, const char* key) {
  if (!v.IsObject() || !v.HasMember(key)) return "<none>";
  return JsonOf(v[key]);
}

// An update's changes as member -> "before -> after".
std::map<std::string, std::string> ChangesOf(const rapidjson::Value& entry) {
  std::map<std::string, std::string> out;
  if (!entry.HasMember("changes") || !entry["changes"].IsArray()) return out;
  for (const auto& c : entry["changes"].GetArray()) {
    out[c["member"].GetString()] = JsonOf(c["before"]) + " -> " + JsonOf(c["after"]);
  }
  return out;
}

class BillHistoryTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    StartService("h5billhistory");
    PutUser(Store(), kClerk, "文员", {"clerk"});
    PutUser(Store(), kManagerA, "经理甲", {"manager"});
    PutUser(Store(), kManagerB, "经理乙", {"manager"});
    NewCategory(Store(), "历史箱", "LS");
  }
  static void TearDownTestSuite() { StopService(); }

  // The store updates the service has made.
  // The store writes of documents made so far: updates, and the
  // find-and-modify a bill update is written with.
  static double StoreUpdates() {
    HttpResponse r = Http(port(), "GET", "/metrics");
    double total = 0;
    for (const char* op : {"update", "find_and_modify"}) {
      const std::string series = "tolva_store_operations_total{op=\"" + std::string(op) + "\"} ";
      size_t at = r.body.find("\n" + series);
      if (at != std::string::npos) total += std::stod(r.body.substr(at + 1 + series.size()));
    }
    return total;
  }

  static Envelope History(const std::string& kind, const std::string& query,
                          const std::string& caller = kClerk) {
    return As(port(), caller, "GET", "/bill/" + kind + "/history?" + query);
  }
};

TEST_F(BillHistoryTest, APurchaseBillsWholeLifeEntryByEntry) {
  const std::string plan = NewId();
  Envelope created = As(port(), kClerk, "POST", "/bill/purchase/create",
                        R"({"packId":")" + std::string(kPack) + R"(","planId":")" + plan +
                            R"(","supplierId":")" + kSupplier +
                            R"(","type":"历史箱","supplier":"甲厂","sendTo":"一号库",)"
                            R"("remark":"旧注","realAmount":10})");
  ASSERT_EQ(created.errorNo, 200) << created.errorDesc;
  const std::string id = created.Text();

  // The update names the caller of the token it carries, though the route
  // needs none. It sends "sendTo" as stored (no change) and no remark, which
  // a purchase update turns into a single blank: the history shows what the
  // store held, not what the body said.
  Envelope updated = As(port(), kClerk, "POST", "/bill/purchase/update",
                        R"({"_id":")" + id +
                            R"(","type":"历史箱","supplier":"乙厂","sendTo":"一号库",)"
                            R"("realAmount":12.5})");
  ASSERT_EQ(updated.errorNo, 200) << updated.errorDesc;
  for (const char* manager : {kManagerA, kManagerB}) {
    Envelope signed_off = As(port(), manager, "POST", "/bill/purchase/review/" + id);
    ASSERT_EQ(signed_off.errorNo, 200) << signed_off.errorDesc;
  }
  // A refused sign-off changes nothing and is no entry.
  EXPECT_EQ(As(port(), kManagerA, "POST", "/bill/purchase/review/" + id).errorDesc,
            "该单据您已签字审核过了");
  // Completed and deleted without a token: only the address is known.
  Envelope completed = As(port(), "", "POST", "/bill/purchase/update",
                          R"({"_id":")" + id + R"(","type":"历史箱","status":"complete"})");
  ASSERT_EQ(completed.errorNo, 200) << completed.errorDesc;
  ASSERT_EQ(As(port(), "", "POST", "/bill/purchase/delete/" + id).errorNo, 200);
  // A delete of what is gone deletes nothing and is no entry.
  ASSERT_EQ(As(port(), "", "POST", "/bill/purchase/delete/" + id).errorNo, 200);
  ASSERT_EQ(As(port(), "", "GET", "/bill/purchase/detail/" + id).errorDesc, "数据未找到");

  // The entries outlive the bill.
  Envelope page = History("purchase", "id=" + id + "&size=0");
  ASSERT_EQ(page.errorNo, 200) << page.errorDesc;
  const rapidjson::Value& list = page.Result()["list"];
  ASSERT_TRUE(list.IsArray());
  struct Want {
    const char* action;
    std::string userId, userName, tokenId;
  };
  const Want want[] = {
      {"create", Quoted(kClerk), "\"文员\"", "\"tok-0001\""},
      {"update", Quoted(kClerk), "\"文员\"", "\"tok-0001\""},
      {"review", Quoted(kManagerA), "\"经理甲\"", "\"tok-00a1\""},
      {"review", Quoted(kManagerB), "\"经理乙\"", "\"tok-00b2\""},
      {"complete", "<none>", "<none>", "<none>"},
      {"delete", "<none>", "<none>", "<none>"},
  };
  ASSERT_EQ(list.Size(), std::size(want)) << page.result;
  EXPECT_EQ(page.Result()["total"].GetInt(), static_cast<int>(std::size(want)));
  int64_t last_time = 0;
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].action);
    const rapidjson::Value& e = list[static_cast<rapidjson::SizeType>(i)];
    EXPECT_EQ(At(e, "action"), std::string("\"") + want[i].action + "\"");
    EXPECT_EQ(At(e, "billId"), "\"" + id + "\"");
    EXPECT_EQ(At(e, "kind"), "\"purchase\"");
    EXPECT_EQ(At(e, "serialNumber").substr(0, 4), "\"LS-");
    EXPECT_EQ(At(e, "userId"), want[i].userId);
    EXPECT_EQ(At(e, "userName"), want[i].userName);
    EXPECT_EQ(At(e, "tokenId"), want[i].tokenId);
    EXPECT_EQ(At(e, "address"), "\"127.0.0.1\"");
    ASSERT_TRUE(e["time"].IsString());
    auto t = Time::ParseRfc3339(e["time"].GetString());
    ASSERT_TRUE(t) << e["time"].GetString();
    EXPECT_GE(t->millis(), last_time);
    last_time = t->millis();
    const bool has_changes =
        want[i].action == std::string("update") || want[i].action == std::string("complete");
    EXPECT_EQ(e.HasMember("changes"), has_changes);
  }

  using Changes = std::map<std::string, std::string>;
  EXPECT_EQ(ChangesOf(list[1]), (Changes{{"realAmount", "10 -> 12.5"},
                                         {"remark", "\"旧注\" -> \" \""},
                                         {"supplier", "\"甲厂\" -> \"乙厂\""}}));
  // Completion: the status and its stamp; the blank remark the update put
  // there was the stored one already.
  Changes completion = ChangesOf(list[4]);
  ASSERT_EQ(completion.size(), 2u) << page.result;
  EXPECT_EQ(completion["status"], "\"created\" -> \"complete\"");
  EXPECT_EQ(completion["completeTime"].substr(0, 8), "null -> ");

  // Pages as the lists count them.
  Envelope second = History("purchase", "id=" + id + "&page=2&size=2");
  ASSERT_EQ(second.errorNo, 200) << second.errorDesc;
  ASSERT_EQ(second.Result()["list"].Size(), 2u);
  EXPECT_EQ(At(second.Result()["list"][0], "action"), "\"review\"");
  EXPECT_EQ(At(second.Result()["list"][1], "action"), "\"review\"");
  EXPECT_EQ(second.Result()["total"].GetInt(), 6);
}

// 12 updates of one bill, each writing a remark of its own, and 6
// sign-offs, all sent at once: read oldest first, each update's entry
// holds what the previous write left and what the update wrote, so the
// entries replay the bill's values up to the one it holds at the end.
TEST_F(BillHistoryTest, WritesAtOnceAreEntriesThatReplayTheBill) {
  constexpr int kUpdates = 12;
  const std::vector<std::string> managers = {
      "66e0000000000000000000c0", "66e0000000000000000000c1", "66e0000000000000000000c2",
      "66e0000000000000000000c3", "66e0000000000000000000c4", "66e0000000000000000000c5"};
  for (const std::string& m : managers) PutUser(Store(), m, "经理", {"manager"});
  Envelope created = As(port(), kClerk, "POST", "/bill/purchase/create",
                        R"({"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
                            R"(","type":"历史箱","remark":"r-init"})");
  ASSERT_EQ(created.errorNo, 200) << created.errorDesc;
  const std::string id = created.Text();

  std::vector<std::string> answers(kUpdates + managers.size());
  std::latch start(static_cast<std::ptrdiff_t>(answers.size()));
  std::vector<std::thread> callers;
  for (int i = 0; i < kUpdates; ++i) {
    callers.emplace_back([&, i] {
      const std::string body =
          R"({"_id":")" + id + R"(","type":"历史箱","remark":"r)" + std::to_string(i) + "\"}";
      start.arrive_and_wait();
      answers[i] = Answered(As(port(), kClerk, "POST", "/bill/purchase/update", body));
    });
  }
  for (size_t m = 0; m < managers.size(); ++m) {
    callers.emplace_back([&, m] {
      start.arrive_and_wait();
      answers[kUpdates + m] =
          Answered(As(port(), managers[m], "POST", "/bill/purchase/review/" + id));
    });
  }
  for (std::thread& t : callers) t.join();
  for (const std::string& a : answers) EXPECT_EQ(a, "200 ");

  Envelope detail = As(port(), "", "GET", "/bill/purchase/detail/" + id);
  ASSERT_EQ(detail.errorNo, 200) << detail.errorDesc;
  Envelope page = History("purchase", "id=" + id + "&size=0");
  ASSERT_EQ(page.errorNo, 200) << page.errorDesc;
  const rapidjson::Value& list = page.Result()["list"];
  ASSERT_EQ(list.Size(), 1u + kUpdates + managers.size()) << page.result;
  EXPECT_EQ(At(list[0], "action"), "\"create\"");

  // The bill's values as the entries tell them, from what it was made with.
  std::map<std::string, std::string> replayed = {{"remark", "\"r-init\""}};
  std::set<std::string> written;  // the remarks the updates' entries wrote
  size_t reviews = 0;
  int64_t last_time = 0;
  for (const auto& e : list.GetArray()) {
    SCOPED_TRACE(JsonOf(e));
    auto t = Time::ParseRfc3339(e["time"].GetString());
    ASSERT_TRUE(t);
    EXPECT_GE(t->millis(), last_time);
    last_time = t->millis();
    const std::string action = At(e, "action");
    if (action == "\"review\"") ++reviews;
    if (action != "\"update\"") continue;
    ASSERT_TRUE(e["changes"].IsArray());
    ASSERT_EQ(e["changes"].Size(), 1u);
    const rapidjson::Value& change = e["changes"][0];
    const std::string member = change["member"].GetString();
    EXPECT_EQ(JsonOf(change["before"]), replayed[member]) << member;
    replayed[member] = JsonOf(change["after"]);
    written.insert(replayed[member]);
  }
  EXPECT_EQ(reviews, managers.size());
  EXPECT_EQ(written.size(), static_cast<size_t>(kUpdates));
  for (const auto& [member, value] : replayed) {
    EXPECT_EQ(JsonOf(detail.Result()[member.c_str()]), value) << member;
  }
  EXPECT_EQ(detail.Result()["signUsers"].Size(), managers.size());
}

// An update that puts back the value the previous one replaced, sent
// while the previous one still takes its last look at the bill: the bill
// keeps what the later update wrote, as its history says.
TEST_F(BillHistoryTest, AnUpdateBackWhileTheLastOneSettlesStands) {
  Envelope created = As(port(), kClerk, "POST", "/bill/purchase/create",
                        R"({"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
                            R"(","type":"历史箱","remark":"原注"})");
  ASSERT_EQ(created.errorNo, 200) << created.errorDesc;
  const std::string id = created.Text();
  auto update = [&](const std::string& remark) {
    return Answered(As(port(), kClerk, "POST", "/bill/purchase/update",
                       R"({"_id":")" + id + R"(","type":"历史箱","remark":")" + remark + "\"}"));
  };
  const double updates_before = StoreUpdates();
  std::string first;
  std::thread settling([&] { first = update("改注"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  EXPECT_EQ(update("原注"), "200 ");
  settling.join();
  EXPECT_EQ(first, "200 ");
  // Each update wrote once: neither wrote its value again over the other's.
  EXPECT_EQ(StoreUpdates(), updates_before + 2);

  Envelope detail = As(port(), "", "GET", "/bill/purchase/detail/" + id);
  ASSERT_EQ(detail.errorNo, 200) << detail.errorDesc;
  EXPECT_EQ(JsonOf(detail.Result()["remark"]), "\"原注\"");
  Envelope page = History("purchase", "id=" + id);
  ASSERT_EQ(page.errorNo, 200) << page.errorDesc;
  const rapidjson::Value& list = page.Result()["list"];
  ASSERT_EQ(list.Size(), 3u) << page.result;
  using Changes = std::map<std::string, std::string>;
  EXPECT_EQ(ChangesOf(list[1]), (Changes{{"remark", "\"原注\" -> \"改注\""}}));
  EXPECT_EQ(ChangesOf(list[2]), (Changes{{"remark", "\"改注\" -> \"原注\""}}));
}

TEST_F(BillHistoryTest, EachKindKeepsItsOwnEntries) {
  for (const char* kind : {"purchase", "produce", "product"}) {
    SCOPED_TRACE(kind);
    Envelope created = As(port(), kClerk, "POST", std::string("/bill/") + kind + "/create",
                          R"({"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
                              R"(","type":"历史箱"})");
    ASSERT_EQ(created.errorNo, 200) << created.errorDesc;
    const std::string id = created.Text();
    Envelope mine = History(kind, "id=" + id);
    ASSERT_EQ(mine.errorNo, 200) << mine.errorDesc;
    ASSERT_EQ(mine.Result()["list"].Size(), 1u);
    EXPECT_EQ(At(mine.Result()["list"][0], "kind"), std::string("\"") + kind + "\"");
    // The same id under another kind is no bill of that kind.
    const char* other = std::string(kind) == "purchase" ? "product" : "purchase";
    Envelope theirs = History(other, "id=" + id);
    ASSERT_EQ(theirs.errorNo, 200) << theirs.errorDesc;
    EXPECT_EQ(theirs.Result()["list"].Size(), 0u);
  }
}

TEST_F(BillHistoryTest, RefusalsAndEmptyPages) {
  struct Case {
    const char* name;
    std::string query;
    std::string caller;
    int error_no;
    const char* desc;  // nullptr: an empty page
  };
  const Case cases[] = {
      {"an id no bill ever had", "id=" + NewId(), kClerk, 200, nullptr},
      {"no id", "page=1", kClerk, 500, "id不能为空"},
      {"an id that is not one", "id=12345", kClerk, 500, "非法id"},
      {"no token", "id=" + NewId(), "", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e = History("produce", c.query, c.caller);
    EXPECT_EQ(e.errorNo, c.error_no) << e.errorDesc;
    if (c.desc == nullptr) {
      ASSERT_TRUE(e.Result().IsObject()) << e.result;
      EXPECT_EQ(e.Result()["list"].Size(), 0u);
      EXPECT_EQ(e.Result()["total"].GetInt(), 0);
    } else if (*c.desc) {
      EXPECT_EQ(e.errorDesc, c.desc);
    }
  }
}

// A history that cannot take an entry, as a store that refuses the insert:
// every entry but the first breaks a unique index on the address.
class BillHistoryFailureTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    StartService("h5billhistoryfail");
    NewCategory(Store(), "历史箱", "LF");
    db::Collection history = mongo()->GetCollection("bill-history");
    bson_t* command = BCON_NEW("createIndexes", BCON_UTF8("bill-history"), "indexes", "[", "{",
                               "key", "{", "address", BCON_INT32(1), "}", "name",
                               BCON_UTF8("address_1"), "unique", BCON_BOOL(true), "}", "]");
    bson_error_t err;
    const bool made =
        mongoc_collection_command_simple(history.get(), command, nullptr, nullptr, &err);
    bson_destroy(command);
    ASSERT_TRUE(made) << err.message;
  }
  static void TearDownTestSuite() { StopService(); }

  static double Failures() {
    HttpResponse r = Http(port(), "GET", "/metrics");
    const std::string series = "tolva_bill_history_failures_total ";
    size_t at = r.body.find("\n" + series);
    if (at == std::string::npos) return -1;
    return std::stod(r.body.substr(at + 1 + series.size()));
  }
};

TEST_F(BillHistoryFailureTest, TheChangeStandsAndTheFailureIsCounted) {
  const double before = Failures();
  ASSERT_GE(before, 0);
  Envelope created = As(port(), kClerk, "POST", "/bill/product/create",
                        R"({"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
                            R"(","type":"历史箱"})");
  ASSERT_EQ(created.errorNo, 200) << created.errorDesc;
  const std::string id = created.Text();
  Envelope updated = As(port(), "", "POST", "/bill/product/update",
                        R"({"_id":")" + id + R"(","type":"历史箱","sendTo":"二号库"})");
  EXPECT_EQ(updated.errorNo, 200) << updated.errorDesc;
  EXPECT_EQ(updated.Result()["MatchedCount"].GetInt(), 1);
  Envelope detail = As(port(), "", "GET", "/bill/product/detail/" + id);
  ASSERT_EQ(detail.errorNo, 200) << detail.errorDesc;
  EXPECT_EQ(JsonOf(detail.Result()["sendTo"]), "\"二号库\"");
  EXPECT_EQ(As(port(), "", "POST", "/bill/product/delete/" + id).errorNo, 200);
  // The create's entry took the address; the update's and the delete's could not.
  EXPECT_EQ(Failures(), before + 2);
}

}  // namespace
}  // namespace tolva::testing
