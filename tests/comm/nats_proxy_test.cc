// Pack messages: stream addresses, the pack request records, payment
// subjects, and the operations against a real nats-server with JetStream,
// with a pack played by a second bus built from the same library.
#include "comm/nats_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "comm/bus_test_util.h"
#include "comm/nats_const_pay.h"
#include "comm/nats_stream.h"
#include "support/peers.h"

namespace tolva::comm {
namespace {

using namespace std::chrono_literals;
using bustest::CapturedStdout;
using bustest::Connect;
using bustest::DataOf;
using bustest::Deliveries;
using bustest::Eventually;
using bustest::RunningLoop;
using testing::Peers;

std::string Unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(getpid()) + "_" + std::to_string(++n);
}

Peers& Nats() {
  static Peers peers(
      Peers::Options{.nats = true, .mongo = false, .redis = false, .configer = false});
  return peers;
}

template <class T>
std::string Json(const T& v) {
  JsonIn in(v);
  return in.error() ? "<" + in.error()->message() + ">" : in.text();
}

// The number of messages a stream still holds.
uint64_t StreamMessages(NatsBus& bus, const std::string& stream) {
  auto js = bus.JetStream();
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  if (js_GetStreamInfo(&si, js->get(), stream.c_str(), nullptr, &jerr) != NATS_OK)
    return UINT64_MAX;
  uint64_t n = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return n;
}

// --- addresses, records, subjects -----------------------------------------------

TEST(StreamAddress, PartsAndConsumerNames) {
  struct Row {
    std::string text;
    bool ok;
    StreamAddress want;
  };
  const Row rows[] = {
      {"orders#created", true, {"orders", "created", "created-queue"}},
      {"orders#shop.order.created",
       true,
       {"orders", "shop.order.created", "shop-order-created-queue"}},
      {"orders#a.b#my.consumer", true, {"orders", "a.b", "my.consumer"}},
      {"orders#a.b#", true, {"orders", "a.b", "a-b-queue"}},
      {"orders", false, {}},
      {"#topic", false, {}},
      {"stream#", false, {}},
      {"", false, {}},
      {"a#b#c#d", false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = ParseStreamAddress(r.text);
    ASSERT_EQ(got.ok(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(got.error().message(), "streamAndTopic should like stream#topic");
      continue;
    }
    EXPECT_EQ(got->Stream, r.want.Stream);
    EXPECT_EQ(got->Topic, r.want.Topic);
    EXPECT_EQ(got->Queue, r.want.Queue);
  }
}

TEST(PackRecords, JsonForms) {
  EXPECT_EQ(Json(ReqPackApi{JsonIn(std::string("p")), "user.get", std::chrono::seconds(2)}),
            R"({"Payload":"p","Subject":"user.get","Timeout":2000000000})");
  EXPECT_EQ(Json(ReqPackApi{JsonIn(), "s", std::chrono::nanoseconds(1)}),
            R"({"Payload":null,"Subject":"s","Timeout":1})");
  EXPECT_EQ(Json(ReqPullPackMessageApi{"s#t", "", 0.1, "comm#s#t"}),
            R"({"Subject":"s#t","Pack":"","AckWaitMinute":0.1,"SubjectCallBack":"comm#s#t"})");
  EXPECT_EQ(Json(ReqStreamApi{"s#t", JsonIn::Raw(R"({"a":[1,2]})"), {}}),
            R"({"Subject":"s#t","Payload":{"a":[1,2]},"PubOpts":null})");
  // Publish options have no JSON form.
  EXPECT_TRUE(JsonIn(ReqStreamApi{"s#t", JsonIn(1), {PubMsgId("x")}}).error().has_value());
  EXPECT_EQ(Json(RespPackMessage{true}), R"({"CanAck":true})");

  ReqPullPackMessageApi req;
  ASSERT_TRUE(JsonOut(&req)
                  .Decode(R"({"subject":"a#b","ackwaitminute":2.5,"SubjectCallBack":"p#a#b"})")
                  .ok());
  EXPECT_EQ(req.Subject, "a#b");
  EXPECT_EQ(req.AckWaitMinute, 2.5);
  EXPECT_EQ(req.SubjectCallBack, "p#a#b");
  RespPackMessage resp;
  EXPECT_FALSE(JsonOut(&resp).Decode(R"({"CanAck":"yes"})").ok());
}

TEST(PackRecords, BytesTravelAsBase64) {
  const std::pair<std::string, std::string> rows[] = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {std::string("\x00\xff{\"a\":1}", 9), R"("AP97ImEiOjF9")"},
  };
  for (const auto& [bytes, json] : rows) {
    EXPECT_EQ(Json(NatsBytes{bytes}), json);
    NatsBytes back;
    ASSERT_TRUE(JsonOut(&back).Decode(json).ok()) << json;
    EXPECT_EQ(back.data, bytes) << json;
  }
  NatsBytes wrapped;
  ASSERT_TRUE(JsonOut(&wrapped).Decode(R"("Zm9v\r\nYmFy")").ok());
  EXPECT_EQ(wrapped.data, "foobar");
  for (const char* bad : {R"("Zg")", R"("Zg=x")", R"("Z===")", R"("Zm9v!A==")", "12"}) {
    NatsBytes b;
    EXPECT_FALSE(JsonOut(&b).Decode(bad).ok()) << bad;
  }
}

TEST(PaySubjects, AddressesOfAnApplication) {
  EXPECT_EQ(NewAppPaySuccSubject("shop"), "shop-pay-succ#shop.paysucc#shop-paysucc-queue");
  EXPECT_EQ(NewAppPayFailSubject("shop"), "shop-pay-fail#shop.payfail#shop-payfail-queue");
  auto a = ParseStreamAddress(NewAppPaySuccSubject("n"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Stream, "n-pay-succ");
  EXPECT_EQ(a->Topic, "n.paysucc");
  EXPECT_EQ(a->Queue, "n-paysucc-queue");
  EXPECT_EQ(TolvaPaySuccSubject, NewAppPaySuccSubject("tolva"));
  EXPECT_EQ(TessaryUserPayFailSubject, NewAppPayFailSubject("tessary-user"));
}

// --- directly on the bus -----------------------------------------------------------

TEST(PushPullMessage, PublishedDataReachesTheWatcherAsJson) {
  const std::string stream = Unique("pm"), topic = Unique("pm.t");
  const std::string address = stream + "#" + topic;
  auto bus = Connect(Nats().NatsUrl());
  std::mutex mu;
  std::vector<std::string> got;
  CapturedStdout out;
  ASSERT_TRUE(PullMessage(*bus, address, [&](natsMsg* msg, const rapidjson::Value& v) {
                std::lock_guard lk(mu);
                got.push_back(Json(v));
                natsMsg_Ack(msg, nullptr);
              }).ok());
  EXPECT_NE(
      out.Text().find("-----------------------pullMessage-------------------------------------\n"
                      "streamAndTopic: " +
                      address + "\nstreamName: " + stream + "\ntopic: " + topic + "\n"),
      std::string::npos)
      << out.Text();
  Status twice = PullMessage(*bus, address, [](natsMsg*, const rapidjson::Value&) {});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "pack message Subject " + address + " has registered");

  // The stream does not exist yet: the first publication makes it.
  auto publisher = Connect(Nats().NatsUrl());
  ASSERT_TRUE(PushMessage(*publisher, address, JsonIn::Raw(R"({"id":1})")).ok());
  ASSERT_TRUE(PushMessage(*publisher, address, JsonIn(std::string("two")), {PubMsgId("m2")}).ok());
  ASSERT_TRUE(PushMessage(*publisher, address, JsonIn(std::string("two")), {PubMsgId("m2")}).ok());
  ASSERT_TRUE(PushMessage(*publisher, address, JsonIn(3)).ok());
  EXPECT_NE(
      out.Text().find("-----------------------pushMessage-------------------------------------\n"
                      "streamAndTopic: " +
                      address + "\n"),
      std::string::npos);
  {
    RunningLoop loop(bus);
    ASSERT_TRUE(Eventually(
        [&] {
          std::lock_guard lk(mu);
          return got.size() >= 3;
        },
        10s));
    std::this_thread::sleep_for(300ms);
  }
  // The repeated id was kept out by the stream.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":1})", R"("two")", "3"}));
  EXPECT_EQ(StreamMessages(*publisher, stream), 0u) << "acknowledged messages leave a work queue";
}

TEST(PushPullMessage, RefusedInput) {
  auto bus = Connect(Nats().NatsUrl());
  EXPECT_EQ(PushMessage(*bus, "no-topic", JsonIn(1)).error().message(),
            "streamAndTopic should like stream#topic");
  EXPECT_EQ(PullMessage(*bus, "#t", [](natsMsg*, const rapidjson::Value&) {}).error().message(),
            "streamAndTopic should like stream#topic");
  EXPECT_FALSE(PushMessage(*bus, Unique("s") + "#" + Unique("t"), JsonIn(std::nan(""))).ok());
}

// --- through a pack ------------------------------------------------------------------

// A pack built from this library: it puts messages into its streams and,
// asked to, delivers a stream's messages to a subscriber.
class TestPack {
 public:
  explicit TestPack(std::string name) : name_(std::move(name)), bus_(Connect(Nats().NatsUrl())) {
    NatsMsgReplyer publicMessage;
    publicMessage.Subject = name_ + ".pack.public.message";
    publicMessage.Entity = MakeJsonValueEntity();
    publicMessage.Cb2 = [this](natsMsg*, NatsEntity* e) -> Result<JsonIn> {
      const rapidjson::Value& req = static_cast<JsonValueEntity*>(e)->value;
      std::string subject = req["Subject"].GetString();
      rapidjson::StringBuffer buf;
      NatsJsonWriter w(buf);
      req["Payload"].Accept(w);
      if (auto st = PushMessage(*bus_, subject, JsonIn::Raw(buf.GetString())); !st)
        return st.error();
      return JsonIn(true);
    };
    NatsMsgReplyer pullMessage;
    pullMessage.Subject = name_ + ".pack.pull.message";
    pullMessage.Entity = MakeJsonEntity<ReqPullPackMessageApi>();
    pullMessage.Cb2 = [this](natsMsg*, NatsEntity* e) -> Result<JsonIn> {
      const auto& req = static_cast<JsonEntity<ReqPullPackMessageApi>*>(e)->value;
      {
        std::lock_guard lk(mu_);
        pulls_.push_back(req);
      }
      if (auto st = CreateRemotePackMessageWatcher(*bus_, req, bus_); !st) return st.error();
      return JsonIn(true);
    };
    bus_->AddReplyers({publicMessage, pullMessage});
    loop_ = std::make_unique<RunningLoop>(bus_);
  }
  ~TestPack() { loop_.reset(); }

  NatsBus& bus() { return *bus_; }
  std::vector<ReqPullPackMessageApi> pulls() {
    std::lock_guard lk(mu_);
    return pulls_;
  }

 private:
  std::string name_;
  std::shared_ptr<NatsBus> bus_;
  std::unique_ptr<RunningLoop> loop_;
  std::mutex mu_;
  std::vector<ReqPullPackMessageApi> pulls_;
};

TEST(PackMessages, PushedThroughThePackAndDeliveredToTheSubscriber) {
  const std::string packName = Unique("pack");
  const std::string stream = Unique("ps"), topic = Unique("ps.t");
  const std::string address = stream + "#" + topic;
  TestPack pack(packName);
  CapturedStdout out;

  auto subscriber = Connect(Nats().NatsUrl());
  std::mutex mu;
  std::vector<std::string> delivered;
  ASSERT_TRUE(PullPackMessage(*subscriber, packName, address, 0,
                              [&](const std::string& data) -> Result<RespPackMessage> {
                                std::lock_guard lk(mu);
                                delivered.push_back(data);
                                return RespPackMessage{true};
                              })
                  .ok());
  ASSERT_EQ(pack.pulls().size(), 1u);
  EXPECT_EQ(Json(pack.pulls()[0]),
            Json(ReqPullPackMessageApi{address, "", 0.1, packName + "#" + address}));
  EXPECT_NE(out.Text().find(
                "-----------------------pullPackMessage-------------------------------------\n"
                "pack: " +
                packName + "\nstreamAndTopic: " + address + "\n"),
            std::string::npos)
      << out.Text();
  Status twice = PullPackMessage(
      *subscriber, packName, address, 1,
      [](const std::string&) -> Result<RespPackMessage> { return RespPackMessage{}; });
  EXPECT_EQ(twice.error().message(), "pack message Subject " + address + " has registered");
  RunningLoop subscribed(subscriber);

  auto sender = Connect(Nats().NatsUrl());
  RequestOptions opts;
  opts.DeployPack = packName;
  ASSERT_TRUE(
      PushPackMessage(*sender, address + "#ignored-consumer", JsonIn::Raw(R"({"order":42})"), opts)
          .ok());
  EXPECT_NE(out.Text().find(
                "-----------------------pushPackMessage-------------------------------------\n"
                "pack: " +
                packName + "\nstreamAndTopic: " + address +
                "#ignored-consumer\n"
                "streamName: " +
                stream + "\ntopic: " + topic + "\n"),
            std::string::npos)
      << out.Text();
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lk(mu);
        return !delivered.empty();
      },
      10s))
      << out.Text();
  EXPECT_EQ(delivered, std::vector<std::string>{R"({"order":42})"});
  EXPECT_TRUE(out.WaitFor("calling back error => <nil> true\n", 2s)) << out.Text();
  EXPECT_NE(out.Text().find("proxy message coming " + topic + " " + stream + " " +
                            DefaultStreamQueue(topic) + " calling=> " + packName + "#" + address +
                            " timeout minut 0.1\n"),
            std::string::npos)
      << out.Text();
  EXPECT_TRUE(Eventually([&] { return StreamMessages(pack.bus(), stream) == 0; }, 5s));
}

// The pack's side on its own: a message the subscriber does not let go of
// stays in the stream and comes again after the wait.
TEST(PackMessages, RemoteWatcherAcknowledgesOnlyWhatTheSubscriberAllows) {
  const std::string stream = Unique("rw"), topic = Unique("rw.t");
  const std::string callback = Unique("cb.");
  auto packBus = Connect(Nats().NatsUrl());
  ReqPullPackMessageApi req{stream + "#" + topic, "", 0.015, callback};
  EXPECT_EQ(CreateRemotePackMessageWatcher(*packBus, req, packBus).error().message(),
            "remote bus is not running");

  std::atomic<int> calls{0};
  NatsMsgReplyer subscriber;
  subscriber.Subject = callback;
  subscriber.Entity = MakeJsonEntity<NatsBytes>();
  subscriber.Cb2 = [&](natsMsg*, NatsEntity*) -> Result<JsonIn> {
    return JsonIn(RespPackMessage{++calls >= 2});
  };
  auto local = Connect(Nats().NatsUrl());
  local->AddReplyers({subscriber});
  RunningLoop localLoop(local);
  CapturedStdout out;
  RunningLoop packLoop(packBus);
  ASSERT_TRUE(CreateRemotePackMessageWatcher(*packBus, req, local).ok());
  EXPECT_EQ(CreateRemotePackMessageWatcher(*packBus, req, local).error().message(),
            "pack message Subject " + req.Subject + " has registered");
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=> " + stream, 5s));
  ASSERT_TRUE(PushMessage(*packBus, req.Subject, JsonIn(1)).ok());
  ASSERT_TRUE(out.WaitFor("calling back error => <nil> false\n", 5s)) << out.Text();
  ASSERT_TRUE(out.WaitFor("calling back error => <nil> true\n", 8s)) << out.Text();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(Eventually([&] { return StreamMessages(*packBus, stream) == 0; }, 5s));
}

TEST(PackMessages, FailuresOfThePackReachTheCaller) {
  const std::string packName = Unique("fp");
  auto bus = Connect(Nats().NatsUrl());
  RequestOptions opts;
  opts.DeployPack = packName;
  opts.Timeout = 1s;
  // No pack at all.
  EXPECT_FALSE(PushPackMessage(*bus, "s#t", JsonIn(1), opts).ok());
  EXPECT_FALSE(RequestPackApi(*bus, "x", JsonIn(1), nullptr, opts).ok());

  // A pack that refuses.
  NatsMsgReplyer refuse;
  refuse.Subject = packName + ".pack.public.message";
  refuse.Entity = MakeJsonValueEntity();
  refuse.Cb2 = [](natsMsg*, NatsEntity*) -> Result<JsonIn> { return Error("stream is full"); };
  auto packBus = Connect(Nats().NatsUrl());
  packBus->AddReplyers({refuse});
  RunningLoop loop(packBus);
  CapturedStdout out;
  EXPECT_EQ(PushPackMessage(*bus, "s#t", JsonIn(1), opts).error().message(), "stream is full");
  EXPECT_EQ(out.Text().find("pushPackMessage"), std::string::npos) << "only a success is printed";

  // Refused before anything is sent.
  EXPECT_EQ(PushPackMessage(*bus, "s", JsonIn(1), opts).error().message(),
            "streamAndTopic should like stream#topic");
  RequestOptions withPubOpts = opts;
  withPubOpts.PubOpts = {PubMsgId("x")};
  EXPECT_FALSE(PushPackMessage(*bus, "s#t", JsonIn(1), withPubOpts).ok());
  EXPECT_EQ(PullPackMessage(*bus, "", "s#t", 1, nullptr).error().message(), "pack 不能为空");
  EXPECT_EQ(PullPackMessage(*bus, packName, "s", 1, nullptr).error().message(),
            "streamAndTopic should like stream#topic");
}

TEST(PackMessages, RequestPackApiCarriesTheCallAndItsAnswer) {
  const std::string packName = Unique("api");
  std::mutex mu;
  std::string seen;
  NatsMsgReplyer api;
  api.Subject = packName + ".pack.public.api";
  api.Entity = MakeJsonValueEntity();
  api.Cb2 = [&](natsMsg* msg, NatsEntity* e) -> Result<JsonIn> {
    {
      std::lock_guard lk(mu);
      seen = DataOf(msg);
    }
    const auto& req = static_cast<JsonValueEntity*>(e)->value;
    if (std::string(req["Subject"].GetString()) == "user.missing") return Error("no such user");
    return JsonIn(std::string("user 7"));
  };
  auto packBus = Connect(Nats().NatsUrl());
  packBus->AddReplyers({api});
  RunningLoop loop(packBus);

  auto bus = Connect(Nats().NatsUrl());
  RequestOptions opts;
  opts.DeployPack = packName;
  opts.Timeout = 3s;
  std::string name;
  ASSERT_TRUE(RequestPackApi(*bus, "user.get", JsonIn::Raw(R"({"id":7})"), &name, opts).ok());
  EXPECT_EQ(name, "user 7");
  auto lastSeen = [&] {
    std::lock_guard lk(mu);
    return seen;
  };
  EXPECT_EQ(lastSeen(), R"({"Payload":{"id":7},"Subject":"user.get","Timeout":3000000000})");
  EXPECT_EQ(RequestPackApi(*bus, "user.missing", JsonIn(1), &name, opts).error().message(),
            "no such user");
  // Without a timeout the wait is five seconds, and it travels as such.
  opts.Timeout = {};
  ASSERT_TRUE(RequestPackApi(*bus, "user.get", JsonIn(1), nullptr, opts).ok());
  EXPECT_NE(lastSeen().find(R"("Timeout":5000000000)"), std::string::npos) << lastSeen();
}

}  // namespace
}  // namespace tolva::comm
