// The bus on a three-node JetStream cluster on loopback: the server list
// (start-up with a node down, every node down), replicated streams, and a
// stream watcher that loses its node and then its stream's leader and
// still consumes every message. Prints how long the reconnection and the
// watcher's comeback took.
#include "support/nats_cluster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "comm/bus_test_util.h"
#include "comm/nats_stream.h"

namespace tolva::comm {
namespace {

using namespace std::chrono_literals;
using bustest::CapturedStdout;
using bustest::Eventually;
using bustest::RunningLoop;
using Clock = std::chrono::steady_clock;
using testing::NatsCluster;

NatsCluster& Cluster() {
  static NatsCluster cluster(3);
  return cluster;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(NatsServerList, ParsesTheCommaSeparatedForm) {
  struct Row {
    std::string text;
    std::vector<std::string> servers;  // empty: refused
  };
  const Row rows[] = {
      {"", {std::string(kNatsLocalUrl)}},
      {"  ", {std::string(kNatsLocalUrl)}},
      {"nats://h:1", {"nats://h:1"}},
      {"nats://h:1,nats://h:2", {"nats://h:1", "nats://h:2"}},
      {" nats://h:1 ,\tnats://u:p@h:2 ", {"nats://h:1", "nats://u:p@h:2"}},
      {"nats://h:1,,nats://h:2", {}},
      {"nats://h:1,", {}},
      {",nats://h:1", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto servers = NatsServers(row.text);
    if (row.servers.empty()) {
      ASSERT_FALSE(servers.ok());
      EXPECT_NE(servers.error().message().find("empty entry"), std::string::npos);
    } else {
      ASSERT_TRUE(servers.ok()) << servers.error().message();
      EXPECT_EQ(*servers, row.servers);
    }
  }
}

// Whichever node of the list the client picks first, it connects while one
// answers; with none answering the refusal names every one.
TEST(NatsServerList, StartsWhileAnyListedNodeAnswers) {
  NatsCluster& c = Cluster();
  const std::string dead = "nats://127.0.0.1:" + std::to_string(testing::FreePort());
  for (int round = 0; round < 4; ++round) {
    auto bus = NewNatsBus(dead + "," + c.Url(round % c.size()), 0, 1, {});
    ASSERT_TRUE(bus.ok()) << bus.error().message();
    EXPECT_TRUE((*bus)->CheckConnection(2s).ok());
  }

  const std::string dead2 = "nats://u:s3cret@127.0.0.1:" + std::to_string(testing::FreePort());
  CapturedStdout out;
  auto none = NewNatsBus(dead + "," + dead2, 0, 1, {});
  ASSERT_FALSE(none.ok());
  const std::string& why = none.error().message();
  EXPECT_NE(why.find(dead), std::string::npos) << why;
  EXPECT_NE(why.find(MaskNatsUrl(dead2)), std::string::npos) << why;
  EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
  EXPECT_EQ(out.Text().find("s3cret"), std::string::npos) << out.Text();

  auto malformed = NewNatsBus(c.Url(0) + ",,", 0, 1, {});
  ASSERT_FALSE(malformed.ok());
  EXPECT_NE(malformed.error().message().find("empty entry"), std::string::npos);
}

TEST(NatsCluster, CreateStreamKeepsTheReplicaCountAsked) {
  NatsCluster& c = Cluster();
  auto bus = bustest::Connect(c.Urls(), 5);
  for (int replicas : {1, 3}) {
    SCOPED_TRACE(replicas);
    const std::string stream = "replicas" + std::to_string(replicas);
    ASSERT_TRUE(bus->CreateStream(stream, stream + ".t", replicas).ok());
    auto js = bus->JetStream();
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, js->get(), stream.c_str(), nullptr, nullptr), NATS_OK);
    EXPECT_EQ(si->Config->Replicas, replicas);
    jsStreamInfo_Destroy(si);
  }
  // The bus's own count is what the two-argument form and the watchers use.
  bus->SetStreamReplicas(3);
  ASSERT_TRUE(bus->CreateStream("replicas_bus", "replicas_bus.t").ok());
  auto js = bus->JetStream();
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, js->get(), "replicas_bus", nullptr, nullptr), NATS_OK);
  EXPECT_EQ(si->Config->Replicas, 3);
  jsStreamInfo_Destroy(si);
}

// A publisher that keeps publishing numbered messages through the server
// list, trying each one again until the stream acknowledges it (so every
// number it counts as sent is stored at least once).
class Publisher {
 public:
  Publisher(const std::string& urls, const std::string& subject) {
    bus_ = bustest::Connect(urls, -1, 0);
    // No run loop takes this bus's connection events; left waiting, they
    // would hold the client's event thread, which every connection shares.
    events_ = std::thread([bus = bus_] {
      while (bus->reconnChan().Receive()) {
      }
    });
    thread_ = std::thread([this, subject] { Loop(subject); });
  }
  ~Publisher() {
    Stop();
    bus_->reconnChan().Close();
    events_.join();
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }
  // Waits until the stream acknowledges a message published after
  // `since`; how long that took.
  std::optional<Clock::duration> FirstAckAfter(Clock::time_point since,
                                               std::chrono::milliseconds timeout) {
    if (!Eventually([&] { return lastAck_.load() > since; }, timeout)) return std::nullopt;
    return lastAck_.load() - since;
  }

 private:
  void Loop(const std::string& subject) {
    auto js = bus_->JetStream();
    if (!js.ok()) return;
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 2000;
    for (int n = 1; !stop_; ++n) {
      const std::string data = "{\"n\":" + std::to_string(n) + "}";
      for (;;) {
        jsPubAck* ack = nullptr;
        const auto asked = Clock::now();
        if (js_Publish(&ack, js->get(), subject.c_str(), data.data(), static_cast<int>(data.size()),
                       &po, nullptr) == NATS_OK) {
          jsPubAck_Destroy(ack);
          lastAck_ = asked;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      sent_ = n;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<NatsBus> bus_;
  std::thread events_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<Clock::time_point> lastAck_{};  // when the last acknowledged publish was sent
};

// What a watcher has consumed, and when it last did.
struct Consumed {
  std::mutex mu;
  std::set<int> numbers;
  Clock::time_point last{};
  uint64_t deliveries = 0;

  void Add(int n) {
    std::lock_guard lk(mu);
    numbers.insert(n);
    last = Clock::now();
    ++deliveries;
  }
  // Waits until a message is consumed after `since`; how long that took.
  std::optional<Clock::duration> FirstAfter(Clock::time_point since,
                                            std::chrono::milliseconds timeout) {
    bool seen = Eventually(
        [&] {
          std::lock_guard lk(mu);
          return last > since;
        },
        timeout);
    if (!seen) return std::nullopt;
    std::lock_guard lk(mu);
    return last - since;
  }
  std::vector<int> MissingUpTo(int sent) {
    std::lock_guard lk(mu);
    std::vector<int> missing;
    for (int n = 1; n <= sent; ++n) {
      if (!numbers.count(n)) missing.push_back(n);
    }
    return missing;
  }
};

// The node a bus is connected to.
int ConnectedNode(const NatsCluster& c, NatsBus& bus) {
  char url[256] = "";
  natsConnection_GetConnectedUrl(bus.connection(), url, sizeof url);
  for (int i = 0; i < c.size(); ++i) {
    if (c.Url(i) == url) return i;
  }
  return -1;
}

// The node the bus holds is killed, then (once everything came back) the
// stream's leader: the watcher comes back each time, and every message the
// stream acknowledged is consumed.
TEST(NatsCluster, WatcherComesBackAfterItsNodeAndItsStreamLeaderAreKilled) {
  NatsCluster& c = Cluster();
  const std::string stream = "watched", topic = "watched.jobs";
  Consumed consumed;
  NatsStreamWather w;
  w.Stream = stream;
  w.Topic = topic;
  w.Queue = "watched_worker";
  w.AckWaitMinuteFloat = 0.05;  // 3 s: a message lost with a node comes back soon
  w.Entity = MakeJsonValueEntity();
  w.Cb = [&](natsMsg* msg, NatsEntity* e) {
    auto& doc = static_cast<JsonValueEntity*>(e)->value;
    if (doc.IsObject() && doc.HasMember("n") && doc["n"].IsInt()) consumed.Add(doc["n"].GetInt());
    natsMsg_Ack(msg, nullptr);
  };
  auto made = NewNatsBus(c.Urls(), -1, 1, {w});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<NatsBus> bus = *made;
  bus->SetStreamReplicas(3);
  CapturedStdout out;
  RunningLoop loop(bus);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=> " + stream, 15s)) << out.Text();

  Publisher pub(c.Urls(), topic);
  ASSERT_TRUE(Eventually([&] { return consumed.MissingUpTo(20).empty(); }, 15s));

  // Kills a node and prints how long each part took to come back: the
  // bus's connection (when it was on that node), the stream (a publish
  // acknowledged), the consumer (a leader on another node), and the
  // watcher (a message consumed).
  auto killAndMeasure = [&](int node, const std::string& what) {
    const bool held = ConnectedNode(c, *bus) == node;
    const uint64_t reconnections = bus->reconnections();
    const auto killed = Clock::now();
    c.Kill(node);
    auto consumerBack = std::async(std::launch::async, [&] {
      for (;;) {
        auto leader = c.ConsumerLeader(stream, w.Queue);
        if ((leader && *leader != node) || Clock::now() - killed > 60s) return Clock::now();
        std::this_thread::sleep_for(50ms);
      }
    });
    std::string reconnected = "stayed connected";
    if (held) {
      ASSERT_TRUE(Eventually([&] { return bus->reconnections() > reconnections; }, 20s));
      reconnected =
          "reconnected in " + std::to_string(std::lround(Millis(Clock::now() - killed))) + " ms";
    }
    auto stored = pub.FirstAckAfter(killed, 60s);
    auto back = consumed.FirstAfter(killed, 60s);
    ASSERT_TRUE(stored.has_value()) << "the stream took no message after " << what;
    ASSERT_TRUE(back.has_value()) << "the watcher did not consume after " << what << "\n"
                                  << out.Text();
    const double consumer = Millis(consumerBack.get() - killed);
    std::fprintf(stderr,
                 "[figures] %s (%s) killed: the bus %s; the stream took messages again after "
                 "%.0f ms, its consumer had a leader again after %.0f ms, the watcher consumed "
                 "again after %.0f ms\n",
                 what.c_str(), c.Name(node).c_str(), reconnected.c_str(), Millis(*stored), consumer,
                 Millis(*back));
  };

  // 1. The node the bus is connected to.
  const int held = ConnectedNode(c, *bus);
  ASSERT_GE(held, 0);
  killAndMeasure(held, "the node the bus held");
  if (HasFatalFailure()) return;
  c.Start(held);
  ASSERT_TRUE(c.WaitJetStream(30s));

  // 2. The stream's leader (the bus's node, or another one).
  auto leader = c.WaitStreamLeader(stream, 30s);
  ASSERT_TRUE(leader.has_value());
  killAndMeasure(*leader, "the stream's leader");
  if (HasFatalFailure()) return;

  // Everything acknowledged by the stream is consumed, at least once.
  std::this_thread::sleep_for(1s);
  pub.Stop();
  const int sent = pub.sent();
  EXPECT_TRUE(Eventually([&] { return consumed.MissingUpTo(sent).empty(); }, 60s))
      << consumed.MissingUpTo(sent).size() << " of " << sent << " never consumed";
  for (const auto& r : bus->Watchers()) {
    EXPECT_EQ(r.state, kWatcherRunning) << r.Stream << ": " << r.lastError;
  }
  {
    std::lock_guard lk(consumed.mu);
    std::fprintf(stderr, "[figures] %d messages published, %llu deliveries, all consumed\n", sent,
                 static_cast<unsigned long long>(consumed.deliveries));
  }
  c.Start(*leader);
  ASSERT_TRUE(c.WaitJetStream(30s));
}

}  // namespace
}  // namespace tolva::comm
