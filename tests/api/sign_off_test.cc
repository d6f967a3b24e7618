// Managers' sign-off through the real port, on a service whose sign-offs
// attest the numbers (SignOff.Required: 2, SignOff.ClearOnChange: true)
// with bill events on a real nats-server: a bill made again under the id
// of a deleted one starts unsigned and its own; entries of the ledger
// written before they named their bill's life still count for it; no
// refused call of the bill routes writes anything (the bill, its ledger
// entries, its history, its events); completion waits for two sign-offs;
// a change of what the signers signed clears their sign-off, and says so.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <rapidjson/document.h>

#include <chrono>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "comm/nats.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/model/user.h"
#include "db/mongo.h"
#include "db/repo/repo.h"
#include "support/http_test.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPack = "66b000000000000000000001";
constexpr const char* kManagerA = "66d0000000000000000000a1";
constexpr const char* kManagerB = "66d0000000000000000000b2";
constexpr const char* kClerk = "66d0000000000000000000c3";
constexpr const char* kIncomplete = "该单据签字审核未完成，不能完成";

// The subjects of the bill's events on the stream "tolva-bills", in the
// stream's order, read on a connection of its own as another service.
class EventSubjects {
 public:
  explicit EventSubjects(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    if (nc_) {
      EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    }
  }
  ~EventSubjects() {
    if (js_) jsCtx_Destroy(js_);
    if (nc_) natsConnection_Destroy(nc_);
  }
  std::vector<std::string> Of(const std::string& bill) {
    std::vector<std::string> out;
    jsStreamInfo* si = nullptr;
    if (!js_ || js_GetStreamInfo(&si, js_, "tolva-bills", nullptr, nullptr) != NATS_OK) return out;
    const uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    for (uint64_t seq = first; seq <= last && seq > 0; ++seq) {
      natsMsg* m = nullptr;
      if (js_GetMsg(&m, js_, "tolva-bills", seq, nullptr, nullptr) != NATS_OK) continue;
      rapidjson::Document event;
      event.Parse(natsMsg_GetData(m), natsMsg_GetDataLength(m));
      if (event.IsObject() && event.HasMember("billId") && event["billId"].IsString() &&
          bill == event["billId"].GetString()) {
        out.emplace_back(natsMsg_GetSubject(m));
      }
      natsMsg_Destroy(m);
    }
    return out;
  }
  // Waits until the bill has `n` events (or more); its subjects then.
  std::vector<std::string> Until(const std::string& bill, size_t n) {
    const auto until = Clock::now() + 20s;
    std::vector<std::string> got = Of(bill);
    while (got.size() < n && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      got = Of(bill);
    }
    return got;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

class SignOffTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    nats_ =
        new Peers(Peers::Options{.nats = true, .mongo = false, .redis = false, .configer = false});
    auto bus = comm::NewNatsBus(nats_->NatsUrl(), -1, 1, {});
    ASSERT_TRUE(bus.ok()) << bus.error().message();
    bus_ = *bus;
    // No bus loop runs here: this takes the connection events.
    bus_events_ = new std::thread([bus = bus_] {
      while (bus->reconnChan().Receive()) {
      }
    });
    conf::AppConf app = TestAppConf();
    app.SignOff.Required = 2;
    app.SignOff.ClearOnChange = true;
    StartService("h5signoff", app, [](api::Service& svc) { svc.SetBus(bus_); });
    for (const auto& [id, role] : {std::pair{kManagerA, "manager"}, std::pair{kManagerB, "manager"},
                                   std::pair{kClerk, "staff"}}) {
      model::UserSmaple u;
      u.Name = id == kClerk ? "文员" : "经理";
      u.Roles = std::vector<std::string>{role};
      auto put = repo::RepoFindAndModify<model::UserSmaple>(
          Store(), {.Query = repo::Doc("_id", *ObjectId::FromHex(id)),
                    .Update = repo::Doc("$set", codec::ToBson(u)),
                    .Upsert = true});
      ASSERT_TRUE(put.ok()) << put.error().message();
    }
    model::Category c;
    c.Name = "签字类";
    c.LetterName = "QZ";
    ASSERT_TRUE(
        repo::RepoAddDoc(Store(), model::Category::kCollection.name, codec::ToBson(c)).ok());
  }
  static void TearDownTestSuite() {
    StopService();
    bus_->reconnChan().Close();
    bus_events_->join();
    delete bus_events_;
    bus_.reset();
    delete nats_;
  }

  static Envelope As(const std::string& parent, const std::string& method, const std::string& path,
                     const std::string& body = "") {
    HeaderList h{{"Authorization", "Bearer " + TokenAs(parent)}};
    if (method == "POST") h.emplace_back("Content-Type", "application/json");
    return ReadEnvelope(Http(port(), method, "/tolva" + path, h, body));
  }
  // A bill of that kind as the clerk makes it: one item of 5 at 1, and
  // `more` members (",..." text).
  static std::string Create(const std::string& kind, const std::string& more = "") {
    Envelope e = As(kClerk, "POST", "/bill/" + kind + "/create", BillBody(kind, more));
    EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    return e.Text();
  }
  static std::string BillBody(const std::string& kind, const std::string& more) {
    return R"({"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
           R"(","type":"签字类","supplier":"甲纸业","budgetAmount":5,")" + ItemsKey(kind) +
           R"(":[{"name":"白卡","price":1,"orderCount":5}])" + more + "}";
  }
  static std::string ItemsKey(const std::string& kind) {
    return kind == "purchase" ? "papers" : kind == "produce" ? "produces" : "products";
  }
  static Envelope Sign(const std::string& kind, const std::string& bill, const std::string& who) {
    return As(who, "POST", "/bill/" + kind + "/review/" + bill);
  }
  // An update as the front end sends it: no token, the bill's type kept.
  static Envelope Update(const std::string& kind, const std::string& bill,
                         const std::string& members) {
    return Call("POST", "/bill/" + kind + "/update",
                R"({"_id":")" + bill + R"(","type":"签字类")" + members + "}", false);
  }
  static std::string Member(const std::string& kind, const std::string& bill, const char* key) {
    Envelope e = Call("GET", "/bill/" + kind + "/detail/" + bill, "", false);
    if (e.errorNo != 200) return "<" + e.errorDesc + ">";
    return JsonOf(e.Result()[key]);
  }
  static std::string Ids(std::initializer_list<const char*> ids) {
    std::string out = "[";
    for (const char* id : ids) out += (out.size() > 1 ? ",\"" : "\"") + std::string(id) + "\"";
    return out + "]";
  }
  // The stored documents of `collection` matching `query`, oldest first, as
  // extended JSON (every member and type).
  static std::string Stored(const char* collection, const repo::Map& query) {
    auto docs = repo::RepoSeachDocsMap(
        Store(), {.CollectName = collection, .Query = query, .Sort = repo::Doc("_id", 1)});
    EXPECT_TRUE(docs.ok()) << docs.error().message();
    std::string out;
    for (const repo::Map& d : docs.ok() ? *docs : std::vector<repo::Map>{}) {
      char* json = bson_as_canonical_extended_json(d.get(), nullptr);
      out += json;
      out += "\n";
      bson_free(json);
    }
    return out;
  }
  static std::string Ledger(const std::string& bill) {
    return Stored("bill-signoffs", repo::Doc("billId", *ObjectId::FromHex(bill)));
  }
  static std::string History(const std::string& bill) {
    return Stored("bill-history", repo::Doc("billId", *ObjectId::FromHex(bill)));
  }
  // The actions of the bill's history, oldest first.
  static std::vector<std::string> Actions(const std::string& kind, const std::string& bill) {
    Envelope e = As(kClerk, "GET", "/bill/" + kind + "/history?size=100&id=" + bill);
    std::vector<std::string> out;
    if (e.errorNo != 200) return {"<" + e.errorDesc + ">"};
    for (const auto& entry : e.Result()["list"].GetArray())
      out.emplace_back(entry["action"].GetString());
    return out;
  }

  static inline Peers* nats_ = nullptr;
  static inline std::shared_ptr<comm::NatsBus> bus_;
  static inline std::thread* bus_events_ = nullptr;
};

// Bill X signed by A, deleted, made again under X: the new bill is
// unsigned, A may sign it (once), B after A; the old bill's sign-off is
// its history, not the new bill's.
TEST_F(SignOffTest, ABillMadeAgainUnderAnOldIdStartsALedgerOfItsOwn) {
  for (const auto& [kind, already] :
       {std::pair{"purchase", "该单据您已签字审核过了"}, std::pair{"produce", "该单据您已审核过了"},
        std::pair{"product", "该单据您已审核过了"}}) {
    SCOPED_TRACE(kind);
    const std::string bill = NewId();
    ASSERT_EQ(Create(kind, R"(,"_id":")" + bill + "\""), bill);
    ASSERT_EQ(Sign(kind, bill, kManagerA).errorNo, 200);
    ASSERT_EQ(Member(kind, bill, "signUsers"), Ids({kManagerA}));
    ASSERT_EQ(Call("POST", "/bill/" + std::string(kind) + "/delete/" + bill, "", false).errorNo,
              200);

    ASSERT_EQ(Create(kind, R"(,"_id":")" + bill + "\""), bill);
    EXPECT_EQ(Member(kind, bill, "reviewed"), "-1");
    EXPECT_EQ(Member(kind, bill, "signUsers"), "null");
    Envelope again = Sign(kind, bill, kManagerA);
    ASSERT_EQ(again.errorNo, 200) << again.errorDesc;
    EXPECT_EQ(again.result,
              R"({"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null})");
    EXPECT_EQ(Member(kind, bill, "reviewed"), "1");
    EXPECT_EQ(Member(kind, bill, "signUsers"), Ids({kManagerA}));
    EXPECT_EQ(Sign(kind, bill, kManagerA).errorDesc, already);
    ASSERT_EQ(Sign(kind, bill, kManagerB).errorNo, 200);
    EXPECT_EQ(Member(kind, bill, "signUsers"), Ids({kManagerA, kManagerB}));
    EXPECT_EQ(Actions(kind, bill), (std::vector<std::string>{"create", "review", "delete", "create",
                                                             "review", "review"}));
  }
}

// Entries written before they named their bill's life: those made after
// the bill was created are its sign-offs; those of a bill deleted before
// it was made again under the id are not.
TEST_F(SignOffTest, LedgerEntriesWithoutALifeCountForTheBillTheyRead) {
  const std::string kept = Create("purchase");
  const std::string remade = Create("purchase");
  for (const std::string& bill : {kept, remade}) {
    const std::string created_text = Member("purchase", bill, "createTime");
    const std::optional<Time> created =
        Time::ParseRfc3339(created_text.substr(1, created_text.size() - 2));
    ASSERT_TRUE(created) << created_text;
    // As an older service wrote them: no "life"; the remade bill's were
    // signed (and read) before its create.
    const Time at = bill == kept ? Time::FromMillis(created->millis() + 1000)
                                 : Time::FromMillis(created->millis() - 60000);
    model::BillSignOff old{.Id = "bill-purchase/" + bill + "/1",
                           .BillCollection = "bill-purchase",
                           .BillId = *ObjectId::FromHex(bill),
                           .Seq = 1,
                           .UserId = *ObjectId::FromHex(kManagerA),
                           .SignUsers = std::vector<ObjectId>{*ObjectId::FromHex(kManagerA)},
                           .UpdateTime = at,
                           .BasedOn = at};
    ASSERT_TRUE(*repo::RepoInsertUnique(Store(), "bill-signoffs", codec::ToBson(old)));
  }
  model::BillHeader signed_by_a;
  signed_by_a.Reviewed = 1;
  signed_by_a.SignUsers = std::vector<ObjectId>{*ObjectId::FromHex(kManagerA)};
  ASSERT_TRUE(
      repo::RepoUpdateSetDoc(Store(), "bill-purchase", kept, codec::ToBson(signed_by_a)).ok());

  EXPECT_EQ(Sign("purchase", kept, kManagerA).errorDesc, "该单据您已签字审核过了");
  ASSERT_EQ(Sign("purchase", kept, kManagerB).errorNo, 200);
  EXPECT_EQ(Member("purchase", kept, "signUsers"), Ids({kManagerA, kManagerB}));

  ASSERT_EQ(Sign("purchase", remade, kManagerA).errorNo, 200);
  EXPECT_EQ(Member("purchase", remade, "signUsers"), Ids({kManagerA}));
}

// Every refusal of the bill routes, on bills at each sign-off state: none
// changes a bill, its ledger entries, its history or its events.
TEST_F(SignOffTest, NoRefusedCallWritesAnything) {
  const std::string unsigned_bill = Create("purchase");
  const std::string one = Create("purchase");
  ASSERT_EQ(Sign("purchase", one, kManagerA).errorNo, 200);
  const std::string two = Create("purchase");
  ASSERT_EQ(Sign("purchase", two, kManagerA).errorNo, 200);
  ASSERT_EQ(Sign("purchase", two, kManagerB).errorNo, 200);
  const std::string produce = Create("produce");
  ASSERT_EQ(Sign("produce", produce, kManagerA).errorNo, 200);
  struct Bill {
    std::string kind, id;
  };
  const Bill bills[] = {
      {"purchase", unsigned_bill}, {"purchase", one}, {"purchase", two}, {"produce", produce}};

  EventSubjects events(nats_->NatsUrl());
  struct Before {
    std::string bill, ledger, history;
    std::vector<std::string> events;
  };
  std::vector<Before> before;
  for (const Bill& b : bills) {
    before.push_back(
        {Stored(("bill-" + b.kind).c_str(), repo::Doc("_id", *ObjectId::FromHex(b.id))),
         Ledger(b.id), History(b.id), events.Until(b.id, 1)});
  }

  struct Refusal {
    std::string caller;  // "" for no token
    std::string path, body;
    std::string desc;  // "" for any failure (the store's text)
  };
  const std::string p = "/bill/purchase";
  auto with_id = [](const std::string& id, const std::string& more) {
    return R"({"_id":")" + id + "\"" + more + "}";
  };
  const std::string items_500 = R"(,"papers":[{"name":"白卡","price":10,"orderCount":500}])";
  const Refusal refusals[] = {
      // create, each body naming a stored bill's id
      {kClerk, p + "/create", "{", "参数错误"},
      {kClerk, p + "/create", with_id(one, R"(,"budgetAmount":"many")"), "参数错误"},
      {kClerk, p + "/create", with_id(one, R"(,"planId":")" + NewId() + R"(","type":"签字类")"),
       "包装产品id为空"},
      {kClerk, p + "/create",
       with_id(one, R"(,"packId":")" + std::string(kPack) + R"(","type":"签字类")"),
       "生产计划id为空"},
      {kClerk, p + "/create",
       with_id(one, R"(,"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() + "\""),
       "类型为空"},
      {kClerk, p + "/create",
       with_id(one, R"(,"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
                        R"(","type":"无此类")"),
       "未找到该类型"},
      {kClerk, p + "/create",
       with_id(two, R"(,"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
                        R"(","type":"签字类","supplier":"乙纸业")"),
       ""},  // the id is taken
      {"", p + "/create", with_id(one, ""), ""},
      // update
      {"", p + "/update", "{", "参数错误"},
      {"", p + "/update", with_id(one, R"(,"type":"签字类","realAmount":"many")"), "参数错误"},
      {"", p + "/update", R"({"type":"签字类","remark":"无id"})", "id的为空"},
      {"", p + "/update", with_id(NewId(), R"(,"type":"签字类")"), "未找到该类型"},
      {"", p + "/update", with_id(two, items_500), "未找到该类型"},  // no "type"
      {"", p + "/update", with_id(two, R"(,"type":"无此类")" + items_500), "未找到该类型"},
      {"", p + "/update", with_id(unsigned_bill, R"(,"type":"签字类","status":"complete")"),
       kIncomplete},
      {"", p + "/update", with_id(one, R"(,"type":"签字类","status":"complete")"), kIncomplete},
      {"", p + "/update", with_id(one, R"(,"type":"无此类","status":"complete")"), kIncomplete},
      // completing what the signers did not sign: it would clear them
      {"", p + "/update", with_id(two, R"(,"type":"签字类","status":"complete")" + items_500),
       kIncomplete},
      // sign-off
      {kManagerA, p + "/review/xyz", "", "id错误"},
      {"not-an-id", p + "/review/" + one, "", "用户异常"},
      {kClerk, p + "/review/" + one, "", "该用户没有权限"},
      {NewId(), p + "/review/" + one, "", "该用户没有权限"},
      {kManagerA, p + "/review/" + one, "", "该单据您已签字审核过了"},
      {kManagerB, p + "/review/" + two, "", "该单据您已签字审核过了"},
      {kManagerA, "/bill/produce/review/" + produce, "", "该单据您已审核过了"},
      {"", p + "/review/" + one, "", ""},  // no token
      // reads
      {"", p + "/detail/xyz", "", "非法id"},
      {kClerk, p + "/history?id=xyz", "", "非法id"},
      {"", p + "/download?id=xyz", "", "非法id"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path + " " + r.body);
    const std::string method =
        r.path.find("/detail/") != std::string::npos || r.path.find("?") != std::string::npos
            ? "GET"
            : "POST";
    Envelope e = r.caller.empty() ? Call(method, r.path, r.body, false)
                                  : As(r.caller, method, r.path, r.body);
    EXPECT_NE(e.errorNo, 200) << e.result;
    if (!r.desc.empty()) {
      EXPECT_EQ(e.errorDesc, r.desc);
    }
  }

  // Events go out in the order they were made: once the event of a change
  // made after the refusals is on the stream, any of theirs would be too.
  const std::string fence = Create("product");
  ASSERT_EQ(events.Until(fence, 1).size(), 1u);
  for (size_t i = 0; i < std::size(bills); ++i) {
    const Bill& b = bills[i];
    SCOPED_TRACE(b.kind + " " + b.id);
    EXPECT_EQ(Stored(("bill-" + b.kind).c_str(), repo::Doc("_id", *ObjectId::FromHex(b.id))),
              before[i].bill);
    EXPECT_EQ(Ledger(b.id), before[i].ledger);
    EXPECT_EQ(History(b.id), before[i].history);
    EXPECT_EQ(events.Of(b.id), before[i].events);
  }
}

// Signatures come from sign-offs only: a create body's signer state is not
// taken, so it counts for nothing.
TEST_F(SignOffTest, ACreateBodySignsNothing) {
  const std::string bill =
      Create("purchase", R"(,"reviewed":1,"signUsers":[")" + std::string(kManagerA) + R"(",")" +
                             kManagerB + "\"]");
  EXPECT_EQ(Member("purchase", bill, "reviewed"), "-1");
  EXPECT_EQ(Member("purchase", bill, "signUsers"), "null");
  EXPECT_EQ(Update("purchase", bill, R"(,"status":"complete")").errorDesc, kIncomplete);
  ASSERT_EQ(Sign("purchase", bill, kManagerA).errorNo, 200);
  EXPECT_EQ(Member("purchase", bill, "signUsers"), Ids({kManagerA}));
}

TEST_F(SignOffTest, CompletionNeedsTheRequiredSignOffs) {
  const std::string bill = Create("product");
  const std::string complete = R"(,"status":"complete")";
  EXPECT_EQ(Update("product", bill, complete).errorDesc, kIncomplete);
  ASSERT_EQ(Sign("product", bill, kManagerA).errorNo, 200);
  EXPECT_EQ(Update("product", bill, complete).errorDesc, kIncomplete);
  EXPECT_EQ(Member("product", bill, "status"), "\"created\"");
  ASSERT_EQ(Sign("product", bill, kManagerB).errorNo, 200);
  // The delivery figures entered as it completes clear nothing.
  Envelope done =
      Update("product", bill, complete + R"(,"realAmount":4.5,"confirmCount":5,"remark":"到货")");
  ASSERT_EQ(done.errorNo, 200) << done.errorDesc;
  EXPECT_EQ(Member("product", bill, "status"), "\"complete\"");
  EXPECT_NE(Member("product", bill, "completeTime"), "\"0001-01-01T00:00:00Z\"");
  EXPECT_EQ(Member("product", bill, "signUsers"), Ids({kManagerA, kManagerB}));
  // Saved again as complete, unchanged: still signed off, so still allowed.
  EXPECT_EQ(Update("product", bill, complete + R"(,"remark":"已入库")").errorNo, 200);
}

// Which changes clear a sign-off: what the signers signed does, the rest
// does not. Each case on a bill signed by both managers.
TEST_F(SignOffTest, AChangeOfWhatTheSignersSawClearsTheirSignOff) {
  struct Case {
    const char* name;
    std::string members;
    bool clears;
  };
  const Case cases[] = {
      {"an item, 5x1 to 500x10", R"(,"papers":[{"name":"白卡","price":10,"orderCount":500}])",
       true},
      {"the budget amount", R"(,"budgetAmount":5000)", true},
      {"the supplier", R"(,"supplier":"乙纸业")", true},
      {"the supplier's id", R"(,"supplierId":")" + NewId() + "\"", true},
      {"a real amount entered before", R"(,"realAmount":9999)", true},
      {"the remark", R"(,"remark":"改备注")", false},
      {"the delivery address", R"(,"sendTo":"二号库")", false},
      {"the same items and amount again",
       R"(,"papers":[{"name":"白卡","price":1,"orderCount":5}],"budgetAmount":5)", false},
      {"a confirmed count entered the first time", R"(,"confirmCount":5)", false},
  };
  EventSubjects events(nats_->NatsUrl());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bill = Create("purchase", R"(,"realAmount":4.5)");
    ASSERT_EQ(Sign("purchase", bill, kManagerA).errorNo, 200);
    ASSERT_EQ(Sign("purchase", bill, kManagerB).errorNo, 200);
    Envelope e = Update("purchase", bill, c.members);
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    const std::vector<std::string> kept = {"create", "review", "review", "update"};
    if (!c.clears) {
      EXPECT_EQ(Member("purchase", bill, "reviewed"), "1");
      EXPECT_EQ(Member("purchase", bill, "signUsers"), Ids({kManagerA, kManagerB}));
      EXPECT_EQ(Actions("purchase", bill), kept);
      continue;
    }
    EXPECT_EQ(Member("purchase", bill, "reviewed"), "-1");
    EXPECT_EQ(Member("purchase", bill, "signUsers"), "null");
    EXPECT_EQ(Actions("purchase", bill),
              (std::vector<std::string>{"create", "review", "review", "review-cleared", "update"}));
    EXPECT_EQ(events.Until(bill, 5),
              (std::vector<std::string>{"tolva.bill.purchase.create", "tolva.bill.purchase.review",
                                        "tolva.bill.purchase.review",
                                        "tolva.bill.purchase.review-cleared",
                                        "tolva.bill.purchase.update"}));
  }
}

// After a clearing: its history entry names the signers it took back, the
// ledger holds it, and the managers who signed the old numbers sign the new
// ones, after which the bill may be completed.
TEST_F(SignOffTest, ClearedBillsAreSignedAfreshAndCompleted) {
  const std::string bill = Create("purchase");
  ASSERT_EQ(Sign("purchase", bill, kManagerA).errorNo, 200);
  ASSERT_EQ(Sign("purchase", bill, kManagerB).errorNo, 200);
  const std::string items_500 = R"(,"papers":[{"name":"白卡","price":10,"orderCount":500}])";
  ASSERT_EQ(As(kClerk, "POST", "/bill/purchase/update",
               R"({"_id":")" + bill + R"(","type":"签字类")" + items_500 + "}")
                .errorNo,
            200);

  Envelope history = As(kClerk, "GET", "/bill/purchase/history?size=100&id=" + bill);
  ASSERT_EQ(history.errorNo, 200) << history.errorDesc;
  const auto& entries = history.Result()["list"];
  ASSERT_EQ(entries.Size(), 5u);
  const auto& cleared = entries[3];
  EXPECT_EQ(std::string(cleared["action"].GetString()), "review-cleared");
  EXPECT_EQ(std::string(cleared["userId"].GetString()), kClerk);
  EXPECT_EQ(JsonOf(cleared["changes"]),
            R"([{"member":"reviewed","before":1,"after":-1},{"member":"signUsers","before":[")" +
                std::string(kManagerA) + R"(",")" + kManagerB + R"("],"after":null}])");
  EXPECT_EQ(std::string(entries[4]["action"].GetString()), "update");

  std::vector<model::BillSignOff> ledger;
  ASSERT_TRUE(repo::RepoDocsSearch(Store(),
                                   {.Query = repo::Doc("billId", *ObjectId::FromHex(bill)),
                                    .Sort = repo::Doc("seq", 1)},
                                   ledger)
                  .ok());
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[2].Cleared, std::optional<bool>(true));
  EXPECT_EQ(ledger[2].SignUsers, std::nullopt);
  EXPECT_EQ(ledger[2].UserId.Hex(), kClerk);

  EXPECT_EQ(Update("purchase", bill, R"(,"status":"complete")").errorDesc, kIncomplete);
  ASSERT_EQ(Sign("purchase", bill, kManagerB).errorNo, 200);
  EXPECT_EQ(Member("purchase", bill, "signUsers"), Ids({kManagerB}));
  ASSERT_EQ(Sign("purchase", bill, kManagerA).errorNo, 200);
  EXPECT_EQ(Member("purchase", bill, "signUsers"), Ids({kManagerB, kManagerA}));
  EXPECT_EQ(Update("purchase", bill, R"(,"status":"complete")").errorNo, 200);
  EXPECT_EQ(Member("purchase", bill, "status"), "\"complete\"");
}

}  // namespace
}  // namespace tolva::testing
