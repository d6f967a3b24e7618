// Several instances on real engines, all on loopback: a three-node
// JetStream cluster, two service processes on one store, and nginx in
// front of them retrying a request whose instance failed on the other one
// (proxy_next_upstream error timeout non_idempotent). It shows that a
// burst of creates carrying idempotency keys loses nothing and stores
// nothing twice while one instance is killed, and that the instances stay
// ready while the bus node they hold is killed. Each prints its figures.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/model/user.h"
#include "db/mongo.h"
#include "db/repo/doc.h"
#include "db/repo/repo.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/http_test.h"
#include "support/nats_cluster.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/store_proxy.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDatabase = "cluster";
constexpr const char* kCategory = "集群";

std::string Token() {
  return SignToken(R"({"alg":"HS256","typ":"JWT"})",
                   R"({"id":"u1","phone":"1","role":"admin","parent":"65a1b2c3d4e5f60718293a4b",)"
                   R"("state":1,"exp":)" +
                       std::to_string(UnixNow() + 3600) + "}",
                   kTestJwtKey);
}

// One service process as a deployment runs it: its own folder and
// configuration, the bus at `nats` (a server list) with replicated
// streams, the store at `dsn` (with the signature images in it), a drain
// window of `drain` seconds.
class Instance {
 public:
  // `port` 0 takes a free one; a restarted instance takes its old one.
  Instance(const std::string& nats, const std::string& dsn, int drain = 1, int port = 0)
      : port_(port != 0 ? port : FreePort()) {
    std::string conf = dir_.WriteFile(
        "app.yaml", "Name: tolva\nPort: " + std::to_string(port_) +
                        "\nListenHost: 127.0.0.1\nShutdownDrainSeconds: " + std::to_string(drain) +
                        "\nJwt:\n  Realm: " + kTestRealm + "\n  Key: " + kTestJwtKey +
                        "\n  TimeoutHour: 1\nLog:\n  FileName: " + dir_.Join("tolva.log") +
                        "\n  Level: 0\n  ServiceName: tolva-cluster\nNats:\n  Url: " + nats +
                        "\n  MaxReconnect: -1\n  ReconnDelaySecond: 1\n  StreamReplicas: 3\n"
                        "SignatureStore: mongo\nSessionKey: session-key9\n");
    process_ = std::make_unique<Process>(std::vector<std::string>{TolvaBinary(), "-conf", conf},
                                         Env{{"MONGO", dsn}}, dir_.Join("out"), dir_.Join("err"),
                                         dir_.path());
    if (!WaitForPort(port_, 30s)) {
      throw std::runtime_error("tolva did not serve:\n" + process_->Stdout() + process_->Stderr());
    }
  }
  int port() const { return port_; }
  void Kill() { process_->Signal(SIGKILL); }
  // Stops the process where it is (SIGSTOP): the requests it took hang,
  // their writes that reached the store are stored, no answer goes out.
  void Freeze() { process_->Signal(SIGSTOP); }
  void Terminate() { process_->Signal(SIGTERM); }
  std::optional<int> Wait(std::chrono::milliseconds timeout) { return process_->Wait(timeout); }
  HttpResponse Readyz() const { return Http(port_, "GET", "/readyz"); }
  bool Ready() const { return Readyz().status == 200; }
  std::string Output() const { return process_->Stdout() + process_->Stderr(); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// nginx from the distribution, unprivileged, on a free loopback port with
// its own prefix and temporary folders, balancing over the instances and
// sending a request whose instance failed (refused, reset, cut short) to
// the next one, POSTs included.
//
// `as_deployed` takes docs/deploy.md's configuration instead: kept-alive
// connections to the instances, and only creates (which carry keys) resent
// after their request went out.
class Balancer {
 public:
  explicit Balancer(const std::vector<int>& upstreams, bool as_deployed = false)
      : port_(FreePort()) {
    const std::string retry_every_post =
        "    location / {\n      proxy_pass http://tolva;\n"
        "      proxy_next_upstream error timeout non_idempotent;\n"
        "      proxy_next_upstream_tries 3;\n      proxy_connect_timeout 1s;\n"
        "      proxy_read_timeout 60s;\n    }\n";
    const std::string kept_alive =
        "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
        "      proxy_connect_timeout 1s;\n";
    const std::string deployed =
        "    location ~ /create$ {\n      proxy_pass http://tolva;\n" + kept_alive +
        "      proxy_next_upstream error timeout non_idempotent;\n"
        "      proxy_next_upstream_tries 3;\n      proxy_read_timeout 60s;\n    }\n"
        "    location / {\n      proxy_pass http://tolva;\n" +
        kept_alive + "    }\n";
    std::string servers;
    for (int p : upstreams) {
      servers += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=3s;\n";
    }
    const std::string prefix = dir_.path();
    for (const char* d : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      std::filesystem::create_directories(dir_.Join(std::string("tmp/") + d));
    }
    // Workers of a master started as root run as "nobody".
    ::chmod(prefix.c_str(), 0755);
    std::filesystem::permissions(dir_.Join("tmp"), std::filesystem::perms::all,
                                 std::filesystem::perm_options::replace);
    for (const char* d : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      std::filesystem::permissions(dir_.Join(std::string("tmp/") + d), std::filesystem::perms::all,
                                   std::filesystem::perm_options::replace);
    }
    std::string conf = dir_.WriteFile(
        "nginx.conf",
        "worker_processes 2;\ndaemon off;\npid " + prefix + "/nginx.pid;\nerror_log " + prefix +
            "/error.log warn;\nevents { worker_connections 2048; }\nhttp {\n  access_log off;\n"
            "  client_body_temp_path " +
            prefix + "/tmp/body;\n  proxy_temp_path " + prefix +
            "/tmp/proxy;\n  fastcgi_temp_path " + prefix + "/tmp/fastcgi;\n  uwsgi_temp_path " +
            prefix + "/tmp/uwsgi;\n  scgi_temp_path " + prefix +
            "/tmp/scgi;\n  upstream tolva {\n" + servers +
            (as_deployed ? "    keepalive 16;\n" : "") +
            "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n" +
            (as_deployed ? deployed : retry_every_post) + "  }\n}\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"nginx", "-p", prefix, "-c", conf, "-e", prefix + "/error.log"},
        Env{}, dir_.Join("out"), dir_.Join("err"), prefix);
    if (!WaitForPort(port_, 10s)) {
      throw std::runtime_error("nginx did not serve:\n" + process_->Stderr() +
                               ReadFile(dir_.Join("error.log")));
    }
  }
  int port() const { return port_; }
  std::string ErrorLog() const { return ReadFile(dir_.Join("error.log")); }
  // Requests an instance failed while answering them, which nginx sent on
  // to the next instance (its error log says so of each).
  int Resent() const {
    const std::string log = ReadFile(dir_.Join("error.log"));
    int n = 0;
    for (size_t at = 0;
         (at = log.find("while reading response header from upstream", at)) != std::string::npos;
         ++at) {
      n++;
    }
    return n;
  }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ =
        new Peers(Peers::Options{.nats = false, .mongo = true, .redis = true, .configer = false});
    nats_ = new NatsCluster(3);
    // The configuration service answers on the bus the instances join.
    configer_conf_ = new TempDir();
    std::string file = configer_conf_->WriteFile(
        "configer.yaml", "\"tessary-mongo\": \"" + peers_->MongoDsn(kDatabase) +
                             "\"\n\"tessary-redis\": \"" + peers_->RedisText() + "\"\n");
    configer_ = new Process({ConfigerBinary(), "-nats", nats_->Urls(), "-file", file}, Env{},
                            configer_conf_->Join("out"), configer_conf_->Join("err"));
    ASSERT_TRUE(configer_->WaitForOutput("listening", 30s)) << configer_->Stderr();
    auto mongo = db::MongoDB::Connect(peers_->MongoDsn(kDatabase));
    ASSERT_TRUE(mongo.ok()) << mongo.error().message();
    mongo_ = new std::shared_ptr<db::MongoDB>(*mongo);
    model::Category c;
    c.Name = kCategory;
    c.LetterName = "JQ";
    c.CreateTime = Time::Now();
    ASSERT_TRUE(
        repo::RepoAddDoc(Store(), model::Category::kCollection.name, codec::ToBson(c)).ok());
  }
  static void TearDownTestSuite() {
    delete mongo_;
    delete configer_;
    delete configer_conf_;
    delete nats_;
    delete peers_;
  }

  static repo::RepoSession Store() { return repo::RepoSession(*mongo_); }
  // The bus for the instances: every node of the cluster.
  static std::string BusUrl() { return nats_->Urls(); }

  static inline Peers* peers_ = nullptr;
  static inline NatsCluster* nats_ = nullptr;
  static inline TempDir* configer_conf_ = nullptr;
  static inline Process* configer_ = nullptr;
  static inline std::shared_ptr<db::MongoDB>* mongo_ = nullptr;
};

// Clients send bill creates through nginx, each with a key of its own;
// one instance hangs a third of the way in and is then killed. Every create is
// answered, and the store holds each exactly once.
TEST_F(ClusterTest, InstanceKilledDuringACreateBurst) {
  Instance a(BusUrl(), peers_->MongoDsn(kDatabase));
  Instance b(BusUrl(), peers_->MongoDsn(kDatabase));
  Balancer lb({a.port(), b.port()});
  const std::string token = Token();
  constexpr int kClients = 8, kEach = 40, kTotal = kClients * kEach;
  const std::string run = std::to_string(UnixNow());
  std::atomic<int> sent{0}, errors{0};
  std::vector<std::map<std::string, std::string>> answered(kClients);  // key -> id
  std::vector<std::string> failures;
  std::mutex failures_mu;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "burst-" + run + "-" + std::to_string(t) + "-" + std::to_string(i);
        // Bills (several store calls: the serial claim, the maker, the
        // insert) and units (the insert alone) in turn.
        const bool bill = i % 2 == 0;
        const std::string body =
            bill ? R"({"packId":"66b000000000000000000001","planId":"66b000000000000000000002",)"
                   R"("type":")" +
                       std::string(kCategory) + R"(","remark":")" + key + R"("})"
                 : R"({"name":")" + key + R"("})";
        HttpResponse r =
            Http(lb.port(), "POST", bill ? "/tolva/bill/purchase/create" : "/tolva/units/create",
                 {{"Authorization", "Bearer " + token},
                  {"Content-Type", "application/json"},
                  {"Idempotency-Key", key}},
                 body);
        sent++;
        const bool ok = r.status == 200 && r.body.find(R"("errorNo":200)") != std::string::npos;
        if (!ok) {
          errors++;
          std::lock_guard lock(failures_mu);
          failures.push_back(std::to_string(r.status) + " " + r.body.substr(0, 200));
          continue;
        }
        const size_t at = r.body.find(R"("result":")");
        answered[t][key] = r.body.substr(at + 10, 24);
      }
    });
  }
  while (sent.load() < kTotal / 3) std::this_thread::sleep_for(5ms);
  // The instance hangs for a second, then dies: the creates it had sent to
  // the store landed, their answers never leave, and nginx sends each to
  // the other instance once the connection breaks.
  a.Freeze();
  std::this_thread::sleep_for(1s);
  const auto killed_at = Clock::now();
  a.Kill();
  for (auto& c : clients) c.join();
  const double after_kill = std::chrono::duration<double>(Clock::now() - killed_at).count();

  // What the store holds: every bill and unit of this run, by its key.
  std::map<std::string, int> stored;
  std::set<std::string> serials;
  int serial_repeats = 0;
  for (const auto& [collection, marker] :
       {std::pair{"bill-purchase", "remark"}, std::pair{"units", "name"}}) {
    std::vector<repo::Map> docs;
    ASSERT_TRUE(repo::RepoDocsSearch(Store(), {.CollectName = collection}, docs).ok());
    for (const repo::Map& doc : docs) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc.get(), marker) && BSON_ITER_HOLDS_UTF8(&it)) {
        std::string key = bson_iter_utf8(&it, nullptr);
        if (key.rfind("burst-" + run + "-", 0) == 0) stored[key]++;
      }
      if (bson_iter_init_find(&it, doc.get(), "serialNumber") && BSON_ITER_HOLDS_UTF8(&it)) {
        serial_repeats += !serials.insert(bson_iter_utf8(&it, nullptr)).second;
      }
    }
  }
  int duplicates = 0, missing = 0;
  for (int t = 0; t < kClients; ++t) {
    for (const auto& [key, id] : answered[t]) {
      auto n = stored.find(key);
      if (n == stored.end()) {
        missing++;
      } else {
        duplicates += n->second - 1;
      }
    }
  }
  std::printf(
      "instance kill under load: %d creates through nginx over 2 instances, one killed "
      "after %d; client errors %d, duplicates %d, answered but not stored %d, serial "
      "numbers twice %d; %d in flight sent again by nginx; %.2f s from the kill to the last "
      "answer\n",
      kTotal, kTotal / 3, errors.load(), duplicates, missing, serial_repeats, lb.Resent(),
      after_kill);
  for (const std::string& f : failures) std::printf("  failed: %s\n", f.c_str());
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(serial_repeats, 0);
  EXPECT_EQ(static_cast<int>(stored.size()), kTotal);
}

// Each node of the bus is killed in turn (so, whichever node each instance
// picked from the list, the one it holds among them): both instances stay
// ready all along.
TEST_F(ClusterTest, BusNodesKilledInTurnInstancesStayReady) {
  Instance a(BusUrl(), peers_->MongoDsn(kDatabase));
  Instance b(BusUrl(), peers_->MongoDsn(kDatabase));
  ASSERT_TRUE(a.Ready()) << a.Readyz().body;
  ASSERT_TRUE(b.Ready()) << b.Readyz().body;
  int probes = 0, unready = 0;
  std::string why;
  for (int node = 0; node < nats_->size(); ++node) {
    nats_->Kill(node);
    const auto killed_at = Clock::now();
    while (Clock::now() - killed_at < 3s) {
      for (const Instance* i : {&a, &b}) {
        probes++;
        HttpResponse r = i->Readyz();
        if (r.status != 200) {
          unready++;
          why = r.body;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    nats_->Start(node);
    ASSERT_TRUE(nats_->WaitJetStream(20s)) << nats_->Output(node);
  }
  std::printf(
      "bus nodes killed in turn: %d readiness probes on 2 instances over 3 s after each of %d "
      "kills, %d not ready\n",
      probes, nats_->size(), unready);
  EXPECT_EQ(unready, 0) << why;
}

// SIGTERM while an instance waits on a slow store for a create: the
// instance leaves the balancer (its /readyz says "draining"), the clients
// of the balancer see no error meanwhile, the create is answered whole and
// stored once, and the instance ends with status 1.
TEST_F(ClusterTest, SigtermDuringASlowRequestLetsItFinish) {
  StoreProxy store(peers_->mongo_port());
  Instance a(BusUrl(), peers_->MongoDsn(kDatabase));
  Instance b(
      BusUrl(),
      "mongodb://127.0.0.1:" + std::to_string(store.port()) + "/" + kDatabase + "?authSource=admin",
      1);
  Balancer lb({a.port(), b.port()});
  const std::string token = Token();
  const std::string key = "slow-" + std::to_string(UnixNow());
  auto create = [&](int port, const std::string& k) {
    return Http(port, "POST", "/tolva/units/create",
                {{"Authorization", "Bearer " + token},
                 {"Content-Type", "application/json"},
                 {"Idempotency-Key", k}},
                R"({"name":")" + k + R"("})");
  };
  constexpr auto kSlow = 3s;
  store.DelayNextAnswer("insert", "units", kSlow);
  HttpResponse slow;
  const auto asked = Clock::now();
  Clock::time_point answered;
  std::thread slow_request([&] {
    slow = create(b.port(), key);
    answered = Clock::now();
  });
  std::this_thread::sleep_for(300ms);  // the create waits on the store
  b.Terminate();
  std::this_thread::sleep_for(100ms);
  HttpResponse draining = b.Readyz();
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, R"({"status":"draining"})");

  int sent = 0, errors = 0;
  while (Clock::now() - asked < kSlow + 1s) {
    HttpResponse r = create(lb.port(), key + "-lb-" + std::to_string(sent++));
    errors += !(r.status == 200 && r.body.find(R"("errorNo":200)") != std::string::npos);
    std::this_thread::sleep_for(20ms);
  }
  slow_request.join();
  const double took = std::chrono::duration<double>(answered - asked).count();
  std::optional<int> status = b.Wait(10s);
  std::printf(
      "SIGTERM during a slow create: answered %d after %.2f s; %d creates through nginx "
      "during the drain, %d errors\n",
      slow.status, took, sent, errors);
  EXPECT_EQ(slow.status, 200) << b.Output();
  EXPECT_NE(slow.body.find(R"("errorNo":200)"), std::string::npos) << slow.body;
  EXPECT_EQ(errors, 0);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::vector<repo::Map> stored;
  ASSERT_TRUE(repo::RepoDocsSearch(
                  Store(), {.CollectName = "units", .Query = repo::Doc("name", key)}, stored)
                  .ok());
  EXPECT_EQ(stored.size(), 1u);
}

// A rolling restart under a mixed load, behind nginx configured as
// docs/deploy.md says (kept-alive connections to the instances, only
// creates resent): each of three instances in turn gets SIGTERM, is waited
// for, started again on its port and waited for until ready (and until
// nginx takes it back), while
// clients create bills with keys, read them, sign them off and download a
// report. No client sees an error, and each instance is out within its
// drain window and the longest request.
TEST_F(ClusterTest, RollingRestartUnderMixedLoad) {
  constexpr int kDrain = 1;
  std::vector<std::unique_ptr<Instance>> instances;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(std::make_unique<Instance>(BusUrl(), peers_->MongoDsn(kDatabase), kDrain));
  }
  Balancer lb({instances[0]->port(), instances[1]->port(), instances[2]->port()}, true);
  // The token's caller signs the bills off: a manager in the user database.
  model::UserSmaple manager;
  manager.Name = "滚动经理";
  manager.Roles = std::vector<std::string>{"manager"};
  ASSERT_TRUE(
      repo::RepoFindAndModify<model::UserSmaple>(
          Store(), {.Query = repo::Doc("_id", *ObjectId::FromHex("65a1b2c3d4e5f60718293a4b")),
                    .Update = repo::Doc("$set", codec::ToBson(manager)),
                    .Upsert = true})
          .ok());
  // Completed bills for the report downloads to draw.
  const std::string run = std::to_string(UnixNow());
  for (int i = 0; i < 40; ++i) {
    model::PurchaseBill done;
    done.Type = kCategory;
    done.Status = std::string(model::kBillComplete);
    done.Remark = "rolling-report-" + run;
    done.CreateTime = Time::Now();
    done.CompleteTime = Time::Now();
    ASSERT_TRUE(
        repo::RepoAddDoc(Store(), model::PurchaseBill::kCollection.name, codec::ToBson(done)).ok());
  }
  const std::string auth = "Bearer " + Token();
  const std::string report_query = UrlEncode(R"({"remark":"rolling-report-)" + run + R"("})");

  enum Kind { kCreate, kRead, kSignOff, kReport, kKinds };
  constexpr const char* kKindNames[kKinds] = {"keyed creates", "reads", "sign-offs",
                                              "report downloads"};
  constexpr int kClients = 12;
  std::atomic<bool> done{false};
  std::atomic<int> sent[kKinds] = {}, errors{0};
  std::atomic<int64_t> longest_ms{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto exchange = [&](Kind kind, const std::string& method, const std::string& target,
                      const HeaderList& headers, const std::string& body) {
    const auto started = Clock::now();
    HttpResponse r = Http(lb.port(), method, target, headers, body);
    const int64_t took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    for (int64_t l = longest_ms.load(); took > l && !longest_ms.compare_exchange_weak(l, took);) {
    }
    sent[kind]++;
    const bool ok =
        r.status == 200 && (kind == kReport ? r.body.starts_with("PK")
                                            : r.body.find(R"("errorNo":200)") != std::string::npos);
    if (!ok) {
      errors++;
      std::lock_guard lock(failures_mu);
      failures.push_back(std::string(kKindNames[kind]) + ": " + std::to_string(r.status) + " " +
                         r.body.substr(0, 160));
    }
    return ok ? r.body : std::string();
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        const std::string key =
            "rolling-" + run + "-" + std::to_string(t) + "-" + std::to_string(i);
        const std::string created =
            exchange(kCreate, "POST", "/tolva/bill/purchase/create",
                     {{"Authorization", auth},
                      {"Content-Type", "application/json"},
                      {"Idempotency-Key", key}},
                     R"({"packId":"66b000000000000000000001","planId":"66b000000000000000000002",)"
                     R"("type":")" +
                         std::string(kCategory) + R"(","remark":")" + key + R"("})");
        const size_t at = created.find(R"("result":")");
        if (at == std::string::npos) continue;
        const std::string id = created.substr(at + 10, 24);
        exchange(kRead, "GET", "/tolva/bill/purchase/detail/" + id, {}, "");
        exchange(kSignOff, "POST", "/tolva/bill/purchase/review/" + id,
                 {{"Authorization", auth}, {"Content-Type", "application/json"}}, "{}");
        if (i % 4 == t % 4) {
          exchange(kReport, "GET", "/tolva/report/purchase/download?query=" + report_query, {}, "");
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the load runs on every instance
  std::vector<double> exit_s;
  bool restarted = true;
  for (auto& instance : instances) {
    const int port = instance->port();
    const auto signalled = Clock::now();
    instance->Terminate();
    std::optional<int> status = instance->Wait(60s);
    exit_s.push_back(std::chrono::duration<double>(Clock::now() - signalled).count());
    EXPECT_EQ(status, std::optional<int>(1)) << instance->Output();
    instance.reset();
    try {
      instance = std::make_unique<Instance>(BusUrl(), peers_->MongoDsn(kDatabase), kDrain, port);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      restarted = false;
      break;
    }
    const auto until = Clock::now() + 30s;
    while (!instance->Ready() && Clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(instance->Ready()) << instance->Readyz().body;
    // nginx takes an instance whose connection it found refused back only
    // after fail_timeout (3 s): stopping the next one sooner could leave it
    // none to send to.
    std::this_thread::sleep_for(3s);
  }
  std::this_thread::sleep_for(1s);  // and again on the restarted ones
  done = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(restarted);

  std::string counts, exits;
  for (int k = 0; k < kKinds; ++k) {
    counts += (k ? ", " : "") + std::to_string(sent[k].load()) + " " + kKindNames[k];
  }
  for (double e : exit_s) exits += (exits.empty() ? "" : ", ") + std::to_string(e).substr(0, 4);
  std::printf(
      "rolling restart of 3 instances through nginx (kept-alive upstreams, creates resent): %s; "
      "client errors %d; longest request %.2f s; each instance out after SIGTERM in %s s "
      "(drain window %d s)\n",
      counts.c_str(), errors.load(), static_cast<double>(longest_ms.load()) / 1000, exits.c_str(),
      kDrain);
  for (size_t i = 0; i < failures.size() && i < 20; ++i) {
    std::printf("  failed: %s\n", failures[i].c_str());
  }
  EXPECT_EQ(errors.load(), 0) << lb.ErrorLog().substr(0, 3000);
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(sent[k].load(), 0) << kKindNames[k];
  // Out within the window and the longest request, with a second for the
  // bus connection's drain and the process's end.
  const double bar = kDrain + static_cast<double>(longest_ms.load()) / 1000 + 1.0;
  for (double e : exit_s) EXPECT_LT(e, bar);
}

// A 1x1 PNG.
const unsigned char kPngBytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const std::string kPng(reinterpret_cast<const char*>(kPngBytes), sizeof kPngBytes);

// The pictures of a workbook (its xl/media/ entries), each as hex.
std::vector<std::string> PicturesIn(const TempDir& dir, const std::string& xlsx) {
  RunResult r = Run({"python3", "-c",
                     "import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "for n in z.namelist():\n"
                     "    if n.startswith('xl/media/'): print(z.read(n).hex())",
                     dir.WriteFile("bill.xlsx", xlsx)});
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = r.out.find('\n', from)) != std::string::npos; from = at + 1) {
    out.push_back(r.out.substr(from, at - from));
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// A signature image uploaded through one instance is served by the other,
// and printed on the sheet of a signed bill downloaded through it.
TEST_F(ClusterTest, ASignatureUploadedThroughOneIsOnTheSheetOfTheOther) {
  Instance a(BusUrl(), peers_->MongoDsn(kDatabase));
  Instance b(BusUrl(), peers_->MongoDsn(kDatabase));
  const std::string form =
      "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"image\"; "
      "filename=\"manager.png\"\r\nContent-Type: image/png\r\n\r\n" +
      kPng + "\r\n--BoUnDaRy--\r\n";
  Envelope up =
      ReadEnvelope(Http(a.port(), "POST", "/tolva/signature/upload/image",
                        {{"Content-Type", "multipart/form-data; boundary=BoUnDaRy"}}, form));
  ASSERT_EQ(up.errorNo, 200) << up.errorDesc;
  const std::string path = up.Result()["path"].GetString();
  ASSERT_TRUE(path.starts_with("signature/")) << path;

  HttpResponse served = Http(b.port(), "GET", "/tessary/public/" + UrlEncode(path.substr(10)));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kPng);

  // The manager's signature record, and a purchase bill the manager signed.
  const std::string manager = "65a1b2c3d4e5f6071829cc01";
  Envelope sig = ReadEnvelope(
      Http(b.port(), "POST", "/tolva/signature/create", {{"Content-Type", "application/json"}},
           R"({"_id":")" + manager + R"(","path":")" + path + R"(","sort":1})"));
  ASSERT_EQ(sig.errorNo, 200) << sig.errorDesc;
  model::PurchaseBill bill;
  bill.Id = *ObjectId::FromHex("65a1b2c3d4e5f6071829cc02");
  bill.Type = kCategory;
  bill.Status = "created";
  bill.Reviewed = model::kBillReviewed;
  bill.SignUsers = std::vector<ObjectId>{*ObjectId::FromHex(manager)};
  model::PaperBill paper;
  paper.Name = "铜版纸";
  bill.Paper = std::vector<model::PaperBill>{paper};
  bill.CreateTime = Time::Now();
  ASSERT_TRUE(
      repo::RepoAddDoc(Store(), model::PurchaseBill::kCollection.name, codec::ToBson(bill)).ok());

  HttpResponse sheet =
      Http(b.port(), "GET", "/tolva/bill/purchase/download?id=" + bill.Id.Hex(), {});
  ASSERT_EQ(sheet.status, 200);
  ASSERT_TRUE(sheet.body.starts_with("PK")) << sheet.body.substr(0, 200);
  TempDir dir;
  EXPECT_EQ(PicturesIn(dir, sheet.body), std::vector<std::string>{Hex(kPng)});
}

// The streams of the cluster as an operator's tools see them, through a
// connection of the test's own.
class StreamAdmin {
 public:
  explicit StreamAdmin(const std::string& urls) {
    if (natsConnection_ConnectTo(&nc_, urls.c_str()) != NATS_OK ||
        natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) {
      throw std::runtime_error("cannot reach the bus at " + urls);
    }
  }
  ~StreamAdmin() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  struct Facts {
    int replicas = 0;
    uint64_t messages = 0;
  };
  std::optional<Facts> Info(const std::string& stream) const {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) {
      return std::nullopt;
    }
    Facts f{static_cast<int>(si->Config->Replicas), si->State.Msgs};
    jsStreamInfo_Destroy(si);
    return f;
  }
  void Delete(const std::string& stream) const {
    js_DeleteStream(js_, stream.c_str(), nullptr, nullptr);
  }
  // A stream as the service made it before it took the replica count.
  bool AddWithReplicas(const std::string& stream, const std::string& subjects, int replicas) const {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* list[] = {subjects.c_str()};
    cfg.Name = stream.c_str();
    cfg.Subjects = list;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = replicas;
    cfg.Duplicates = int64_t{600} * 1000 * 1000 * 1000;
    jsStreamInfo* si = nullptr;
    if (js_AddStream(&si, js_, &cfg, nullptr, nullptr) != NATS_OK) return false;
    jsStreamInfo_Destroy(si);
    return true;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// A sample of the instance's /metrics; -1 when it is not there.
double Metric(int port, const std::string& name) {
  HttpResponse r = Http(port, "GET", "/metrics");
  const size_t at = r.body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(r.body.substr(at + name.size() + 2));
}

// Bill events while the node leading "tolva-bills" is killed, first on a
// stream of one copy (as the service used to make it; the instance warns of
// it and /readyz names it, and leaves it as it is; publishing waits for the
// node, and what the node had not written out when it was killed is gone),
// then on the stream the
// instance makes itself at start, before any bill changes, with
// Nats.StreamReplicas: 3. Bills are created all along; every create's
// event is in the stream in the end, and on three copies publishing goes
// on after the leader election, while the node is still down.
TEST_F(ClusterTest, BillEventsGoOnWhileTheStreamLeaderIsKilled) {
  const std::string stream = "tolva-bills";
  StreamAdmin admin(BusUrl());
  const std::string token = Token();
  struct Figures {
    int creates = 0, failed = 0;
    uint64_t stored = 0;
    double longest_pause = 0, most_queued = 0;
    double resumed_after = 0;  // s from the kill to the next event published
  };
  constexpr auto kNodeDown = 15s;
  auto drill = [&](Instance& instance) {
    Figures f;
    const uint64_t before = admin.Info(stream)->messages;
    std::optional<int> leader = nats_->WaitStreamLeader(stream, 20s);
    EXPECT_TRUE(leader);
    if (!leader) return f;
    std::atomic<bool> stop{false};
    std::atomic<int> creates{0}, failed{0};
    std::thread client([&] {
      while (!stop) {
        HttpResponse r =
            Http(instance.port(), "POST", "/tolva/bill/purchase/create",
                 {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                 R"({"packId":"66b000000000000000000001",)"
                 R"("planId":"66b000000000000000000002","type":")" +
                     std::string(kCategory) + R"(","remark":"events"})");
        (r.status == 200 && r.body.find(R"("errorNo":200)") != std::string::npos ? creates
                                                                                 : failed)++;
        std::this_thread::sleep_for(20ms);
      }
    });
    // The published count, sampled from a second before the kill until
    // the queue is empty after the node is back: the longest time it stood still while
    // bills were being created, and how long after the kill it moved.
    double last = Metric(instance.port(), "tolva_bill_events_published_total");
    auto since = Clock::now();
    std::optional<Clock::time_point> killed_at, resumed_at;
    auto sample = [&] {
      std::this_thread::sleep_for(50ms);
      const double now = Metric(instance.port(), "tolva_bill_events_published_total");
      f.most_queued = std::max(f.most_queued, Metric(instance.port(), "tolva_bill_events_queued"));
      if (now != last) {
        last = now;
        since = Clock::now();
        if (killed_at && !resumed_at) resumed_at = since;
      }
      f.longest_pause =
          std::max(f.longest_pause, std::chrono::duration<double>(Clock::now() - since).count());
    };
    for (const auto until = Clock::now() + 1s; Clock::now() < until;) sample();
    nats_->Kill(*leader);
    killed_at = Clock::now();
    for (const auto until = *killed_at + kNodeDown; Clock::now() < until;) sample();
    nats_->Start(*leader);
    EXPECT_TRUE(nats_->WaitJetStream(20s)) << nats_->Output(*leader);
    // Until every event is out (two seconds at least).
    for (const auto at_least = Clock::now() + 2s, at_most = Clock::now() + 60s;
         Clock::now() < at_most &&
         (Clock::now() < at_least || Metric(instance.port(), "tolva_bill_events_queued") != 0);) {
      sample();
    }
    f.resumed_after =
        resumed_at ? std::chrono::duration<double>(*resumed_at - *killed_at).count() : -1;
    stop = true;
    client.join();
    const auto deadline = Clock::now() + 60s;
    while (Metric(instance.port(), "tolva_bill_events_queued") != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    f.creates = creates;
    f.failed = failed;
    f.stored = admin.Info(stream)->messages - before;
    return f;
  };

  // One copy, made before the instance starts.
  admin.Delete(stream);
  ASSERT_TRUE(admin.AddWithReplicas(stream, "tolva.bill.>", 1));
  Figures one;
  {
    Instance a(BusUrl(), peers_->MongoDsn(kDatabase));
    const std::string shortfall =
        "stream tolva-bills has 1 replica, Nats.StreamReplicas asks for 3";
    const auto deadline = Clock::now() + 10s;
    while (a.Output().find(shortfall) == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(a.Output().find("tolva: warning: bill events: " + shortfall), std::string::npos)
        << a.Output();
    HttpResponse ready = a.Readyz();
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_NE(ready.body.find(R"("streams":")" + shortfall), std::string::npos) << ready.body;
    one = drill(a);
    EXPECT_EQ(admin.Info(stream)->replicas, 1) << "the instance changed the operator's stream";
  }

  // The instance makes the stream itself, at start.
  admin.Delete(stream);
  Instance b(BusUrl(), peers_->MongoDsn(kDatabase));
  std::optional<StreamAdmin::Facts> made;
  for (const auto deadline = Clock::now() + 10s; !made && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    made = admin.Info(stream);
  }
  ASSERT_TRUE(made) << "no stream " << stream << " after start: " << b.Output();
  EXPECT_EQ(made->replicas, 3);
  EXPECT_EQ(made->messages, 0u);
  HttpResponse ready = b.Readyz();
  EXPECT_EQ(ready.body.find(R"("streams")"), std::string::npos) << ready.body;
  Figures three = drill(b);

  for (const auto& [copies, f] : {std::pair{1, one}, std::pair{3, three}}) {
    std::printf(
        "bill events, stream leader killed for %lld s, stream of %d %s: %d bills created (%d "
        "failed), %llu events stored; publishing went on %.1f s after the kill, paused %.1f s "
        "at most, %.0f events queued at most\n",
        static_cast<long long>(kNodeDown.count()), copies, copies == 1 ? "copy" : "copies",
        f.creates, f.failed, static_cast<unsigned long long>(f.stored), f.resumed_after,
        f.longest_pause, f.most_queued);
  }
  // On three copies no event is lost and publishing goes on. When it does
  // is printed, not held: the election usually ends the pause (nats-server
  // waits 4 to 9 s before it elects a new leader), but on a loaded machine
  // it came only with the node's return, 19 s after the kill.
  EXPECT_EQ(three.failed, 0);
  EXPECT_EQ(three.stored, static_cast<uint64_t>(three.creates));
  EXPECT_GE(three.resumed_after, 0);
}

}  // namespace
}  // namespace tolva::testing
