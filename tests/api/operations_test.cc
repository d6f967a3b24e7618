// The operations routes through the real port: /healthz, /readyz against
// real peers that go away and come back, and /metrics read by promtool,
// under concurrent scrapes and load.
#include "api/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats.h"
#include "db/redis.h"
#include "support/http_test.h"

namespace tolva::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The value of one series of a scrape ("name{labels}" exactly as
// written), or -1 when the scrape has none.
double SeriesValue(const std::string& scrape, const std::string& series) {
  std::istringstream in(scrape);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

// promtool's verdict on a scrape: its exit status and what it printed.
RunResult Promtool(const std::string& scrape, const TempDir& dir) {
  std::string file = dir.WriteFile("scrape.txt", scrape);
  return Run({"sh", "-c", "promtool check metrics < '" + file + "'"});
}

class OperationsTest : public HttpTest {
 protected:
  // The service with every peer it checks: its store, the bus, Redis.
  static void SetUpTestSuite() {
    peers_ =
        new Peers(Peers::Options{.nats = true, .mongo = true, .redis = true, .configer = false});
    auto mongo = db::MongoDB::Connect(peers_->MongoDsn("ops"));
    ASSERT_TRUE(mongo.ok()) << mongo.error().message();
    auto redis = db::createRedisClient(peers_->RedisText());
    ASSERT_TRUE(redis.ok()) << redis.error().message();
    auto bus = comm::NewNatsBus(peers_->NatsUrl(), -1, 1, {});
    ASSERT_TRUE(bus.ok()) << bus.error().message();
    bus_ = *bus;
    // The service runs no bus loop here: this takes the connection events.
    events_ = new std::thread([bus = bus_] {
      while (bus->reconnChan().Receive()) {
      }
    });
    mongo_ = *mongo;
    redis_ = *redis;
    harness_ = new ServiceHarness(TestAppConf(), mongo_, [](api::Service& svc) {
      svc.SetRedis(redis_);
      svc.SetBus(bus_);
    });
  }
  static void TearDownTestSuite() {
    delete harness_;
    mongo_.reset();
    redis_.reset();
    bus_->reconnChan().Close();
    events_->join();
    delete events_;
    bus_.reset();
    delete peers_;
  }

  static HttpResponse Get(const std::string& target, const HeaderList& h = {}) {
    return Http(harness_->port(), "GET", target, h);
  }
  static std::string Scrape() {
    HttpResponse r = Get("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }
  // Polls /readyz until its status is `want`; the last answer.
  static HttpResponse ReadyzUntil(int want, std::chrono::seconds within) {
    auto until = Clock::now() + within;
    HttpResponse r;
    do {
      r = Get("/readyz");
      if (r.status == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < until);
    return r;
  }

  static inline Peers* peers_ = nullptr;
  static inline std::shared_ptr<comm::NatsBus> bus_;
  static inline std::shared_ptr<db::MongoDB> mongo_;
  static inline std::shared_ptr<db::RedisClient> redis_;
  static inline std::thread* events_ = nullptr;
  static inline ServiceHarness* harness_ = nullptr;
};

TEST_F(OperationsTest, HealthzAnswersOutsideThePrefixWithoutToken) {
  HttpResponse r = Get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // Only there, and only for GET.
  EXPECT_EQ(Get("/tolva/healthz").status, 404);
  EXPECT_EQ(Http(harness_->port(), "POST", "/healthz").status, 404);
}

TEST_F(OperationsTest, OperationsRoutesWriteNoAccessLine) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_EQ(Get("/metrics").status, 200);
  Get("/readyz");
  EXPECT_EQ(Get("/tolva/units/list").status, 200);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("\"/tolva/units/list\""), std::string::npos) << out;
  for (const char* quiet : {"/healthz", "/metrics", "/readyz"}) {
    EXPECT_EQ(out.find(quiet), std::string::npos) << quiet << " in:\n" << out;
  }
}

TEST_F(OperationsTest, MetricsPassPromtoolAndHoldPatternsNotPaths) {
  const HeaderList token = {{"Authorization", "Bearer " + TestToken()},
                            {"Content-Type", "application/json"}};
  HttpResponse created =
      Http(harness_->port(), "POST", "/tolva/units/create", token, R"({"name":"metrics-unit"})");
  Envelope e = ReadEnvelope(created);
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  const std::string id = e.Text();
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(Http(harness_->port(), "POST", "/tolva/units/delete/" + id, token).status, 200);
  EXPECT_EQ(Get("/tolva/units/list").status, 200);  // refused: no token
  EXPECT_EQ(Get("/no/such/" + id).status, 404);

  std::string scrape = Scrape();
  TempDir dir;
  RunResult check = Promtool(scrape, dir);
  EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << scrape;
  EXPECT_EQ(check.out + check.err, "");

  // Route patterns and closed code sets only: no id, no path a client sent.
  EXPECT_EQ(scrape.find(id), std::string::npos) << scrape;
  EXPECT_GE(
      SeriesValue(
          scrape,
          R"(tolva_http_requests_total{route="/tolva/units/delete/:id",method="POST",status="200",error_no="200"})"),
      1);
  EXPECT_GE(
      SeriesValue(
          scrape,
          R"(tolva_http_requests_total{route="/tolva/units/list",method="GET",status="200",error_no="401"})"),
      1);
  EXPECT_GE(
      SeriesValue(
          scrape,
          R"x(tolva_http_requests_total{route="(no route)",method="GET",status="404",error_no="none"})x"),
      1);
  EXPECT_GE(
      SeriesValue(scrape,
                  R"(tolva_http_request_duration_seconds_count{route="/tolva/units/create"})"),
      1);
  // The create's insert and the delete went through the repository layer.
  EXPECT_GE(SeriesValue(scrape, R"(tolva_store_operations_total{op="insert"})"), 1);
  EXPECT_GE(SeriesValue(scrape, R"(tolva_store_operations_total{op="delete"})"), 1);
  EXPECT_GE(SeriesValue(scrape, R"(tolva_store_operation_duration_seconds_count{op="insert"})"), 1);
  // This scrape is in flight while it is written.
  EXPECT_GE(SeriesValue(scrape, "tolva_http_requests_in_flight"), 1);
  EXPECT_NE(scrape.find("tolva_build_info{version=\""), std::string::npos);
}

// A method token the parser does not know is counted as method "other",
// never as the stand-in it is read with; a real UNLINK stays itself.
TEST_F(OperationsTest, UnknownMethodsAreCountedAsOther) {
  auto series = [](const std::string& method) {
    return R"x(tolva_http_requests_total{route="(no route)",method=")x" + method +
           R"x(",status="404",error_no="none"})x";
  };
  auto count = [](const std::string& scrape, const std::string& s) {
    return std::max(0.0, SeriesValue(scrape, s));
  };
  const std::string before = Scrape();
  for (const char* method : {"QUERY", "FOO", "UNLINK"}) {
    HttpResponse r = ParseResponse(RawExchange(
        harness_->port(), std::string(method) + " /tolva/units/list HTTP/1.1\r\nHost: x\r\n"
                                                "Connection: close\r\n\r\n"));
    EXPECT_EQ(r.status, 404) << method;
  }
  const std::string after = Scrape();
  EXPECT_EQ(count(after, series("other")) - count(before, series("other")), 2) << after;
  EXPECT_EQ(count(after, series("UNLINK")) - count(before, series("UNLINK")), 1) << after;
}

// 64 scrapers at once while 8 clients load a route: every scrape answers
// whole and valid, and the counts add up exactly afterwards.
TEST_F(OperationsTest, ConcurrentScrapesDuringLoad) {
  const std::string refused =
      R"(tolva_http_requests_total{route="/tolva/units/list",method="GET",status="200",error_no="401"})";
  const std::string scrapes =
      R"(tolva_http_requests_total{route="/metrics",method="GET",status="200",error_no="none"})";
  std::string before = Scrape();
  double refused_before = std::max(0.0, SeriesValue(before, refused));
  double scrapes_before = std::max(0.0, SeriesValue(before, scrapes));

  constexpr int kLoaders = 8, kPerLoader = 100, kScrapers = 64, kPerScraper = 5;
  std::atomic<int> bad_answers{0};
  std::vector<std::string> samples(kScrapers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoaders; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPerLoader; ++n) {
        if (Get("/tolva/units/list").status != 200) ++bad_answers;
      }
    });
  }
  // A line of the format: a comment, or a series and its number.
  const std::regex sample_line(
      R"((# (HELP|TYPE) .*)|([a-z_]+(\{[^}]*\})? [0-9.e+-]+|[a-z_]+(\{[^}]*\})? \+Inf))");
  std::atomic<int> malformed{0};
  for (int i = 0; i < kScrapers; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPerScraper; ++n) {
        HttpResponse r = Get("/metrics");
        if (r.status != 200 || r.body.empty() || r.body.back() != '\n') ++bad_answers;
        std::istringstream in(r.body);
        std::string line;
        while (std::getline(in, line)) {
          if (!std::regex_match(line, sample_line)) ++malformed;
        }
        samples[i] = r.body;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_answers.load(), 0);
  EXPECT_EQ(malformed.load(), 0);
  TempDir dir;
  RunResult check = Promtool(samples[kScrapers / 2], dir);
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // A request is counted just after its answer has gone, so the last ones
  // may take a moment to show.
  const double want_refused = refused_before + kLoaders * kPerLoader;
  const double want_scrapes = scrapes_before + 1 + kScrapers * kPerScraper;
  std::string after;
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
    after = Scrape();
    if (SeriesValue(after, refused) == want_refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(SeriesValue(after, refused), want_refused);
  // Every scrape before this one, ours included; later polls add to it.
  EXPECT_GE(SeriesValue(after, scrapes), want_scrapes);
}

// The peers going away and coming back, last: the store's pooled
// connections are stale after a restart, and the first operation on each
// fails once (libmongoc drops it and connects again).
TEST_F(OperationsTest, ReadyzFollowsTheStoreGoingAwayAndComingBack) {
  HttpResponse r = ReadyzUntil(200, std::chrono::seconds(10));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"status":"ok","failed":[],"checks":{"mongo":"ok","nats":"ok","redis":"ok"}})");

  peers_->Stop(Peers::Peer::kMongo);
  auto asked = Clock::now();
  r = Get("/readyz");
  auto took = Clock::now() - asked;
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find(R"("status":"unavailable","failed":["mongo"])"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("nats":"ok","redis":"ok")"), std::string::npos) << r.body;
  // The check is bounded: no wait for the pool's thirty-second server selection.
  EXPECT_LT(took, api::kReadyBudget + std::chrono::milliseconds(500));

  peers_->Restart(Peers::Peer::kMongo);
  r = ReadyzUntil(200, std::chrono::seconds(15));
  EXPECT_EQ(r.status, 200) << r.body;
}

// No handler uses Redis: down, it is named in "checks" with its reason,
// and fails readiness only where the deployment says it is required.
TEST_F(OperationsTest, RedisDownFailsReadinessOnlyWhenRequired) {
  conf::AppConf required_conf = TestAppConf();
  required_conf.RedisRequired = true;
  ServiceHarness required(required_conf, mongo_, [](api::Service& svc) {
    svc.SetRedis(redis_);
    svc.SetBus(bus_);
  });
  peers_->Stop(Peers::Peer::kRedis);
  struct Row {
    int port;
    int status;
    const char* failed;
  } rows[] = {{harness_->port(), 200, R"("status":"ok","failed":[])"},
              {required.port(), 503, R"("status":"unavailable","failed":["redis"])"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failed);
    HttpResponse r = Http(row.port, "GET", "/readyz");
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_NE(r.body.find(row.failed), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("redis":"redis: )"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("mongo":"ok","nats":"ok")"), std::string::npos) << r.body;
  }
  peers_->Restart(Peers::Peer::kRedis);
  EXPECT_EQ(ReadyzUntil(200, std::chrono::seconds(10)).status, 200);
}

// A stream watcher that cannot start (its subject belongs to another
// stream) is shown down in /metrics with its restarts; once it has been
// down for longer than the limit, /readyz names it.
TEST_F(OperationsTest, AWatcherDownTooLongIsNamedByReadyz) {
  const std::string stream = "ops_watched", topic = "ops.watched";
  {
    auto setup = comm::NewNatsBus(peers_->NatsUrl(), 0, 1, {});
    ASSERT_TRUE(setup.ok());
    ASSERT_TRUE((*setup)->CreateStream("ops_blocker", topic).ok());
  }
  comm::NatsStreamWather w;
  w.Stream = stream;
  w.Topic = topic;
  w.Queue = "ops_worker";
  w.Cb2 = [](natsMsg* msg) { natsMsg_Ack(msg, nullptr); };
  auto bus = comm::NewNatsBus(peers_->NatsUrl(), -1, 1, {w});
  ASSERT_TRUE(bus.ok());
  ::testing::internal::CaptureStdout();  // the watcher's lines
  std::thread loop([b = *bus] { b->Run(); });
  (*bus)->WaitUntilRunning();
  ServiceHarness watched(TestAppConf(), mongo_, [&](api::Service& svc) {
    svc.SetRedis(redis_);
    svc.SetBus(*bus);
  });

  HttpResponse r = Http(watched.port(), "GET", "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("watchers":"ok")"), std::string::npos) << r.body;
  std::this_thread::sleep_for(api::kWatcherDownLimit + std::chrono::seconds(1));
  r = Http(watched.port(), "GET", "/readyz");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find(R"("failed":["watchers"])"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("watchers":"stream ops_watched (consumer ops_worker) down for 3)"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("subjects overlap"), std::string::npos) << r.body;

  std::string scrape = Http(watched.port(), "GET", "/metrics").body;
  EXPECT_EQ(SeriesValue(scrape, R"(tolva_bus_watchers{stream="ops_watched",state="down"})") +
                SeriesValue(scrape, R"(tolva_bus_watchers{stream="ops_watched",state="starting"})"),
            1)
      << scrape;
  EXPECT_EQ(SeriesValue(scrape, R"(tolva_bus_watchers{stream="ops_watched",state="running"})"), 0);
  EXPECT_GE(SeriesValue(scrape, R"(tolva_bus_watcher_restarts_total{stream="ops_watched"})"), 3);
  TempDir dir;
  RunResult check = Promtool(scrape, dir);
  EXPECT_EQ(check.status, 0) << check.out << check.err << scrape;

  (*bus)->reconnChan().Close();
  loop.join();
  ::testing::internal::GetCapturedStdout();
}

TEST_F(OperationsTest, BusReconnectionIsCounted) {
  ASSERT_EQ(SeriesValue(Scrape(), "tolva_bus_reconnections_total"), 0);
  peers_->Restart(Peers::Peer::kNats);
  // The client retries every second.
  double seen = 0;
  for (auto until = Clock::now() + std::chrono::seconds(15); seen < 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen = SeriesValue(Scrape(), "tolva_bus_reconnections_total");
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(ReadyzUntil(200, std::chrono::seconds(10)).status, 200);
}

// A bus that loses its server stays ready through a short reconnection (a
// cluster node's loss takes milliseconds); past the grace the instance is
// taken out, with the reason, and comes back with the bus.
TEST_F(OperationsTest, BusLossCountsOnlyPastTheReconnectionGrace) {
  ASSERT_EQ(ReadyzUntil(200, std::chrono::seconds(10)).status, 200);
  // Taken before the stop: the client may notice the closed socket before
  // Stop has seen the server's process end, and the grace runs from then.
  auto lost = Clock::now();
  peers_->Stop(Peers::Peer::kNats);
  // The client notices the closed socket at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HttpResponse r = Get("/readyz");
  if (Clock::now() - lost < comm::NatsBus::kReconnectionGrace) {
    EXPECT_EQ(r.status, 200) << r.body;
  }
  r = ReadyzUntil(503, comm::NatsBus::kReconnectionGrace + std::chrono::seconds(5));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_GE(Clock::now() - lost, comm::NatsBus::kReconnectionGrace);
  EXPECT_NE(r.body.find(R"("nats":"connection lost, reconnecting")"), std::string::npos) << r.body;

  peers_->Restart(Peers::Peer::kNats);
  r = ReadyzUntil(200, std::chrono::seconds(15));
  EXPECT_EQ(r.status, 200) << r.body;
}

// Without a bus or a store the service is alive but not ready, and says
// which peers are missing.
TEST(OperationsAlone, ReadyzNamesWhatIsMissing) {
  ServiceHarness alone(TestAppConf());
  HttpResponse r = Http(alone.port(), "GET", "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find(R"("failed":["mongo","nats"])"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("redis":"no client)"), std::string::npos) << r.body;
  EXPECT_EQ(Http(alone.port(), "GET", "/healthz").status, 200);
  // No store and no bus: their families are left out, the scrape is still valid.
  std::string scrape = Http(alone.port(), "GET", "/metrics").body;
  EXPECT_EQ(scrape.find("tolva_store_operations_total"), std::string::npos);
  TempDir dir;
  RunResult check = Promtool(scrape, dir);
  EXPECT_EQ(check.status, 0) << check.out << check.err << scrape;
}

}  // namespace
}  // namespace tolva::testing
