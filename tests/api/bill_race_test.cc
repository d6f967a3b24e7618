// The two races of bills that meet in the store, through the real ports:
// 200 creates at once across two categories of one letter code, and 20
// managers signing one bill at once. Each runs against one service, and
// against two service processes (the real executable, on the bus and the
// configuration service like a deployment) sharing one database, so that
// nothing a process keeps for itself can make them pass.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <algorithm>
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

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;

// Sets the number of threads, the size of the latch and the highest serial expected, so the three
// stay in step. With 200, a round must give out exactly -000001 to -000200.
constexpr int kCreates = 200;
constexpr int kManagers = 20;
constexpr const char* kPack = "66b000000000000000000001";
constexpr const char* kKinds[] = {"purchase", "produce", "product"};

// A null context makes libbson use its default one. The buffer takes 24 hex digits and the closing
// zero byte.
std::string NewId() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return hex;
}

// Decimal digits are also hex digits, so a fixed prefix and five digits of i form a valid object
// id; manager 7 ends in 00007. Keep i below 100000: a sixth digit would be cut off by the buffer
// and two managers would share an id.
std::string ManagerId(int i) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "66d0000000000000000%05d", i);
  return hex;
}

// Only the "parent" member differs between callers, and it names the user who makes or signs a
// bill. It is pasted into the JSON unescaped, so it must hold no quote or backslash.
std::string TokenAs(const std::string& parent) {
  return SignToken(R"({"alg":"HS256","typ":"JWT"})",
                   R"({"id":"u","phone":"1","role":"r","parent":")" + parent +
                       R"(","state":1,"exp":)" + std::to_string(UnixNow() + 3600) + "}",
                   kTestJwtKey);
}

// A POST as that caller. Hundreds of requests at once queue up for the
// store, so one may wait far longer than a client usually would.
Envelope Post(int port, const std::string& path, const std::string& parent,
              const std::string& body) {
  // Content-Length counts bytes, as size() does; a Chinese category name in the body takes three
  // bytes a character in UTF-8.
  std::string request =
      "POST /tolva" + path +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
      TokenAs(parent) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  return ReadEnvelope(ParseResponse(RawExchange(port, request, 240s)));
}

// The service executable on the suite's peers and database.
class ServiceProcess {
 public:
  // The port is chosen in the initializer list because the configuration written next must already
  // name it. The database is given through the MONGO environment variable instead of the file.
  ServiceProcess(const Peers& peers, const std::string& dsn) : port_(FreePort()) {
    std::string conf = dir_.WriteFile(
        "app.yaml", "Name: tolva\nPort: " + std::to_string(port_) +
                        "\nListenHost: 127.0.0.1\n"
                        "Jwt:\n  Realm: " +
                        kTestRealm + "\n  Key: " + kTestJwtKey +
                        "\n  TimeoutHour: 1\n"
                        "Log:\n  FileName: " +
                        dir_.Join("tolva.log") +
                        "\n  Level: 0\n  ServiceName: tolva-race\n"
                        "Nats:\n  Url: " +
                        peers.NatsUrl() +
                        "\n  MaxReconnect: 3\n  ReconnDelaySecond: 1\nSessionKey: session-key9\n");
    process_ = std::make_unique<Process>(std::vector<std::string>{TolvaBinary(), "-conf", conf},
                                         Env{{"MONGO", dsn}}, dir_.Join("out"), dir_.Join("err"),
                                         dir_.path());
    // A constructor cannot use a fatal assertion, so this records the failure with the process's
    // output and lets construction finish.
    if (!WaitForPort(port_, 30s)) {
      ADD_FAILURE() << "tolva did not serve:\n" << process_->Stdout() << process_->Stderr();
    }
  }
  int port() const { return port_; }

 private:
  // Members are destroyed in reverse order, so the process goes before the directory that holds
  // its configuration, log and output files. Keep the directory first.
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// One set of peers, one in-process service and two service processes last for the whole suite and
// share one database. Data of an earlier round is therefore still there, and a round needs its own
// letter code, plan or bill.
class BillRaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers();  // the processes want the bus and the configuration service too
    const std::string dsn = peers_->MongoDsn("h5billrace");
    auto mongo = db::MongoDB::Connect(dsn);
    ASSERT_TRUE(mongo.ok()) << mongo.error().message();
    mongo_ = *mongo;
    harness_ = new ServiceHarness(TestAppConf(), mongo_);
    for (auto*& p : processes_) p = new ServiceProcess(*peers_, dsn);
    // Signing needs the "manager" role, so the users must exist before a test starts. The upsert
    // writes them under fixed ids that ManagerId can compute again.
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
    // The services stop before the connection and the peers they depend on are released. The
    // exchange also clears the array slot, so no pointer to a deleted process stays behind.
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

}  // namespace
}  // namespace tolva::testing
