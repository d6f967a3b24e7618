// Bill events on a real nats-server with JetStream, through the real port:
// each change of the bills goes to the stream "tolva-bills" as one message;
// with the bus stopped in the middle of a run of changes the answers do not
// wait for it, and once it is back every event is stored, once, in the order
// of each bill's changes; many updates and sign-offs of one bill at once
// arrive in the order of the bill's history. Beside them: the publisher's
// message id against a
// republication, its full queue dropping the oldest, an event held for its
// history entry, and BillEvents: false.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <rapidjson/document.h>

#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bills/events.h"
#include "codec/record.h"
#include "comm/nats.h"
#include "comm/nats_publish.h"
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
constexpr const char* kSupplier = "66b0000000000000000000a1";
constexpr const char* kManagerA = "66f0000000000000000000a1";
constexpr const char* kManagerB = "66f0000000000000000000b2";
constexpr const char* kKinds[] = {"purchase", "produce", "product"};

Envelope As(int port, const std::string& parent, const std::string& method, const std::string& path,
            const std::string& body = "") {
  HeaderList h{{"Authorization", "Bearer " + TokenAs(parent)}};
  if (method == "POST") h.emplace_back("Content-Type", "application/json");
  return ReadEnvelope(Http(port, method, "/tolva" + path, h, body));
}

void PutManager(const repo::RepoSession& store, const std::string& id, const std::string& name) {
  model::UserSmaple u;
  u.Name = name;
  u.Roles = std::vector<std::string>{"manager"};
  auto put = repo::RepoFindAndModify<model::UserSmaple>(
      store, {.Query = repo::Doc("_id", *ObjectId::FromHex(id)),
              .Update = repo::Doc("$set", codec::ToBson(u)),
              .Upsert = true});
  ASSERT_TRUE(put.ok()) << put.error().message();
}

// One message of the stream as a consumer reads it.
struct Stored {
  std::string subject;
  std::string msg_id;  // its Nats-Msg-Id
  rapidjson::Document event;
};

// A reader of the stream on a connection of its own, as another service.
class StreamReader {
 public:
  explicit StreamReader(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    if (nc_) {
      EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    }
  }
  ~StreamReader() {
    if (js_) jsCtx_Destroy(js_);
    if (nc_) natsConnection_Destroy(nc_);
  }

  // The messages stored, in the stream's order; none while it is missing.
  std::vector<Stored> All() {
    std::vector<Stored> out;
    jsStreamInfo* si = nullptr;
    if (!js_ || js_GetStreamInfo(&si, js_, "tolva-bills", nullptr, nullptr) != NATS_OK) return out;
    const uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
    const uint64_t count = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    if (count == 0) return out;
    for (uint64_t seq = first; seq <= last; ++seq) {
      natsMsg* m = nullptr;
      if (js_GetMsg(&m, js_, "tolva-bills", seq, nullptr, nullptr) != NATS_OK) continue;
      Stored s;
      s.subject = natsMsg_GetSubject(m);
      const char* id = nullptr;
      if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK) s.msg_id = id;
      s.event.Parse(natsMsg_GetData(m), natsMsg_GetDataLength(m));
      natsMsg_Destroy(m);
      out.push_back(std::move(s));
    }
    return out;
  }

  // Waits until the stream holds `n` messages (or more); what it holds then.
  std::vector<Stored> Until(size_t n, std::chrono::seconds within) {
    const auto until = Clock::now() + within;
    std::vector<Stored> got = All();
    while (got.size() < n && Clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      got = All();
    }
    return got;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

std::string Text(const rapidjson::Value& v, const char* key) {
  return v.IsObject() && v.HasMember(key) && v[key].IsString() ? v[key].GetString() : "<none>";
}

class BillEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ =
        new Peers(Peers::Options{.nats = true, .mongo = true, .redis = false, .configer = false});
    auto mongo = db::MongoDB::Connect(peers_->MongoDsn("h5billevents"));
    ASSERT_TRUE(mongo.ok()) << mongo.error().message();
    mongo_ = *mongo;
    // Reconnecting without end, a second apart, as deployments run.
    auto bus = comm::NewNatsBus(peers_->NatsUrl(), -1, 1, {});
    ASSERT_TRUE(bus.ok()) << bus.error().message();
    bus_ = *bus;
    // No bus loop runs here: this takes the connection events.
    events_ = new std::thread([bus = bus_] {
      while (bus->reconnChan().Receive()) {
      }
    });
    harness_ =
        new ServiceHarness(TestAppConf(), mongo_, [](api::Service& svc) { svc.SetBus(bus_); });
    repo::RepoSession store(mongo_);
    PutManager(store, kManagerA, "经理甲");
    PutManager(store, kManagerB, "经理乙");
    model::Category c;
    c.Name = "事件箱";
    c.LetterName = "SJ";
    ASSERT_TRUE(repo::RepoAddDoc(store, model::Category::kCollection.name, codec::ToBson(c)).ok());
  }
  static void TearDownTestSuite() {
    delete harness_;
    bus_->reconnChan().Close();
    events_->join();
    delete events_;
    bus_.reset();
    mongo_.reset();
    delete peers_;
  }

  static int port() { return harness_->port(); }

  static std::string Create(const std::string& kind, const std::string& plan) {
    Envelope e = As(port(), kManagerA, "POST", "/bill/" + kind + "/create",
                    R"({"packId":")" + std::string(kPack) + R"(","planId":")" + plan +
                        R"(","supplierId":")" + kSupplier + R"(","type":"事件箱"})");
    EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    return e.Text();
  }

  static inline Peers* peers_ = nullptr;
  static inline std::shared_ptr<db::MongoDB> mongo_;
  static inline std::shared_ptr<comm::NatsBus> bus_;
  static inline std::thread* events_ = nullptr;
  static inline ServiceHarness* harness_ = nullptr;
};

TEST_F(BillEventsTest, EveryChangeOnceInOrderAcrossABusOutage) {
  StreamReader reader(peers_->NatsUrl());
  const size_t at_start = reader.All().size();
  const std::string plan = NewId();
  std::map<std::string, std::string> kind_of;  // bill id -> kind
  std::vector<std::string> bills;
  for (const char* kind : kKinds) {
    bills.push_back(Create(kind, plan));
    kind_of[bills.back()] = kind;
  }
  ASSERT_EQ(reader.Until(at_start + 3, 20s).size(), at_start + 3);

  // The bus goes away in the middle of the changes: every answer comes
  // without waiting for it.
  peers_->Stop(Peers::Peer::kNats);
  const std::vector<std::string> outage = {"review", "update", "review", "complete"};
  for (const std::string& id : bills) {
    const std::string kind = kind_of[id];
    const std::string prefix = "/bill/" + kind;
    const std::string keep_type = R"(","type":"事件箱")";
    struct Step {
      std::string caller, path, body;
    };
    const Step steps[] = {
        {kManagerA, prefix + "/review/" + id, ""},
        {kManagerA, prefix + "/update", R"({"_id":")" + id + keep_type + R"(,"sendTo":"库"})"},
        {kManagerB, prefix + "/review/" + id, ""},
        {kManagerA, prefix + "/update",
         R"({"_id":")" + id + keep_type + R"(,"status":"complete"})"},
    };
    for (const Step& step : steps) {
      const auto started = Clock::now();
      Envelope e = As(port(), step.caller, "POST", step.path, step.body);
      EXPECT_EQ(e.errorNo, 200) << step.path << ": " << e.errorDesc;
      // Well below one publication's wait for its acknowledgement.
      EXPECT_LT(Clock::now() - started, 1500ms) << step.path;
    }
  }
  HttpResponse metrics = Http(port(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find("\ntolva_bill_events_queued 12\n"), std::string::npos)
      << metrics.body;

  // Long enough for the client's reconnections and the publisher's tries
  // to fail a few times.
  std::this_thread::sleep_for(3s);
  peers_->Restart(Peers::Peer::kNats);
  const size_t want = at_start + 3 + bills.size() * outage.size();
  std::vector<Stored> got = reader.Until(want, 60s);
  // Whatever was sent twice across the outage is stored once.
  std::this_thread::sleep_for(1s);
  got = reader.All();
  ASSERT_EQ(got.size(), want);

  std::map<std::string, std::vector<std::string>> actions;  // bill id -> actions, stream order
  std::set<std::string> ids;
  for (size_t i = at_start; i < got.size(); ++i) {
    const Stored& s = got[i];
    const rapidjson::Value& e = s.event;
    ASSERT_TRUE(e.IsObject()) << s.subject;
    const std::string bill = Text(e, "billId");
    ASSERT_TRUE(kind_of.count(bill)) << bill;
    const std::string kind = kind_of[bill];
    EXPECT_EQ(s.subject, "tolva.bill." + kind + "." + Text(e, "action"));
    EXPECT_EQ(Text(e, "kind"), kind);
    EXPECT_EQ(Text(e, "id"), s.msg_id);
    EXPECT_TRUE(ids.insert(s.msg_id).second) << "stored twice: " << s.msg_id;
    EXPECT_EQ(Text(e, "serialNumber").substr(0, 3), "SJ-");
    EXPECT_EQ(Text(e, "planId"), plan);
    EXPECT_EQ(Text(e, "packId"), kPack);
    EXPECT_EQ(Text(e, "supplierId"), kSupplier);
    EXPECT_TRUE(Time::ParseRfc3339(Text(e, "time"))) << Text(e, "time");
    const std::string action = Text(e, "action");
    const std::string caller = Text(e, "callerId");
    EXPECT_EQ(caller, action == "review" && actions[bill].size() == 3 ? kManagerB : kManagerA)
        << action;
    actions[bill].push_back(action);
  }
  for (const std::string& id : bills) {
    EXPECT_EQ(actions[id],
              (std::vector<std::string>{"create", "review", "update", "review", "complete"}))
        << kind_of[id];
  }
}

// 12 updates and 6 sign-offs of one bill sent at once: the bill's events
// come in the order of its history, entry by entry, their times never
// going back.
TEST_F(BillEventsTest, WritesAtOnceArriveInTheOrderOfTheHistory) {
  constexpr int kUpdates = 12;
  const std::vector<std::string> managers = {
      "66f0000000000000000000c0", "66f0000000000000000000c1", "66f0000000000000000000c2",
      "66f0000000000000000000c3", "66f0000000000000000000c4", "66f0000000000000000000c5"};
  repo::RepoSession store(mongo_);
  for (const std::string& m : managers) PutManager(store, m, "经理");
  StreamReader reader(peers_->NatsUrl());
  const std::string id = Create("purchase", NewId());

  std::vector<std::thread> callers;
  std::latch start(kUpdates + static_cast<std::ptrdiff_t>(managers.size()));
  for (int i = 0; i < kUpdates; ++i) {
    callers.emplace_back([&, i] {
      const std::string body =
          R"({"_id":")" + id + R"(","type":"事件箱","remark":"r)" + std::to_string(i) + "\"}";
      start.arrive_and_wait();
      Envelope e = As(port(), kManagerA, "POST", "/bill/purchase/update", body);
      EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    });
  }
  for (const std::string& m : managers) {
    callers.emplace_back([&, m] {
      start.arrive_and_wait();
      Envelope e = As(port(), m, "POST", "/bill/purchase/review/" + id);
      EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    });
  }
  for (std::thread& t : callers) t.join();

  Envelope history = As(port(), kManagerA, "GET", "/bill/purchase/history?size=0&id=" + id);
  ASSERT_EQ(history.errorNo, 200) << history.errorDesc;
  std::vector<std::string> entries;  // "<action> <id>", oldest first
  for (const auto& e : history.Result()["list"].GetArray()) {
    entries.push_back(Text(e, "action") + " " + Text(e, "_id"));
  }
  ASSERT_EQ(entries.size(), 1u + kUpdates + managers.size()) << history.result;

  std::vector<std::string> events;  // the same, in the stream's order
  const auto until = Clock::now() + 30s;
  do {
    events.clear();
    int64_t last_time = 0;
    for (const Stored& s : reader.All()) {
      if (Text(s.event, "billId") != id) continue;
      events.push_back(Text(s.event, "action") + " " + Text(s.event, "id"));
      auto t = Time::ParseRfc3339(Text(s.event, "time"));
      ASSERT_TRUE(t) << Text(s.event, "time");
      EXPECT_GE(t->millis(), last_time) << events.back();
      last_time = t->millis();
    }
    if (events.size() >= entries.size()) break;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < until);
  EXPECT_EQ(events, entries);
}

TEST_F(BillEventsTest, ARepublishedEventIsADuplicateTheStreamDrops) {
  StreamReader reader(peers_->NatsUrl());
  comm::StreamPublisher publisher(bus_, 2000ms);
  ASSERT_TRUE(publisher.EnsureStream(bills::kEventStream, bills::kEventSubjects, 600s));
  const std::string id = NewId();
  auto first = publisher.Publish("tolva.bill.product.update", R"({"id":")" + id + "\"}", id);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->Duplicate);
  EXPECT_EQ(first->Stream, "tolva-bills");
  auto again = publisher.Publish("tolva.bill.product.update", R"({"id":")" + id + "\"}", id);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->Sequence, first->Sequence);
  auto other = publisher.Publish("tolva.bill.product.update", "{}", NewId());
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->Sequence, first->Sequence + 1);
}

TEST_F(BillEventsTest, AFullQueueDropsItsOldest) {
  StreamReader reader(peers_->NatsUrl());
  const size_t at_start = reader.Until(1, 5s).size();
  peers_->Stop(Peers::Peer::kNats);
  std::vector<std::string> ids;
  {
    bills::BillEvents events(bus_, {.Capacity = 2, .DrainOnStop = 30s});
    for (int i = 0; i < 5; ++i) {
      ids.push_back(NewId());
      events.Push({.Subject = "tolva.bill.purchase.update",
                   .MsgId = ids.back(),
                   .Json = R"({"id":")" + ids.back() + "\"}"});
    }
    EXPECT_EQ(events.queued(), 2u);
    EXPECT_EQ(events.dropped(), 3u);
    peers_->Restart(Peers::Peer::kNats);
    // Leaving the scope sends what is left before the publisher stops.
  }
  std::vector<Stored> got = reader.Until(at_start + 2, 20s);
  ASSERT_EQ(got.size(), at_start + 2);
  EXPECT_EQ(got[at_start].msg_id, ids[3]);
  EXPECT_EQ(got[at_start + 1].msg_id, ids[4]);
}

// An event held for its history entry keeps the ones queued after it
// back until it is released; then both go, in the order queued.
TEST_F(BillEventsTest, AHeldEventKeepsItsPlace) {
  StreamReader reader(peers_->NatsUrl());
  const size_t at_start = reader.Until(1, 5s).size();
  bills::BillEvents events(bus_, {});
  auto event = [](const std::string& id) {
    return bills::BillEvent{
        .Subject = "tolva.bill.purchase.update", .MsgId = id, .Json = R"({"id":")" + id + "\"}"};
  };
  const std::string held = NewId(), after = NewId();
  const uint64_t place = events.Hold(event(held));
  events.Push(event(after));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reader.All().size(), at_start);
  EXPECT_EQ(events.queued(), 2u);
  events.Release(place);
  std::vector<Stored> got = reader.Until(at_start + 2, 20s);
  ASSERT_EQ(got.size(), at_start + 2);
  EXPECT_EQ(got[at_start].msg_id, held);
  EXPECT_EQ(got[at_start + 1].msg_id, after);
}

TEST_F(BillEventsTest, BillEventsFalsePublishesNothing) {
  conf::AppConf off = TestAppConf();
  off.BillEvents = false;
  ServiceHarness quiet(off, mongo_, [](api::Service& svc) { svc.SetBus(bus_); });
  StreamReader reader(peers_->NatsUrl());
  const size_t at_start = reader.Until(1, 5s).size();
  Envelope e = As(quiet.port(), kManagerA, "POST", "/bill/product/create",
                  R"({"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
                      R"(","type":"事件箱"})");
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  // An event of the other service, made after it, arrives; the quiet one's
  // never does.
  const std::string loud = Create("product", NewId());
  std::vector<Stored> got = reader.Until(at_start + 1, 20s);
  std::this_thread::sleep_for(500ms);
  got = reader.All();
  ASSERT_EQ(got.size(), at_start + 1);
  EXPECT_EQ(Text(got.back().event, "billId"), loud);
}

}  // namespace
}  // namespace tolva::testing
