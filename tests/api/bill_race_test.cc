// The races of bills that meet in the store, through the real ports: 200
// creates at once across two categories of one letter code, 20 managers
// signing one bill at once, and sign-offs raced by updates of the same
// bill. Each runs against one service, and against two service processes
// (the real executable, on the bus and the configuration service like a
// deployment) sharing one database, so that nothing a process keeps for
// itself can make them pass. Beside them, a create whose answer the
// connection loses.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/model/user.h"
#include "db/mongo.h"
#include "db/repo/repo.h"
#include "support/http_test.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/service_process.h"
#include "support/store_proxy.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;

// Sets the number of threads, the size of the latch and the highest serial expected, so the three
// stay in step. With 200, a round must give out exactly -000001 to -000200.
constexpr int kCreates = 200;
constexpr int kManagers = 20;
constexpr const char* kPack = "66b000000000000000000001";
constexpr const char* kKinds[] = {"purchase", "produce", "product"};

// A POST as that caller. Hundreds of requests at once queue up for the
// store, so one may wait far longer than a client usually would.
std::string PostRequest(const std::string& path, const std::string& parent,
                        const std::string& body) {
  return "POST /tolva" + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
         TokenAs(parent) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
Envelope Post(int port, const std::string& path, const std::string& parent,
              const std::string& body) {
  return ReadEnvelope(ParseResponse(RawExchange(port, PostRequest(path, parent, body), 240s)));
}

class BillRaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers();  // the processes want the bus and the configuration service too
    dsn_ = peers_->MongoDsn("h5billrace");
    const std::string& dsn = dsn_;
    auto mongo = db::MongoDB::Connect(dsn);
    ASSERT_TRUE(mongo.ok()) << mongo.error().message();
    mongo_ = *mongo;
    harness_ = new ServiceHarness(TestAppConf(), mongo_);
    for (auto*& p : processes_) p = new ServiceProcess(*peers_, dsn);
    for (int i = 0; i < kManagers; ++i) {
      model::UserSmaple u;
      u.Name = "经理" + std::to_string(i);
      u.Roles = std::vector<std::string>{"manager"};
      auto put = repo::RepoFindAndModify<model::UserSmaple>(
          Store(), {.Query = repo::Doc("_id", *ObjectId::FromHex(ManagerId(i))),
                    .Update = repo::Doc("$set", codec::ToBson(u)),
                    .Upsert = true});
      ASSERT_TRUE(put.ok()) << put.error().message();
    }
  }
  static void TearDownTestSuite() {
    for (auto*& p : processes_) delete std::exchange(p, nullptr);
    delete harness_;
    mongo_.reset();
    delete peers_;
  }

  static repo::RepoSession Store() { return repo::RepoSession(mongo_); }

  // The ports of one service, or of the two processes.
  static std::vector<int> Ports(bool two_processes) {
    if (two_processes) return {processes_[0]->port(), processes_[1]->port()};
    return {harness_->port()};
  }

  // The assertion returns from this helper only; the calling test runs on after a failed insert.
  static void NewCategory(const std::string& name, const std::string& letter) {
    model::Category c;
    c.Name = name;
    c.LetterName = letter;
    ASSERT_TRUE(
        repo::RepoAddDoc(Store(), model::Category::kCollection.name, codec::ToBson(c)).ok());
  }

  static inline Peers* peers_ = nullptr;
  static inline std::string dsn_;
  static inline std::shared_ptr<db::MongoDB> mongo_;
  static inline ServiceHarness* harness_ = nullptr;
  static inline ServiceProcess* processes_[2] = {nullptr, nullptr};
};

// Compares the complete sorted list of serials, so a number given twice, a gap and a lost bill all
// fail the same check.
TEST_F(BillRaceTest, CreatesAtOnceTakeEveryNumberOnce) {
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two service processes" : "one service");
    // Each round has a code of its own, so the second also starts at 1 although the first left its
    // counter in the database.
    const std::string code = two ? "RB" : "RA";
    NewCategory(code + "甲", code);
    NewCategory(code + "乙", code);
    const std::string plan = NewId();
    const std::vector<int> ports = Ports(two);

    // Sized before the threads start: each writes only its own element, so no lock is needed.
    std::vector<Envelope> answers(kCreates);
    // Nobody passes until kCreates threads have arrived, so the latch and the loop below must use
    // the same count or the test hangs.
    std::latch start(kCreates);
    std::vector<std::thread> clients;
    for (int i = 0; i < kCreates; ++i) {
      // The index is copied because the loop goes on changing it; the other captures stay valid
      // until the joins below.
      clients.emplace_back([&, i] {
        const std::string body = R"({"packId":")" + std::string(kPack) + R"(","planId":")" + plan +
                                 R"(","type":")" + code + (i % 2 ? "甲" : "乙") + "\"}";
        start.arrive_and_wait();
        // With two ports, even i go to the first process with one category and odd i to the second
        // with the other, so the processes compete for one code through different categories. The
        // kinds rotate by three and mix across both.
        answers[i] = Post(ports[i % ports.size()],
                          std::string("/bill/") + kKinds[i % 3] + "/create", ManagerId(0), body);
      });
    }
    for (auto& t : clients) t.join();
    for (const Envelope& a : answers) ASSERT_EQ(a.errorNo, 200) << a.errorDesc;

    std::vector<std::string> serials;
    for (const char* kind : kKinds) {
      // The query must bring back the full list, as the kinds hold 67, 67 and 66 bills of this
      // plan. Asking one port also shows that it sees bills the other process created.
      Envelope page = ReadEnvelope(Http(ports[0], "GET",
                                        std::string("/tolva/bill/") + kind + "/list?size=0&query=" +
                                            UrlEncode(R"({"planId":")" + plan + "\"}")));
      for (const auto& bill : page.Result()["list"].GetArray())
        serials.push_back(bill["serialNumber"].GetString());
    }
    // Requests finish in no fixed order. Zero padding makes the order of the texts that of the
    // numbers.
    std::sort(serials.begin(), serials.end());
    std::vector<std::string> expected;
    for (int n = 1; n <= kCreates; ++n) {
      char s[16];
      std::snprintf(s, sizeof s, "-%06d", n);
      expected.push_back(code + s);
    }
    EXPECT_EQ(serials, expected);
    std::vector<model::Increment> counters;
    // Many first creates find no counter yet; only one may come into being for the code, whichever
    // category or process was first.
    ASSERT_TRUE(repo::RepoDocsSearch(Store(), {.Query = repo::Doc("type", code)}, counters).ok());
    EXPECT_EQ(counters.size(), 1u);
  }
}

// Checks the stored bill twice: against the set of managers, and against the separate records that
// hold the order of the sign-offs.
TEST_F(BillRaceTest, ManagersSigningAtOnceAllLandOnceInTheirOrder) {
  NewCategory("竞签", "JQ");
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two service processes" : "one service");
    const std::vector<int> ports = Ports(two);
    // Written while the bill is at -1: the first sign-off replaces it.
    Envelope created = Post(ports[0], "/bill/purchase/create", ManagerId(0),
                            R"({"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
                                R"(","type":"竞签","signUsers":[")" + NewId() + "\"]}");
    ASSERT_EQ(created.errorNo, 200) << created.errorDesc;
    const std::string bill = created.Text();

    std::vector<Envelope> answers(kManagers);
    std::latch start(kManagers);
    std::vector<std::thread> managers;
    for (int i = 0; i < kManagers; ++i) {
      managers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Even managers sign through the first port and odd ones through the second when there are
        // two.
        answers[i] =
            Post(ports[i % ports.size()], "/bill/purchase/review/" + bill, ManagerId(i), "");
      });
    }
    for (auto& t : managers) t.join();
    // Not fatal, so one run reports every manager who was turned away.
    for (const Envelope& a : answers) EXPECT_EQ(a.errorNo, 200) << a.errorDesc;

    auto stored = repo::RepoSeachDoc<model::PurchaseBill>(
        Store(), {.Query = repo::Doc("_id", *ObjectId::FromHex(bill))});
    ASSERT_TRUE(stored.ok() && *stored);
    const model::PurchaseBill& b = **stored;
    EXPECT_EQ(b.Reviewed, 1);
    ASSERT_TRUE(b.SignUsers);
    std::set<std::string> signers;
    for (const ObjectId& id : *b.SignUsers) signers.insert(id.Hex());
    std::set<std::string> all;
    for (int i = 0; i < kManagers; ++i) all.insert(ManagerId(i));
    // The size rules out a manager listed twice, which the set would hide; the set rules out a
    // lost manager and the signer written at creation.
    EXPECT_EQ(b.SignUsers->size(), static_cast<size_t>(kManagers));
    EXPECT_EQ(signers, all);
    // In the order the sign-offs took their places.
    std::vector<ObjectId> order;
    // Sign-off records carry the bill's collection, its id and a place counted from 1 in their own
    // id. Finding one at each place from 1 to 20 shows that no place was skipped.
    for (int seq = 1; seq <= kManagers; ++seq) {
      std::vector<model::BillSignOff> off;
      ASSERT_TRUE(
          repo::RepoDocsSearch(
              Store(),
              {.Query = repo::Doc("_id", "bill-purchase/" + bill + "/" + std::to_string(seq))}, off)
              .ok());
      ASSERT_EQ(off.size(), 1u) << seq;
      order.push_back(off[0].UserId);
    }
    EXPECT_EQ(*b.SignUsers, order);
  }
}

// Rounds of 10 sign-offs raced by 10 updates of the same bill, each update
// writing a member of its own: every sign-off answered stays on the list,
// once, and on one service every member an update wrote stays as written.
// FerretDB loses one of two writes to one document that meet, so without
// the writes taking turns and every writer settling the bill, most rounds
// lose some. Across two processes an update's members can still be put
// back, rarely, by a write of the other process that lands after the
// update's last look; the race benchmark counts those.
TEST_F(BillRaceTest, SignOffsRacedByUpdatesLoseNothing) {
  constexpr int kRounds = 3;
  constexpr int kSigners = kRaceMembers;
  NewCategory("竞改", "JG");
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two service processes" : "one service");
    const std::vector<int> ports = Ports(two);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Envelope created = Post(ports[0], "/bill/product/create", ManagerId(0),
                              R"({"packId":")" + std::string(kPack) + R"(","planId":")" + NewId() +
                                  R"(","type":"竞改"})");
      ASSERT_EQ(created.errorNo, 200) << created.errorDesc;
      const std::string bill = created.Text();

      std::vector<Envelope> signs(kSigners), updates(kSigners);
      std::latch start(2 * kSigners);
      std::vector<std::thread> clients;
      for (int i = 0; i < kSigners; ++i) {
        clients.emplace_back([&, i] {
          start.arrive_and_wait();
          signs[i] =
              Post(ports[i % ports.size()], "/bill/product/review/" + bill, ManagerId(i), "");
        });
        clients.emplace_back([&, i] {
          const std::string body = R"({"_id":")" + bill + R"(","type":"竞改",")" +
                                   kRaceMember[i].key + "\":" + kRaceMember[i].value(round) + "}";
          start.arrive_and_wait();
          updates[i] =
              Post(ports[(i + 1) % ports.size()], "/bill/product/update", ManagerId(0), body);
        });
      }
      for (auto& t : clients) t.join();
      for (const Envelope& a : signs) ASSERT_EQ(a.errorNo, 200) << a.errorDesc;
      for (const Envelope& a : updates) ASSERT_EQ(a.errorNo, 200) << a.errorDesc;

      Envelope detail = ReadEnvelope(Http(ports[0], "GET", "/tolva/bill/product/detail/" + bill));
      ASSERT_EQ(detail.errorNo, 200) << detail.errorDesc;
      const rapidjson::Value& b = detail.Result();
      EXPECT_EQ(b["reviewed"].GetInt(), 1);
      std::multiset<std::string> signers;
      for (const auto& id : b["signUsers"].GetArray()) signers.insert(id.GetString());
      std::multiset<std::string> all;
      for (int i = 0; i < kSigners; ++i) all.insert(ManagerId(i));
      EXPECT_EQ(signers, all);
      if (two) continue;
      for (const RaceMember& m : kRaceMember) {
        EXPECT_EQ(JsonOf(b[m.key]), m.value(round)) << m.key;
      }
    }
  }
}

// One process is stopped in the middle of a burst of creates that two
// processes serve, and started again while the burst goes on. The numbers
// it claimed but whose counter it had not written yet are not handed out
// again: every bill has a number of its own, and the counter ends at the
// greatest one.
TEST_F(BillRaceTest, ARestartInACreateBurstRepeatsNoNumber) {
  NewCategory("重启", "RR");
  const std::string plan = NewId();
  constexpr int kClients = 16;
  constexpr auto kBurst = 3s;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> ports[2] = {processes_[0]->port(), processes_[1]->port()};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string body =
          R"({"packId":")" + std::string(kPack) + R"(","planId":")" + plan + R"(","type":"重启"})";
      while (!stop) {
        // Half the clients go to the process that restarts; a create it
        // refuses or cuts while it stops may or may not be stored.
        HttpResponse r;
        try {
          r = ParseResponse(RawExchange(
              ports[i % 2], PostRequest("/bill/purchase/create", ManagerId(0), body), 60s));
        } catch (const std::exception&) {
        }
        if (r.status == 200 && r.body.starts_with(R"({"errorNo":200,)")) {
          ++answered;
        } else {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(kBurst / 2);
  // The new process takes the clients before the old one stops.
  ServiceProcess* old = std::exchange(processes_[0], new ServiceProcess(*peers_, dsn_));
  ports[0] = processes_[0]->port();
  delete old;
  std::this_thread::sleep_for(kBurst / 2);
  stop = true;
  for (auto& t : clients) t.join();

  std::vector<model::PurchaseBill> bills;
  ASSERT_TRUE(
      repo::RepoDocsSearch(Store(), {.Query = repo::Doc("planId", *ObjectId::FromHex(plan))}, bills)
          .ok());
  std::set<std::string> serials;
  for (const model::PurchaseBill& b : bills)
    EXPECT_TRUE(serials.insert(b.SerialNumber).second) << b.SerialNumber << " twice";
  EXPECT_GE(static_cast<int>(bills.size()), answered.load());
  ASSERT_GT(answered.load(), kClients);
  const int64_t greatest = std::stoll(serials.rbegin()->substr(3));
  std::vector<model::Increment> counters;
  for (int wait = 0; wait < 100; ++wait) {
    ASSERT_TRUE(repo::RepoDocsSearch(Store(), {.Query = repo::Doc("type", "RR")}, counters).ok());
    if (counters.size() == 1 && counters[0].Index >= greatest) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_GE(counters[0].Index, greatest);
}

// A create whose insert reached the store but whose answer the connection
// lost is answered with the stored bill's id, and one whose insert never
// reached the store is stored by the second try: the bill is there once
// either way. The service reaches the store through a proxy that cuts the
// connection of the bill's insert, after its answer or before the store.
TEST_F(BillRaceTest, ACreateWhoseConnectionDiesIsStoredOnceAndAnswered) {
  StoreProxy proxy(peers_->mongo_port());
  auto through_proxy = db::MongoDB::Connect("mongodb://127.0.0.1:" + std::to_string(proxy.port()) +
                                            "/h5billrace?authSource=admin");
  ASSERT_TRUE(through_proxy.ok()) << through_proxy.error().message();
  ServiceHarness service(TestAppConf(), *through_proxy);
  NewCategory("断线", "DX");
  int cuts = 0;
  for (StoreProxy::Cut where : {StoreProxy::Cut::kAfterAnswer, StoreProxy::Cut::kBeforeStore}) {
    SCOPED_TRACE(where == StoreProxy::Cut::kAfterAnswer ? "answer lost" : "insert lost");
    const std::string plan = NewId();
    proxy.CutNextInsert("bill-purchase", where);
    Envelope e = Post(
        service.port(), "/bill/purchase/create", ManagerId(0),
        R"({"packId":")" + std::string(kPack) + R"(","planId":")" + plan + R"(","type":"断线"})");
    EXPECT_EQ(proxy.cuts(), ++cuts);
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    std::vector<model::PurchaseBill> stored;
    ASSERT_TRUE(repo::RepoDocsSearch(
                    Store(), {.Query = repo::Doc("planId", *ObjectId::FromHex(plan))}, stored)
                    .ok());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Id.Hex(), e.Text());
  }
}

}  // namespace
}  // namespace tolva::testing
