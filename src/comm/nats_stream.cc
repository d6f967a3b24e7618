#include "comm/nats_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace tolva::comm {
namespace {

// --- the signal task -----------------------------------------------------------
//
// SIGINT and SIGTERM are process-wide, so one task takes them for every run
// loop of the process. The handler only writes a byte into a pipe; the task
// reads it, raises the termination signal of every running loop, runs the
// loops' drain hooks (or waits one second when none has one), lets the
// loops' exit hooks run and ends the process with status 1, whatever else
// it is doing. A signal that arrives while that is under way is reported
// and ignored: the drain is bounded by itself.

int signalPipeWrite = -1;

void onTerminationSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(signalPipeWrite, &byte, 1);
  errno = saved;
}

class TerminationSignals {
 public:
  struct Loop {
    CancelSignalPtr term;
    std::function<void()> exitHook;
    std::function<void()> drainHook;
  };
  using Handle = std::list<Loop>::iterator;

  static TerminationSignals& Get() {
    static TerminationSignals* signals = new TerminationSignals();  // lives with the process
    return *signals;
  }

  Handle Register(Loop loop) {
    std::lock_guard lk(mu_);
    return loops_.insert(loops_.end(), std::move(loop));
  }
  void Unregister(Handle h) {
    std::lock_guard lk(mu_);
    loops_.erase(h);
  }

 private:
  TerminationSignals() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("signal pipe");
      return;
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    signalPipeWrite = fds[1];
    std::thread([this, fd = fds[0]] { waitAndEnd(fd); }).detach();
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }

  [[noreturn]] void waitAndEnd(int fd) {
    char byte;
    while (read(fd, &byte, 1) != 1) {
    }
    std::thread([fd] {
      for (;;) {
        char again;
        ssize_t n = read(fd, &again, 1);
        if (n == 1) {
          PrintLine({"stopping already: signal ignored"});
        } else if (n == 0 || errno != EINTR) {
          return;
        }
      }
    }).detach();
    std::vector<Loop> loops;
    {
      std::lock_guard lk(mu_);
      loops.assign(loops_.begin(), loops_.end());
    }
    for (auto& l : loops) l.term->Raise();
    bool drained = false;
    for (auto& l : loops) {
      if (!l.drainHook) continue;
      try {
        l.drainHook();
      } catch (const std::exception& e) {
        PrintLine({"drain failed:", e.what()});
      } catch (...) {
        PrintLine({"drain failed"});
      }
      drained = true;
    }
    if (!drained) std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& l : loops) {
      if (l.exitHook) l.exitHook();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::mutex mu_;
  std::list<Loop> loops_;
};

// --- watching ----------------------------------------------------------------

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// A failure as the watcher lines print it; "<nil>" for none.
std::string statusText(natsStatus s) { return s == NATS_OK ? "<nil>" : NatsError(s).message(); }

// Minutes as whole nanoseconds, held within the 64-bit range.
int64_t minutesToNanos(double minutes) {
  double ns = minutes * 60e9;
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(ns);
}

void printMeta(natsMsg* msg, const NatsStreamWather& conf) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) return;
  PrintLines({{"meta for ", meta->Stream ? meta->Stream : "", "#", conf.Topic, "#",
               meta->Consumer ? meta->Consumer : "", "#"},
              {"meta NumDelivered", std::to_string(meta->NumDelivered), "NumPending ",
               std::to_string(meta->NumPending)},
              {"meta Sequence.Consumer", std::to_string(meta->Sequence.Consumer),
               "Sequence.Stream ", std::to_string(meta->Sequence.Stream)}});
  jsMsgMetaData_Destroy(meta);
}

// Gives the message in hand back to the stream for redelivery.
void giveBack(MsgPtr& curr) {
  if (!curr) return;
  PrintLine({"terminate currMsg ", statusText(natsMsg_Nak(curr.get(), nullptr))});
  curr.reset();
}

// Hands one fetched message to the watcher's callbacks.
void handle(const NatsStreamWather& conf, natsMsg* msg) {
  if (conf.Cb2) {
    conf.Cb2(msg);
    return;
  }
  if (!conf.Cb) {
    // Left unacknowledged: delivered again after the acknowledgement wait.
    PrintLine({"error no stream wather callback!!!!"});
    return;
  }
  std::unique_ptr<NatsEntity> entity = conf.Entity ? conf.Entity() : nullptr;
  std::string_view data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  Status decoded = entity ? entity->Decode(data) : Status(Error("json: Unmarshal(nil)"));
  if (!decoded) {
    natsMsg_Term(msg, nullptr);
    PrintLine({"work msg err=>", decoded.error().message()});
    return;
  }
  conf.Cb(msg, entity.get());
}

}  // namespace

// --- streams -------------------------------------------------------------------

Result<JetStreamContext> NatsBus::CreateStream(std::string_view streamName,
                                               std::string_view topic) {
  return CreateStream(streamName, topic, streamReplicas_);
}

Result<JetStreamContext> NatsBus::CreateStream(std::string_view streamName, std::string_view topic,
                                               int replicas) {
  return createStream(streamName, topic, replicas, std::chrono::milliseconds(0));
}

Result<JetStreamContext> NatsBus::createStream(std::string_view streamName, std::string_view topic,
                                               int replicas, std::chrono::milliseconds wait) {
  jsCtx* raw = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = wait.count();  // 0: the client's default
  if (natsStatus s = natsConnection_JetStream(&raw, nc_, wait.count() > 0 ? &jo : nullptr);
      s != NATS_OK) {
    return NatsError(s);
  }
  JetStreamContext js(raw, jsCtx_Destroy);
  const std::string name(streamName);
  const std::string subject(topic);
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  if (js_GetStreamInfo(&si, js.get(), name.c_str(), nullptr, &jerr) == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return js;
  }
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {subject.c_str()};
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_WorkQueuePolicy;
  cfg.Replicas = replicas < 1 ? 1 : replicas;
  natsStatus s = js_AddStream(&si, js.get(), &cfg, nullptr, &jerr);
  if (s != NATS_OK) {
    Error err = NatsError(s);
    PrintLine({"bus CreateStream err=>", err.message()});
    return err;
  }
  jsStreamInfo_Destroy(si);
  return js;
}

Status NatsBus::WatchStream(CancelSignalPtr ctxTerm, CancelSignalPtr ctxConn,
                            const NatsStreamWather& conf) {
  return watchStream(std::move(ctxTerm), std::move(ctxConn), conf, nullptr);
}

Status NatsBus::watchStream(CancelSignalPtr ctxTerm, CancelSignalPtr ctxConn,
                            const NatsStreamWather& conf, const std::function<void()>& onRunning) {
  PrintLine({"Watching Stream ", conf.Stream, conf.Topic, conf.Queue});
  // A start that waits less than the client's 5 s per call is tried again
  // sooner while the stream's leader is being elected.
  auto js = createStream(conf.Stream, conf.Topic, streamReplicas_, kWatcherStartWait);
  if (!js) {
    PrintLine({"WatchStream  error=>", js.error().message()});
    return js.error();
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = conf.Stream.c_str();
  if (conf.AckWaitMinute > 0)
    so.Config.AckWait = minutesToNanos(static_cast<double>(conf.AckWaitMinute));
  if (conf.AckWaitMinuteFloat > 0) so.Config.AckWait = minutesToNanos(conf.AckWaitMinuteFloat);
  natsSubscription* raw = nullptr;
  jsErrCode jerr{};
  natsStatus s = js_PullSubscribe(&raw, js->get(), conf.Topic.c_str(), conf.Queue.c_str(), nullptr,
                                  &so, &jerr);
  if (s != NATS_OK) {
    Error err = NatsError(s);
    PrintLine({"WatchStream QueueSubscribeSync err ", conf.Stream, conf.Topic, err.message()});
    return err;
  }
  // Destroying (rather than unsubscribing) leaves the durable consumer on
  // the server, so the next watcher on it gets what is still unacknowledged.
  std::unique_ptr<natsSubscription, void (*)(natsSubscription*)> sub(raw, natsSubscription_Destroy);
  PrintLine({"Watching Stream succ=>", conf.Stream, conf.Topic, conf.Queue});
  if (onRunning) onRunning();

  MsgPtr curr;  // the message of the previous pass
  // Since when pulls have failed without a break (the zero time: they have not).
  std::chrono::steady_clock::time_point failingSince{};
  for (;;) {
    if (ctxConn->raised()) {
      PrintLine({"Watching Stream Conn closed", conf.Stream, conf.Topic});
      giveBack(curr);
      return {};
    }
    if (ctxTerm->raised()) {
      PrintLine({"Watching Stream Termed", conf.Stream, conf.Topic});
      giveBack(curr);
      sub.reset();
      // A bus with a drain hook is drained by it, last: requests still
      // being finished may publish on it until then.
      bool drainedLater;
      {
        std::lock_guard lk(mu_);
        drainedLater = static_cast<bool>(drainHook_);
      }
      if (!drainedLater) Quit();
      return {};
    }
    curr.reset();
    natsMsgList list{};
    s = natsSubscription_Fetch(&list, sub.get(), 1, kStreamFetchWait.count(), &jerr);
    if (s != NATS_OK || list.Count == 0) {
      natsMsgList_Destroy(&list);
      if (s == NATS_OK || s == NATS_TIMEOUT) {
        failingSince = {};
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (failingSince == std::chrono::steady_clock::time_point{}) failingSince = now;
      if (now - failingSince >= kStreamFetchFailing) {
        Error err = NatsError(s);
        PrintLine({"Watching Stream fetch failing", conf.Stream, conf.Topic, err.message()});
        return err;
      }
      // A fetch that fails at once (the connection is closing, say) would
      // otherwise turn this loop into a busy one.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    failingSince = {};
    curr.reset(list.Msgs[0]);
    list.Msgs[0] = nullptr;
    natsMsgList_Destroy(&list);
    printMeta(curr.get(), conf);
    // A callback that throws costs this message (it is delivered again after
    // the acknowledgement wait), not the watcher.
    try {
      handle(conf, curr.get());
    } catch (const std::exception& e) {
      PrintLine({"catch error ", e.what()});
    } catch (...) {
      PrintLine({"catch error ", "unknown exception"});
    }
  }
}

// --- the run loop ----------------------------------------------------------------

void NatsBus::SetExitHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  exitHook_ = std::move(hook);
}

void NatsBus::SetDrainHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  drainHook_ = std::move(hook);
}

void NatsBus::WaitUntilRunning() {
  std::unique_lock lk(mu_);
  runCv_.wait(lk, [&] { return running_; });
}

// A kept watcher: its configuration, and what /metrics and /readyz read.
struct NatsBus::Watcher {
  NatsStreamWather conf;
  // Under the bus's lock.
  std::string_view state = kWatcherStarting;
  uint64_t restarts = 0;
  std::chrono::steady_clock::time_point downSince = std::chrono::steady_clock::now();
  bool ran = false;  // has been running since downSince was last set
  std::string lastError;
};

namespace {

bool sameWatcher(const NatsStreamWather& a, const NatsStreamWather& b) {
  return a.Stream == b.Stream && a.Topic == b.Topic && a.Queue == b.Queue;
}

// The pause before the next start after `failures` failed ones in a row.
std::chrono::milliseconds retryPause(int failures) {
  using std::chrono::milliseconds;
  double most = static_cast<double>(kWatcherRetryFirst.count());
  for (int i = 1; i < failures && most < kWatcherRetryMost.count(); ++i) most *= 2;
  most = std::min(most, static_cast<double>(kWatcherRetryMost.count()));
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> draw(most / 2, most);
  return milliseconds(static_cast<int64_t>(draw(rng)));
}

}  // namespace

std::vector<WatcherReport> NatsBus::Watchers() const {
  std::lock_guard lk(mu_);
  std::vector<WatcherReport> out;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& w : watchers_) {
    WatcherReport r;
    r.Stream = w->conf.Stream;
    r.Topic = w->conf.Topic;
    r.Queue = w->conf.Queue;
    r.state = w->state;
    r.restarts = w->restarts;
    if (w->state != kWatcherRunning) r.down = now - w->downSince;
    r.lastError = w->lastError;
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps one watcher for the loop's life: starts it whenever the bus holds
// a connection, and after a stop or a failed start waits (retryPause)
// before the next try.
void NatsBus::keepWatching(std::shared_ptr<Watcher> w, CancelSignalPtr ctxTerm) {
  constexpr auto kLook = std::chrono::milliseconds(100);  // how often a wait looks at the signals
  int failures = 0;
  bool first = true;
  for (;;) {
    CancelSignalPtr conn;
    {
      std::unique_lock lk(mu_);
      // Nothing can start without a connection: wait for the reconnection.
      while (!stopping_ && !ctxTerm->raised() && ctxConn_->raised()) runCv_.wait_for(lk, kLook);
      if (stopping_ || ctxTerm->raised()) break;
      conn = ctxConn_;
      if (!first) ++w->restarts;
      w->state = kWatcherStarting;
    }
    first = false;
    Status st = watchStream(ctxTerm, conn, w->conf, [&] {
      std::lock_guard lk(mu_);
      w->state = kWatcherRunning;
      w->ran = true;
      failures = 0;
    });
    bool failed = !st;
    {
      std::lock_guard lk(mu_);
      if (w->ran) w->downSince = std::chrono::steady_clock::now();
      w->ran = false;
      w->state = kWatcherDown;
      w->lastError = failed ? st.error().message() : "the connection was lost";
      if (stopping_ || ctxTerm->raised()) break;
    }
    if (!failed) continue;  // stopped by the lost connection: back with it
    // Independent of connection events: the start is tried again after the pause.
    const auto until = std::chrono::steady_clock::now() + retryPause(++failures);
    std::unique_lock lk(mu_);
    while (!stopping_ && !ctxTerm->raised() && std::chrono::steady_clock::now() < until) {
      runCv_.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + kLook));
    }
  }
  std::lock_guard lk(mu_);
  w->state = kWatcherDown;
  --liveWatchers_;
  runCv_.notify_all();  // the bus may go as soon as the lock is released
}

// Keeps `conf` watched unless a watcher of the same stream, subject and
// consumer is kept already.
void NatsBus::startWatcher(const NatsStreamWather& conf, CancelSignalPtr ctxTerm) {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    for (const auto& kept : watchers_) {
      if (sameWatcher(kept->conf, conf)) return;
    }
    w = std::make_shared<Watcher>();
    w->conf = conf;
    watchers_.push_back(w);
    ++liveWatchers_;
  }
  std::thread([this, w, ctxTerm = std::move(ctxTerm)] { keepWatching(w, ctxTerm); }).detach();
}

// Every listed watcher not yet kept, then every replyer.
void NatsBus::startConsumers(const CancelSignalPtr& ctxTerm) {
  std::vector<NatsStreamWather> watchers;
  {
    std::lock_guard lk(mu_);
    watchers = streamWacther_;
  }
  for (const auto& w : watchers) startWatcher(w, ctxTerm);
  subscribeReplyers();
}

void NatsBus::Run() {
  auto ctxTerm = std::make_shared<CancelSignal>();
  std::function<void()> exitHook, drainHook;
  {
    std::lock_guard lk(mu_);
    ctxConn_ = std::make_shared<CancelSignal>();
    exitHook = exitHook_;
    drainHook = drainHook_;
  }
  auto& signals = TerminationSignals::Get();
  auto registration = signals.Register({ctxTerm, exitHook, drainHook});
  {
    std::lock_guard lk(mu_);
    runtimeStartStreamWatcher_ = [this, ctxTerm](const NatsStreamWather& w) -> Status {
      startWatcher(w, ctxTerm);
      return {};
    };
  }
  startConsumers(ctxTerm);
  {
    std::lock_guard lk(mu_);
    running_ = true;
    runCv_.notify_all();
  }

  while (std::optional<int> event = events_->chan.Receive()) {
    if (*event == kNatsDisconnected) {
      std::lock_guard lk(mu_);
      ctxConn_->Raise();
    } else if (*event == kNatsReconnected) {
      {
        std::lock_guard lk(mu_);
        ctxConn_ = std::make_shared<CancelSignal>();
        runCv_.notify_all();  // the kept watchers start again
      }
      startConsumers(ctxTerm);
    }
  }

  // The channel was closed: the bus is going away.
  std::unique_lock lk(mu_);
  runtimeStartStreamWatcher_ = nullptr;
  running_ = false;
  stopping_ = true;
  ctxConn_->Raise();
  runCv_.notify_all();
  runCv_.wait(lk, [&] { return liveWatchers_ == 0; });
  lk.unlock();
  signals.Unregister(registration);
}

}  // namespace tolva::comm
