// NatsBus: a service's one connection to the makers' NATS bus. It connects
// (and reconnects by itself), publishes, subscribes, sends requests and
// waits for replies, and asks the configuration service for settings
// (nats_config.cc). Connection losses and recoveries are reported on
// reconnChan for the bus run loop.
//
// The bus is shared (std::shared_ptr) by everything that talks on it; the
// connection is safe for use from any thread. The watcher and replyer
// lists are filled before the run loop starts.
#pragma once

#include <nats/nats.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "base/time.h"
#include "comm/nats_json.h"

namespace tolva::comm {

// An unbuffered channel of connection events: Send() waits until a
// receiver has taken the value. Close() wakes every waiting sender (whose
// Send then returns false) and receiver; later Sends return at once.
class ReconnChannel {
 public:
  bool Send(int event);
  // Waits for the next event; nothing once the channel is closed.
  std::optional<int> Receive();
  // The same, giving up after `timeout`.
  std::optional<int> Receive(std::chrono::milliseconds timeout);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;  // the value of the sender being served
  uint64_t taken_ = 0;       // how many values receivers have taken
  bool closed_ = false;
};

// Connection events on reconnChan.
inline constexpr int kNatsDisconnected = 1;
inline constexpr int kNatsReconnected = 2;

// A value a message's JSON data is decoded into; made fresh per message by
// an Entity maker.
class NatsEntity {
 public:
  virtual ~NatsEntity() = default;
  virtual Status Decode(std::string_view json) = 0;
};
using NatsEntityMaker = std::function<std::unique_ptr<NatsEntity>()>;

// A decode target holding one value of T, read with T's ReadJson.
template <JsonDecodable T>
class JsonEntity : public NatsEntity {
 public:
  Status Decode(std::string_view json) override { return JsonOut(&value).Decode(json); }
  T value{};
};
template <JsonDecodable T>
NatsEntityMaker MakeJsonEntity() {
  return [] { return std::make_unique<JsonEntity<T>>(); };
}

// A cancellation signal: raised once, then seen raised by every holder. The
// run loop gives each stream watcher two: the termination signal (the
// process is told to stop) and the connection signal (the connection was
// lost; a fresh one is made after each reconnection).
class CancelSignal {
 public:
  void Raise() { raised_.store(true, std::memory_order_release); }
  bool raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};
using CancelSignalPtr = std::shared_ptr<CancelSignal>;

// The consumers the run loop puts to work. They are plain records filled by
// the services; the run loop reads them. Messages are borrowed for the
// duration of a callback.
//
// A consumer of one JetStream stream through a durable pull consumer.
struct NatsStreamWather {
  std::string Stream;             // stream name
  std::string Topic;              // subject of the stream, and the subject pulled
  std::string Queue;              // durable consumer name
  int64_t AckWaitMinute = 0;      // ack wait in minutes, when > 0
  double AckWaitMinuteFloat = 0;  // ack wait in minutes, when > 0; wins over the integer
  NatsEntityMaker Entity;         // decode target of a message's data
  std::function<void(natsMsg*, NatsEntity*)> Cb;  // decoded messages
  std::function<void(natsMsg*)> Cb2;              // raw messages; wins over Cb
  bool Exported = false;
};

// An answerer of requests on one subject, in the queue group "<Subject>.queue".
struct NatsMsgReplyer {
  std::string Subject;
  NatsEntityMaker Entity;
  bool Exported = false;
  std::chrono::nanoseconds Timeout{0};
  // The raw reply; no value sends no reply.
  std::function<std::optional<JsonIn>(natsMsg*, NatsEntity*)> Cb;
  // The reply wrapped in a NatsResponse (200 with the value, or 400 with
  // the failure's message).
  std::function<Result<JsonIn>(natsMsg*, NatsEntity*)> Cb2;
};

// What the run loop knows of one registered stream watcher (a copy, taken
// under the bus's lock).
struct WatcherReport {
  std::string Stream;
  std::string Topic;
  std::string Queue;
  // kWatcherStarting (a start is under way), kWatcherRunning (subscribed and
  // pulling) or kWatcherDown (stopped by a lost connection or a failed
  // start, and waiting to be started again).
  std::string_view state;
  uint64_t restarts = 0;                        // starts after the first
  std::chrono::steady_clock::duration down{0};  // since it last ran (or was registered); 0 running
  std::string lastError;                        // why it last stopped or failed to start
};
inline constexpr std::string_view kWatcherStarting = "starting";
inline constexpr std::string_view kWatcherRunning = "running";
inline constexpr std::string_view kWatcherDown = "down";

// A plain subscription kept by the bus.
struct NatsTopicWather {
  std::string Topic;
  std::function<void(natsMsg*, NatsEntity*)> Cb;
};

// The reply envelope of every RequestApi request and of the replyers.
// Result holds the result value as JSON text.
struct NatsResponse {
  int64_t ErrorNo = 0;
  std::string ErrorDesc;
  std::string Result;
};
bool WriteJson(NatsJsonWriter& w, const NatsResponse& r);
Status ReadJson(const rapidjson::Value& v, NatsResponse* out);

// The configuration request: the key asked for.
struct ReqConfiger {
  std::string Name;
};
bool WriteJson(NatsJsonWriter& w, const ReqConfiger& r);
Status ReadJson(const rapidjson::Value& v, ReqConfiger* out);

// A subscription; unsubscribes when destroyed. The handler is freed only
// after the client's last call of it, so a call under way while the
// subscription goes finishes safely.
class Subscription {
 public:
  explicit Subscription(natsSubscription* sub) : sub_(sub) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  natsSubscription* get() const { return sub_; }

 private:
  natsSubscription* sub_;
};

// The JetStream context of a connection (the client's default settings).
using JetStreamContext = std::unique_ptr<jsCtx, void (*)(jsCtx*)>;

// Message handler; the message is destroyed after the handler returns.
using MsgHandler = std::function<void(natsMsg*)>;

class NatsBus {
 public:
  // Built by NewNatsBus; connected from the start.
  NatsBus(std::vector<NatsStreamWather> streamWacther);
  // Closes reconnChan first (so a connection handler waiting on it is let
  // go), then closes the connection.
  ~NatsBus();
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  // A plain (non-queue) subscription; the handler runs on the client's
  // delivery thread of the subscription.
  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view topic, MsgHandler handler);
  Status Publish(std::string_view topic, std::string_view data);
  // Publishes obj as JSON; a value without a JSON form publishes an empty
  // payload.
  Status PublishObj(std::string_view topic, const JsonIn& obj);
  // Sends data (as JSON; none sends an empty payload), waits up to timeout
  // for the reply and decodes the reply's data into out (none: not read).
  Status Request(std::string_view subject, const JsonIn& data, std::chrono::nanoseconds timeout,
                 const JsonOut& out);
  // Like Request, but the reply is a NatsResponse: ErrorNo 200 decodes its
  // Result (JSON text) into out; any other ErrorNo fails with ErrorDesc.
  Status RequestApi(std::string_view subject, const JsonIn& data, std::chrono::nanoseconds timeout,
                    const JsonOut& out);
  // The configuration value of `key` from the configuration service, on
  // "request.configer" and "request.configer.dev". The first duration among
  // the options (any std::chrono duration) is the wait for the reply, 5 s by
  // default; other options are skipped.
  Result<std::string> RequestConfig(std::string_view key,
                                    const std::vector<std::any>& options = {});
  Result<std::string> RequestConfigDev(std::string_view key,
                                       const std::vector<std::any>& options = {});
  // Drains the connection (pending messages of the subscriptions are
  // handled, no new ones accepted), then the client closes it.
  void Quit();
  // Quit, and waits until the connection is closed, at most `timeout`
  // (after which the client closes it anyway). A failure when it did not
  // close in time.
  Status Drain(std::chrono::milliseconds timeout);
  Result<JetStreamContext> JetStream();
  // Waits until the server has processed everything sent so far.
  Status Flush(std::chrono::milliseconds timeout);

  // --- the run loop (nats_stream.cc) ---
  //
  // Run: takes SIGINT and SIGTERM for the process (on the first one the
  // termination signal is raised, the drain hook runs, or one second passes
  // when there is none, and the process ends with exit status 1; a later
  // signal is reported and otherwise ignored), keeps every stream watcher
  // running in a thread of its own and subscribes every replyer, then
  // follows the connection events: a loss raises the connection signal,
  // which stops every watcher; a reconnection starts them all again and
  // subscribes every replyer again. A watcher whose start fails, at any
  // time, is tried again after a pause (kWatcherRetryFirst doubling up to
  // kWatcherRetryMost, with jitter) until it runs or the bus stops; no
  // connection event is needed for that.
  // Started once, in a background thread. It returns only when reconnChan
  // is closed (by the bus's owner, before letting the bus go): it then
  // stops its watchers and waits until they have ended.
  void Run();
  // Waits until Run has taken the signals, set the watcher starter, started
  // the watchers and subscribed the replyers.
  void WaitUntilRunning();
  // Called by the signal task just before the process ends (for example to
  // write out buffered log entries). Set before Run.
  void SetExitHook(std::function<void()> hook);
  // Called by the signal task after the termination signal is raised and
  // before the exit hook, in place of the one-second wait: the process ends
  // when it returns (for example once the HTTP service has drained). The
  // hook drains the bus itself (Drain), so the stream watchers stopped by
  // the termination signal leave the connection open. Set before Run.
  void SetDrainHook(std::function<void()> hook);
  // Appends replyers; those appended after Run has started are subscribed
  // at the next reconnection.
  void AddReplyers(std::vector<NatsMsgReplyer> w);
  // Makes sure the stream exists (one subject, `topic`; work-queue
  // retention: a message is removed once acknowledged; `replicas` copies
  // in a cluster) and returns the JetStream context. A stream that exists
  // is left as it is, whatever its replica count.
  Result<JetStreamContext> CreateStream(std::string_view streamName, std::string_view topic,
                                        int replicas);
  // The same with the bus's replica count (streamReplicas()).
  Result<JetStreamContext> CreateStream(std::string_view streamName, std::string_view topic);
  // The replica count of the streams the bus creates: 1 unless set (a value
  // below 1 counts as 1). Set before Run.
  void SetStreamReplicas(int replicas) { streamReplicas_ = replicas < 1 ? 1 : replicas; }
  int streamReplicas() const { return streamReplicas_; }
  // Pulls the stream's messages one at a time through the durable consumer
  // conf.Queue and hands them to the callbacks, until one of the two
  // signals is raised; the message in hand is then given back (negative
  // acknowledgement), and on the termination signal the bus is quit unless
  // a drain hook will drain it. Fails when the stream or the subscription
  // cannot be made, or when pulls have failed for kStreamFetchFailing. The
  // callbacks acknowledge what they have handled.
  Status WatchStream(CancelSignalPtr ctxTerm, CancelSignalPtr ctxConn,
                     const NatsStreamWather& conf);
  // Every watcher the run loop keeps, in the order they were registered.
  std::vector<WatcherReport> Watchers() const;

  // A queue subscription: each message goes to one member of the group.
  Result<std::unique_ptr<Subscription>> QueueSubscribe(std::string_view topic,
                                                       std::string_view queue, MsgHandler handler);
  // The bus's own JetStream context for asynchronous publications (their
  // acknowledgements arrive on it); it lives as long as the bus.
  Result<jsCtx*> AsyncJetStream();

  // Connection events for the run loop: kNatsDisconnected, kNatsReconnected.
  ReconnChannel& reconnChan() { return events_->chan; }
  natsConnection* connection() const { return nc_; }
  const std::string& url() const { return url_; }
  // How many times the client has got its connection back after a loss.
  uint64_t reconnections() const { return events_->reconnections.load(std::memory_order_relaxed); }
  // True while the client holds a connection to a server; then checks it
  // with a round trip to the server (a PING answered) within `timeout`.
  // A connection lost less than kReconnectionGrace ago counts as held: the
  // client keeps what is published meanwhile and moves to another server
  // of its list in milliseconds, so a node's loss is no reason to take the
  // instance out of a load balancer.
  Status CheckConnection(std::chrono::milliseconds timeout);
  static constexpr std::chrono::seconds kReconnectionGrace{5};

  // The consumer lists, read and changed under mutex() by the run loop.
  std::mutex& mutex() { return mu_; }
  std::vector<NatsStreamWather>& streamWacther() { return streamWacther_; }
  std::vector<NatsTopicWather>& topicWatcher() { return topicWatcher_; }
  std::vector<NatsMsgReplyer>& replyers() { return replyers_; }
  std::function<Status(const NatsStreamWather&)>& runtimeStartStreamWatcher() {
    return runtimeStartStreamWatcher_;
  }

 private:
  struct Watcher;  // a kept watcher and its state (nats_stream.cc)
  friend Result<std::shared_ptr<NatsBus>> NewNatsBus(std::string, int64_t, int64_t,
                                                     std::vector<NatsStreamWather>);
  // What the connection handlers reach; shared with the client until it
  // reports the connection closed for good.
  struct Events {
    ReconnChannel chan;
    std::atomic<uint64_t> reconnections{0};
    // When the connection was last lost (steady clock, nanoseconds since
    // its epoch); 0 while it is held.
    std::atomic<int64_t> lostAt{0};
  };
  static void onDisconnected(natsConnection* nc, void* closure);
  static void onReconnected(natsConnection* nc, void* closure);
  static void onClosed(natsConnection* nc, void* closure);

  // The run loop's parts (nats_stream.cc, nats.cc).
  void startConsumers(const CancelSignalPtr& ctxTerm);
  void startWatcher(const NatsStreamWather& w, CancelSignalPtr ctxTerm);
  void keepWatching(std::shared_ptr<Watcher> w, CancelSignalPtr ctxTerm);
  // CreateStream through a JetStream context whose calls wait `wait` for
  // their answers (0: the client's default).
  Result<JetStreamContext> createStream(std::string_view streamName, std::string_view topic,
                                        int replicas, std::chrono::milliseconds wait);
  Status watchStream(CancelSignalPtr ctxTerm, CancelSignalPtr ctxConn, const NatsStreamWather& conf,
                     const std::function<void()>& onRunning);
  void subscribeReplyers();

  natsConnection* nc_ = nullptr;
  std::shared_ptr<Events> events_;
  std::string url_;
  mutable std::mutex mu_;
  std::vector<NatsStreamWather> streamWacther_;
  std::vector<NatsTopicWather> topicWatcher_;
  std::vector<NatsMsgReplyer> replyers_;
  std::function<Status(const NatsStreamWather&)> runtimeStartStreamWatcher_;

  int streamReplicas_ = 1;

  // Run loop state, under mu_.
  CancelSignalPtr ctxConn_;                                 // the current connection signal
  bool running_ = false;                                    // Run has set the watcher starter
  bool stopping_ = false;                                   // Run is ending: watchers stop
  int liveWatchers_ = 0;                                    // watcher threads not yet ended
  std::vector<std::shared_ptr<Watcher>> watchers_;          // the kept watchers
  std::condition_variable runCv_;                           // running_ and liveWatchers_ changes
  std::vector<std::unique_ptr<Subscription>> replyerSubs_;  // one per replyer, by index
  std::function<void()> exitHook_;
  std::function<void()> drainHook_;
  std::unique_ptr<jsCtx, void (*)(jsCtx*)> asyncJs_{nullptr, jsCtx_Destroy};
};

// The URL used when natsUri is empty: the local server on port 4222.
inline constexpr std::string_view kNatsLocalUrl = "nats://127.0.0.1:4222";

// The servers of a bus URL: one URL or a comma-separated list of them
// (blanks around each are dropped); the local server when the text is
// empty. A list with an empty entry ("a,,b", "a,") is refused.
Result<std::vector<std::string>> NatsServers(std::string_view natsUri);

// Connects to natsUri (the local server when empty; a comma-separated list
// is the client's server list, tried in random order, so start-up succeeds
// while any listed server answers) with at most
// MaxReconnect reconnection attempts (negative: without limit) spaced
// ReconnDelaySecond seconds apart. The lines it prints show the URL through
// MaskNatsUrl: credentials in the URL never reach standard output.
//
// reconnChan is unbuffered, as the run loop expects: a connection handler
// waits on it until the run loop takes the event. Until a run loop runs, a
// loss of the connection therefore holds the client's event thread (later
// events of every connection in the process queue behind it; messages and
// requests go on, they have threads of their own). Destroying the bus
// closes the channel and so always lets that thread go: shutdown never
// hangs on an event nobody takes.
Result<std::shared_ptr<NatsBus>> NewNatsBus(std::string natsUri, int64_t MaxReconnect,
                                            int64_t ReconnDelaySecond,
                                            std::vector<NatsStreamWather> streamWacther);
Result<std::shared_ptr<NatsBus>> NewNatsBus2(std::string natsUri, int64_t MaxReconnect,
                                             int64_t ReconnDelaySecond,
                                             std::vector<NatsStreamWather> streamWacther,
                                             std::vector<NatsMsgReplyer> replyers);

// A failure of the NATS client, with the client's own text.
Error NatsError(natsStatus s);

// Prints the operands as one line on standard output, separated by single
// blanks, the way the bus's diagnostic lines read ("Watching Stream  s t q").
// Control characters inside an operand are written as escapes, so outside
// text never breaks a line.
void PrintLine(std::initializer_list<std::string_view> operands);
// Several such lines in one write, so no other thread's line falls between.
void PrintLines(std::initializer_list<std::initializer_list<std::string_view>> lines);

// Text quoted with escapes, as the bus's event lines print reasons.
std::string NatsQuote(std::string_view text);

// The URL (or comma-separated URLs) as the bus prints it: the password of
// each user part replaced by "******", and a user part without a password,
// which the server takes as a token, replaced whole
// ("nats://u:******@h:4222", "nats://******@h:4222").
std::string MaskNatsUrl(std::string_view url);

}  // namespace tolva::comm
