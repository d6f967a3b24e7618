// The bus run loop against a real nats-server with JetStream: streams,
// stream watchers (their lines, decoding, acknowledgement waits, giving back
// the message in hand), replyers, and a server restarted under a running
// loop.
#include "comm/nats_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "comm/bus_test_util.h"
#include "support/peers.h"

namespace tolva::comm {
namespace {

using namespace std::chrono_literals;
using bustest::CapturedStdout;
using bustest::Connect;
using bustest::DataOf;
using bustest::Deliveries;
using bustest::Eventually;
using bustest::JetStreamServer;
using bustest::RunningLoop;
using testing::Peers;

// Every test works on streams and subjects of its own.
std::string Unique(const std::string& prefix) {
  // The counter is shared by all prefixes and the process id keeps parallel runs apart: in process
  // 812, Unique("ws") and then Unique("wq") give "ws812_1" and "wq812_2". The atomic allows calls
  // from several threads.
  static std::atomic<int> n{0};
  return prefix + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// One server for the tests that do not stop it. The function-local static starts it at the first
// call and keeps it until the process exits, so streams left by one test are still there for the
// next, which is why names must be unique.
Peers& Nats() {
  static Peers peers(
      Peers::Options{.nats = true, .mongo = false, .redis = false, .configer = false});
  return peers;
}

// js_Publish waits for the server's acknowledgement, so on return the message is stored. Some
// stream must already hold the subject, or the publish fails. The ASSERT macros need a void
// function and leave just this helper: the calling test goes on after a failure.
void PublishJs(NatsBus& bus, const std::string& subject, const std::string& data) {
  auto js = bus.JetStream();
  ASSERT_TRUE(js.ok());
  jsPubAck* ack = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_Publish(&ack, js->get(), subject.c_str(), data.data(), static_cast<int>(data.size()),
                       nullptr, &jerr),
            NATS_OK)
      << "publish " << subject;
  // The acknowledgement belongs to the caller and is freed here.
  jsPubAck_Destroy(ack);
}

// The consumer's settings as the server keeps them.
int64_t ConsumerAckWait(NatsBus& bus, const std::string& stream, const std::string& consumer) {
  // The result is in nanoseconds, so a wait of 1.5 s reads 1,500,000,000. A failed lookup gives
  // -1, which matches no real wait and so fails the caller's comparison.
  auto js = bus.JetStream();
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr{};
  if (js_GetConsumerInfo(&ci, js->get(), stream.c_str(), consumer.c_str(), nullptr, &jerr) !=
      NATS_OK) {
    return -1;
  }
  // The value is copied out first, since Config is freed together with the info.
  int64_t wait = ci->Config->AckWait;
  jsConsumerInfo_Destroy(ci);
  return wait;
}

// A watcher running WatchStream in a thread of the test, with signals the
// test raises.
struct WatcherThread {
  // The thread started in the constructor body uses the three members above the future, so they
  // must be set before it starts. It also holds `this`; the future and the declared destructor
  // leave the struct neither copyable nor movable, so that pointer stays good.
  std::shared_ptr<NatsBus> bus;
  CancelSignalPtr term = std::make_shared<CancelSignal>();
  CancelSignalPtr conn = std::make_shared<CancelSignal>();
  std::future<Status> done;

  WatcherThread(std::shared_ptr<NatsBus> b, NatsStreamWather w) : bus(std::move(b)) {
    // The watcher settings are copied into the thread, but callbacks that capture by reference
    // still point at the test's locals. Those locals must be declared before the WatcherThread so
    // that they outlive it. The async policy matters too: a deferred call would not run until
    // somebody waited for it.
    done = std::async(std::launch::async, [this, w] { return bus->WatchStream(term, conn, w); });
  }
  ~WatcherThread() {
    // Ends the watch through the connection signal, which leaves the bus open for the rest of the
    // test; the termination signal would close it.
    conn->Raise();
    // A test that has called done.get() leaves the future without a state, and waiting on such a
    // future is undefined, hence the check.
    if (done.valid()) done.wait();
  }
};

// Callbacks and acknowledgement waits are left unset for the test to fill in. The entity takes any
// JSON document, so a callback may cast its NatsEntity to JsonValueEntity.
NatsStreamWather Watcher(const std::string& stream, const std::string& topic,
                         const std::string& queue) {
  NatsStreamWather w;
  w.Stream = stream;
  w.Topic = topic;
  w.Queue = queue;
  w.Entity = MakeJsonValueEntity();
  return w;
}

// --- streams -------------------------------------------------------------------

TEST(CreateStream, MakesAWorkQueueStreamOnceAndReportsWhatItCannotMake) {
  auto bus = Connect(Nats().NatsUrl());
  const std::string stream = Unique("cs"), topic = Unique("cs.t");
  ASSERT_TRUE(bus->CreateStream(stream, topic).ok());
  ASSERT_TRUE(bus->CreateStream(stream, topic).ok()) << "an existing stream is taken as it is";

  auto js = bus->JetStream();
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  // The stream is read back through the C API, so the checks rest on what the server holds and not
  // on what CreateStream returned.
  ASSERT_EQ(js_GetStreamInfo(&si, js->get(), stream.c_str(), nullptr, &jerr), NATS_OK);
  EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
  // Fatal on purpose: the next line indexes the first subject.
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_EQ(std::string(si->Config->Subjects[0]), topic);
  jsStreamInfo_Destroy(si);

  // A second stream may not take a subject the first one holds.
  CapturedStdout out;
  auto clash = bus->CreateStream(Unique("cs"), topic);
  ASSERT_FALSE(clash.ok());
  // The newline right after the message makes the printed text and the returned error agree to the
  // last character.
  EXPECT_NE(out.Text().find("bus CreateStream err=> " + clash.error().message() + "\n"),
            std::string::npos)
      << out.Text();
}

// --- watching ------------------------------------------------------------------

TEST(WatchStream, PrintsItsLinesDecodesAndTerminatesWhatIsNotJson) {
  auto bus = Connect(Nats().NatsUrl());
  const std::string stream = Unique("ws"), topic = Unique("ws.t"), queue = Unique("wq");
  ASSERT_TRUE(bus->CreateStream(stream, topic).ok());
  // The three messages are stored before a watcher exists, so they take stream sequences 1, 2 and
  // 3, and the first delivery reports two more pending.
  PublishJs(*bus, topic, R"({"n":1})");
  PublishJs(*bus, topic, "not json");
  PublishJs(*bus, topic, R"({"n":2})");

  std::mutex mu;
  std::vector<std::string> handled;
  NatsStreamWather w = Watcher(stream, topic, queue);
  w.AckWaitMinuteFloat = 0.02;  // 1.2 s: a terminated message would be back by then
  w.Cb = [&](natsMsg* msg, NatsEntity* e) {
    auto& doc = static_cast<JsonValueEntity*>(e)->value;
    // The callback runs outside the test's thread while the polling below reads the same vector.
    std::lock_guard lk(mu);
    // The entry pairs the decoded number with the delivery count: "1@1" is the first delivery of
    // n=1, and a redelivery would show as "1@2".
    handled.push_back(std::to_string(doc["n"].GetInt()) + "@" + std::to_string(Deliveries(msg)));
    natsMsg_Ack(msg, nullptr);
  };
  CapturedStdout out;
  {
    // The inner scope joins the watcher before the results are read. By then the closing line has
    // been printed and nothing writes to `handled`, so it can be compared without the lock.
    WatcherThread watching(bus, w);
    ASSERT_TRUE(Eventually(
        [&] {
          std::lock_guard lk(mu);
          return handled.size() == 2;
        },
        10s));
    // More than twice the 1.2 s wait, so a message that was still owed an acknowledgement would
    // have been delivered again by now.
    std::this_thread::sleep_for(2500ms);
  }
  EXPECT_EQ(handled, (std::vector<std::string>{"1@1", "2@1"}));
  const std::string text = out.Text();
  // Picked lines in the order they must appear. The last sequence line has 3 for both numbers: the
  // consumer sequence counts deliveries, so it equals the stream sequence just as long as nothing
  // was redelivered before it.
  const std::vector<std::string> lines = {
      "Watching Stream  " + stream + " " + topic + " " + queue + "\n",
      "Watching Stream succ=> " + stream + " " + topic + " " + queue + "\n",
      "meta for  " + stream + " # " + topic + " # " + queue + " #\n",
      "meta NumDelivered 1 NumPending  2\n",
      "meta Sequence.Consumer 1 Sequence.Stream  1\n",
      "work msg err=> json: ",
      "meta Sequence.Consumer 3 Sequence.Stream  3\n",
      "Watching Stream Conn closed " + stream + " " + topic + "\n",
  };
  // Each search starts where the previous match began. Other output may stand between two expected
  // lines, but a line that appears too early is reported as missing.
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found;
  }
  // Three messages with one delivery each give three meta lines; a fourth would be a redelivery.
  EXPECT_EQ(out.Count("meta NumDelivered"), 3u) << "the terminated message came back\n" << text;
}

// The floating-point wait wins over the whole minutes when both are set.
TEST(WatchStream, TheFloatAckWaitWins) {
  auto bus = Connect(Nats().NatsUrl());
  const std::string stream = Unique("aw"), topic = Unique("aw.t"), queue = Unique("awq");
  NatsStreamWather w = Watcher(stream, topic, queue);
  // Ten minutes against 0.025 minutes, which is 0.025 * 60 = 1.5 s. The two are far enough apart
  // that a redelivery within the test's time limit tells which one was used.
  w.AckWaitMinute = 10;
  w.AckWaitMinuteFloat = 0.025;
  std::atomic<uint64_t> deliveries{0};
  w.Cb = [&](natsMsg* msg, NatsEntity*) {
    deliveries = Deliveries(msg);
    // The first delivery is left unacknowledged so that the wait has to run out; the second is
    // acknowledged to stop the cycle.
    if (deliveries >= 2) natsMsg_Ack(msg, nullptr);
  };
  CapturedStdout out;
  WatcherThread watching(bus, w);
  // The test creates no stream itself. WatchStream makes the stream and the consumer before it
  // prints this line, so reading the consumer or publishing any earlier could fail.
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>", 5s));
  // The consumer carries the name of the queue.
  EXPECT_EQ(ConsumerAckWait(*bus, stream, queue), 1'500'000'000);
  PublishJs(*bus, topic, "{}");
  // Redelivered after 1.5 s; with the ten minutes it would not be.
  EXPECT_TRUE(Eventually([&] { return deliveries >= 2; }, 8s)) << deliveries;

  // Whole minutes alone apply too.
  NatsStreamWather whole = Watcher(stream + "m", topic + ".m", queue + "m");
  // Two minutes are 120 s, or 120,000,000,000 ns.
  whole.AckWaitMinute = 2;
  whole.Cb = [](natsMsg*, NatsEntity*) {};
  WatcherThread second(bus, whole);
  // The first watcher has already printed this text once, so two occurrences are needed to know
  // that the second one is up.
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>", 5s, 2));
  EXPECT_EQ(ConsumerAckWait(*bus, stream + "m", queue + "m"), 120'000'000'000);
}

// A message nobody acknowledges comes back after the acknowledgement wait,
// whether the watcher has no callback, its callback leaves it, or its
// callback throws; the watcher goes on each time.
TEST(WatchStream, UnacknowledgedMessagesAreDeliveredAgain) {
  // `setup` changes a ready-made watcher before it starts, so the cases differ in their callback
  // and nothing else.
  struct Case {
    std::string name;
    std::function<void(NatsStreamWather&)> setup;
    std::string line;  // printed for each delivery
  };
  const std::vector<Case> cases = {
      {"no callback", [](NatsStreamWather&) {}, "error no stream wather callback!!!!\n"},
      {"callback leaves it", [](NatsStreamWather& w) { w.Cb = [](natsMsg*, NatsEntity*) {}; },
       "meta NumDelivered"},
      {"callback throws",
       [](NatsStreamWather& w) {
         w.Cb = [](natsMsg*, NatsEntity*) { throw std::runtime_error("callback broke"); };
       },
       "catch error  callback broke\n"},
      {"raw callback leaves it", [](NatsStreamWather& w) { w.Cb2 = [](natsMsg*) {}; },
       "meta NumDelivered"},
  };
  auto bus = Connect(Nats().NatsUrl());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = Unique("rd"), topic = Unique("rd.t");
    NatsStreamWather w = Watcher(stream, topic, Unique("rdq"));
    w.AckWaitMinuteFloat = 0.015;  // 0.9 s
    c.setup(w);
    // Declared before the watcher thread and so destroyed after it: the thread's last lines still
    // land in this case's capture and do not leak into the next case.
    CapturedStdout out;
    WatcherThread watching(bus, w);
    ASSERT_TRUE(out.WaitFor("Watching Stream succ=>", 5s));
    PublishJs(*bus, topic, R"({"a":1})");
    // The second occurrence within 8 s is the redelivery; the wait itself is 0.9 s.
    EXPECT_TRUE(out.WaitFor(c.line, 8s, 2)) << out.Text();
    // The server's own delivery count shows that it was the same message again. The trailing space
    // keeps the text from matching counts such as 20.
    EXPECT_TRUE(out.WaitFor("meta NumDelivered 2 ", 1s)) << out.Text();
  }
}

// Raised while a callback is under way, the termination signal gives the
// message back at once (instead of after the ten-minute wait) and closes
// the bus; another watcher on the same consumer gets it.
TEST(WatchStream, TerminationGivesBackTheMessageInHandAndClosesTheBus) {
  auto bus = Connect(Nats().NatsUrl());
  const std::string stream = Unique("tm"), topic = Unique("tm.t"), queue = Unique("tmq");
  ASSERT_TRUE(bus->CreateStream(stream, topic).ok());
  PublishJs(*bus, topic, R"({"job":7})");

  // `inCallback` tells the test that a message is in hand, and `released` holds the callback
  // there. A promise can be set once, so this callback must not run twice; the ten-minute wait
  // keeps a redelivery away.
  std::promise<void> inCallback, released;
  auto releasedFuture = released.get_future().share();
  NatsStreamWather w = Watcher(stream, topic, queue);
  w.AckWaitMinute = 10;
  w.Cb = [&](natsMsg*, NatsEntity*) {
    inCallback.set_value();
    releasedFuture.wait();
  };
  CapturedStdout out;
  WatcherThread watching(bus, w);
  ASSERT_EQ(inCallback.get_future().wait_for(10s), std::future_status::ready);
  // The signal goes up while the callback is still blocked, so it is already raised when the
  // callback returns. Releasing first would let the watcher finish with the message before the
  // signal.
  watching.term->Raise();
  released.set_value();
  ASSERT_EQ(watching.done.wait_for(5s), std::future_status::ready);
  // get() empties the future, and the WatcherThread destructor then skips its wait.
  EXPECT_TRUE(watching.done.get().ok());
  // Both lines are searched as one string, so nothing may be printed between them.
  EXPECT_NE(out.Text().find("Watching Stream Termed " + stream + " " + topic +
                            "\n"
                            "terminate currMsg  <nil>\n"),
            std::string::npos)
      << out.Text();
  // Polled, because closing may finish a little after WatchStream has returned.
  EXPECT_TRUE(Eventually([&] { return natsConnection_IsClosed(bus->connection()); }, 5s));

  // The first bus is closed by now, so the second watcher needs a connection of its own.
  auto other = Connect(Nats().NatsUrl());
  std::atomic<uint64_t> deliveries{0};
  NatsStreamWather again = Watcher(stream, topic, queue);
  again.AckWaitMinute = 10;
  again.Cb = [&](natsMsg* msg, NatsEntity*) {
    deliveries = Deliveries(msg);
    natsMsg_Ack(msg, nullptr);
  };
  WatcherThread second(other, again);
  // The delivery held by the first watcher counts as one, so the handed-back message arrives with
  // a count of two.
  EXPECT_TRUE(Eventually([&] { return deliveries == 2; }, 5s)) << deliveries;
}

// A bus with a drain hook is drained by it, after the requests still in
// hand: a watcher told to stop leaves the connection open.
TEST(WatchStream, TerminationLeavesABusWithADrainHookOpen) {
  auto bus = Connect(Nats().NatsUrl());
  bus->SetDrainHook([] {});
  const std::string stream = Unique("td"), topic = Unique("td.t");
  CapturedStdout out;
  WatcherThread watching(bus, Watcher(stream, topic, "q"));
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=> " + stream, 10s)) << out.Text();
  watching.term->Raise();
  ASSERT_EQ(watching.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(watching.done.get().ok());
  EXPECT_TRUE(bus->CheckConnection(2s).ok());
}

// WatchStream is called on the test's own thread and neither signal is raised, so it must return
// by itself; a watch that did start would block the test here.
TEST(WatchStream, FailsWhenItCannotStart) {
  auto bus = Connect(Nats().NatsUrl());
  const std::string topic = Unique("fs.t");
  ASSERT_TRUE(bus->CreateStream(Unique("fs"), topic).ok());
  auto term = std::make_shared<CancelSignal>(), conn = std::make_shared<CancelSignal>();
  CapturedStdout out;
  // The subject belongs to another stream: this one cannot be made.
  Status clash = bus->WatchStream(term, conn, Watcher(Unique("fs"), topic, "q"));
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(out.Text().find("WatchStream  error=> " + clash.error().message() + "\n"),
            std::string::npos)
      << out.Text();
  // A consumer name the server refuses.
  const std::string stream = Unique("fs"), other = Unique("fs.t");
  // The stream and subject are new, so making the stream succeeds and the failure comes from the
  // subscription: a consumer name may not contain a dot.
  Status refused = bus->WatchStream(term, conn, Watcher(stream, other, "bad.name"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(out.Text().find("WatchStream QueueSubscribeSync err  " + stream + " " + other + " "),
            std::string::npos)
      << out.Text();
}

// A watcher whose start fails (its subject belongs to another stream) is
// tried again with growing pauses, with no connection event, and runs as
// soon as it can.
TEST(RunLoop, AWatcherWhoseStartFailsIsTriedAgainUntilItRuns) {
  auto bus = Connect(Nats().NatsUrl());
  const std::string topic = Unique("rt.t"), blocker = Unique("rtb"), stream = Unique("rt");
  ASSERT_TRUE(bus->CreateStream(blocker, topic).ok());
  std::atomic<int> handled{0};
  NatsStreamWather w = Watcher(stream, topic, "q");
  w.Cb = [&](natsMsg* msg, NatsEntity*) {
    natsMsg_Ack(msg, nullptr);
    ++handled;
  };
  bus->streamWacther().push_back(w);
  CapturedStdout out;
  RunningLoop loop(bus);
  std::this_thread::sleep_for(3s);
  // Sampled between two tries: one may be under way (starting) just now,
  // for longer on a slow machine.
  ASSERT_EQ(bus->Watchers().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return bus->Watchers()[0].state == kWatcherDown; }, 3s));
  auto reports = bus->Watchers();
  EXPECT_EQ(reports[0].state, kWatcherDown);
  EXPECT_NE(reports[0].lastError.find("subjects overlap"), std::string::npos)
      << reports[0].lastError;
  // Pauses from 0.25-0.5 s doubling: a handful of tries in 3 s, not a busy loop.
  EXPECT_GE(reports[0].restarts, 2u);
  EXPECT_LE(reports[0].restarts, 6u);
  EXPECT_GE(reports[0].down, 2900ms);

  auto js = bus->JetStream();
  jsErrCode jerr{};
  ASSERT_EQ(js_DeleteStream(js->get(), blocker.c_str(), nullptr, &jerr), NATS_OK);
  ASSERT_TRUE(Eventually([&] { return bus->Watchers()[0].state == kWatcherRunning; }, 10s))
      << out.Text();
  EXPECT_EQ(bus->Watchers()[0].down, std::chrono::steady_clock::duration::zero());
  PublishJs(*bus, topic, R"({"job":1})");
  EXPECT_TRUE(Eventually([&] { return handled == 1; }, 5s));
  EXPECT_EQ(out.Count("Watching Stream succ=> " + stream), 1u) << out.Text();
}

// --- replyers ----------------------------------------------------------------------

struct Reply {
  // Kept apart from the data so that an empty reply and no reply can be told from each other.
  bool answered = false;
  std::string data;
};

// Any status but NATS_OK, such as a timeout or a subject without responders, gives the default
// Reply, meaning not answered. The data is taken before the message is destroyed.
Reply Ask(NatsBus& bus, const std::string& subject, const std::string& data,
          std::chrono::milliseconds wait = 2s) {
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, bus.connection(), subject.c_str(), data.data(),
                                        static_cast<int>(data.size()), wait.count());
  if (s != NATS_OK) return {};
  Reply r{true, DataOf(reply)};
  natsMsg_Destroy(reply);
  return r;
}

using Text = JsonEntity<std::string>;

// The table covers the two callback kinds. Cb returns an optional: a value is sent as bare JSON,
// nullopt sends nothing. Cb2 returns a Result: a value comes back in an envelope with ErrorNo 200,
// an error in one with ErrorNo 400 and its message as ErrorDesc. A payload that does not decode
// into the entity is answered with +TERM, the JetStream terminate acknowledgement, which a plain
// requester receives as its reply.
TEST(Replyers, AnswerAsTheirCallbacksSay) {
  const std::string base = Unique("rp.");
  std::vector<NatsMsgReplyer> replyers(6);
  replyers[0].Subject = base + ".raw";
  replyers[0].Entity = MakeJsonEntity<std::string>();
  replyers[0].Cb = [](natsMsg*, NatsEntity* e) -> std::optional<JsonIn> {
    return JsonIn("got " + static_cast<Text*>(e)->value);
  };
  replyers[1].Subject = base + ".silent";
  replyers[1].Entity = MakeJsonEntity<std::string>();
  replyers[1].Cb = [](natsMsg*, NatsEntity*) -> std::optional<JsonIn> { return std::nullopt; };
  replyers[2].Subject = base + ".ok";
  replyers[2].Entity = MakeJsonEntity<std::string>();
  replyers[2].Cb2 = [](natsMsg*, NatsEntity* e) -> Result<JsonIn> {
    // The value is encoded twice, once as JSON and once as text inside the envelope: x becomes
    // "x!" and travels as "\"x!\"".
    return JsonIn(static_cast<Text*>(e)->value + "!");
  };
  replyers[3].Subject = base + ".fail";
  replyers[3].Entity = MakeJsonEntity<std::string>();
  replyers[3].Cb2 = [](natsMsg*, NatsEntity*) -> Result<JsonIn> { return Error("boom"); };
  replyers[4].Subject = base + ".throws";
  replyers[4].Entity = MakeJsonEntity<std::string>();
  replyers[4].Cb2 = [](natsMsg*, NatsEntity* e) -> Result<JsonIn> {
    // Throws for one payload alone, so the next request to the same replyer can show that it
    // survived the exception.
    if (static_cast<Text*>(e)->value == "crash") throw std::runtime_error("replyer broke");
    return JsonIn(std::string("fine"));
  };
  replyers[5].Subject = base + ".noentity";
  // Without an entity the decoding fails before the callback is reached, so the 1 is not sent.
  replyers[5].Cb2 = [](natsMsg*, NatsEntity*) -> Result<JsonIn> { return JsonIn(1); };

  auto bus = Connect(Nats().NatsUrl());
  bus->AddReplyers(std::move(replyers));
  auto client = Connect(Nats().NatsUrl());
  CapturedStdout out;
  RunningLoop loop(bus);

  struct Case {
    std::string subject, data;
    Reply want;
    std::string line;  // printed by the replyer
  };
  // The order counts for the two ".throws" rows: the crash comes first, and the answer after it
  // shows the replyer still subscribed. The payload 12 is sound JSON but a number, which the text
  // entity refuses.
  const std::vector<Case> cases = {
      {".raw", R"("x")", {true, R"("got x")"}, "replay for  " + base + ".raw\n"},
      {".silent", R"("x")", {false, ""}, "replay for  " + base + ".silent\n"},
      {".ok", R"("x")", {true, R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"x!\""})"}, ""},
      {".fail",
       R"("x")",
       {true, R"({"ErrorNo":400,"ErrorDesc":"boom","Result":""})"},
       "error reply for " + base + ".fail boom\n"},
      {".throws", R"("crash")", {false, ""}, "catch error  replyer broke\n"},
      {".throws",
       R"("again")",
       {true, R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"fine\""})"},
       ""},
      {".ok", "not json", {true, "+TERM"}, "rplyer work msg err json: "},
      {".ok", "12", {true, "+TERM"}, "rplyer work msg err json: cannot unmarshal number"},
      {".noentity", R"("x")", {true, "+TERM"}, "rplyer work msg err json: Unmarshal(nil)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + " " + c.data);
    // Rows that expect silence have to wait out the full timeout, so theirs is short.
    Reply got = Ask(*client, base + c.subject, c.data, c.want.answered ? 2s : 500ms);
    EXPECT_EQ(got.answered, c.want.answered);
    EXPECT_EQ(got.data, c.want.data);
    if (!c.line.empty()) {
      EXPECT_TRUE(out.WaitFor(c.line, 1s)) << out.Text();
    }
  }
}

// Replyers answer in the queue group "<subject>.queue": with another member
// in that group, each request is handled once between them.
TEST(Replyers, ShareTheQueueGroupNamedAfterTheirSubject) {
  const std::string subject = Unique("qg.");
  std::atomic<int> ours{0}, theirs{0};
  NatsMsgReplyer r;
  r.Subject = subject;
  r.Entity = MakeJsonEntity<std::string>();
  r.Cb = [&](natsMsg*, NatsEntity*) -> std::optional<JsonIn> {
    ++ours;
    return JsonIn(std::string("ours"));
  };
  auto bus = Connect(Nats().NatsUrl());
  bus->AddReplyers({r});
  CapturedStdout out;
  RunningLoop loop(bus);

  auto member = Connect(Nats().NatsUrl());
  // Joins by the literal group name. If the replyers used another group, both sides would get
  // every request and the sum below would pass 40.
  auto sub = member->QueueSubscribe(subject, subject + ".queue", [&](natsMsg* m) {
    ++theirs;
    // This member must answer as well, since Ask fails for a request without a reply.
    natsConnection_PublishString(member->connection(), natsMsg_GetReply(m), "\"theirs\"");
  });
  ASSERT_TRUE(sub.ok());
  // The server has to know this member before the requests start, or the early ones could go to
  // the other side alone.
  ASSERT_TRUE(member->Flush(2s).ok());
  auto client = Connect(Nats().NatsUrl());
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(Ask(*client, subject, R"("q")").answered);
  // A requester is content with the first reply, so a second handling of the last request could
  // still be on its way; the pause lets it be counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ours + theirs, kRequests);
  EXPECT_GT(ours, 0);
  EXPECT_GT(theirs, 0);
}

// --- the run loop across a server restart -----------------------------------------

TEST(RunLoop, RestartedServerStopsAndRestartsWatchersAndReplyers) {
  // A server of this test's own: stopping the shared one would break the tests that use Nats().
  JetStreamServer server;
  const std::string stream = Unique("rs"), topic = Unique("rs.t"), queue = Unique("rsq");
  std::atomic<uint64_t> deliveries{0};
  // Set after a successful acknowledgement of a redelivery, so it stays false if the ack could not
  // be sent.
  std::atomic<bool> acked{false};
  NatsStreamWather w = Watcher(stream, topic, queue);
  w.AckWaitMinuteFloat = 0.05;  // 3 s
  w.Cb = [&](natsMsg* msg, NatsEntity*) {
    deliveries = Deliveries(msg);
    // The first delivery is left: the server goes down before it is taken.
    if (deliveries >= 2 && natsMsg_Ack(msg, nullptr) == NATS_OK) acked = true;
  };
  // Allows 60 reconnection attempts so that the bus outlasts the time the server is down. The
  // watcher is handed over here and started by the run loop.
  auto bus = NewNatsBus(server.Url(), 60, 1, {w});
  ASSERT_TRUE(bus.ok());
  NatsMsgReplyer early;
  early.Subject = Unique("rs.early");
  early.Entity = MakeJsonEntity<std::string>();
  early.Cb = [](natsMsg*, NatsEntity*) -> std::optional<JsonIn> {
    return JsonIn(std::string("early"));
  };
  (*bus)->AddReplyers({early});

  CapturedStdout out;
  RunningLoop loop(*bus);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=> " + stream, 5s));
  // A replyer added while the loop runs is subscribed at the next reconnection.
  NatsMsgReplyer late = early;
  late.Subject = Unique("rs.late");
  late.Cb = [](natsMsg*, NatsEntity*) -> std::optional<JsonIn> {
    return JsonIn(std::string("late"));
  };
  (*bus)->AddReplyers({late});

  {
    // This client may not reconnect and goes out of scope before the server stops; a new one is
    // connected after the restart.
    auto client = Connect(server.Url(), 0);
    EXPECT_EQ(Ask(*client, early.Subject, R"("?")").data, R"("early")");
    // The loop subscribed its replyers before `late` was added, so nobody listens on this subject
    // yet.
    EXPECT_FALSE(Ask(*client, late.Subject, R"("?")", 300ms).answered);
    PublishJs(*client, topic, R"({"job":1})");
    // The first delivery must have happened before the stop, otherwise the one after the restart
    // would count as the first and stay unacknowledged.
    ASSERT_TRUE(Eventually([&] { return deliveries == 1; }, 5s));
  }
  server.Stop();
  EXPECT_TRUE(out.WaitFor("Watching Stream Conn closed " + stream + " " + topic + "\n", 10s))
      << out.Text();
  // The stream has to survive the stop: the redelivery below is of the message stored before it.
  server.Start();
  // The first occurrence dates from before the stop; the second proves that the loop started the
  // watcher again.
  EXPECT_TRUE(out.WaitFor("Watching Stream succ=> " + stream, 20s, 2)) << out.Text();
  // The unacknowledged message comes back once its wait has passed.
  EXPECT_TRUE(Eventually([&] { return acked.load(); }, 15s)) << deliveries;
  EXPECT_GE(deliveries, 2u);

  auto client = Connect(server.Url(), 0);
  EXPECT_EQ(Ask(*client, early.Subject, R"("?")").data, R"("early")");
  EXPECT_EQ(Ask(*client, late.Subject, R"("?")").data, R"("late")");
}

}  // namespace
}  // namespace tolva::comm
