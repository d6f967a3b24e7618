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
#include <thread>

namespace tolva::comm {
namespace {

// --- the signal task -----------------------------------------------------------
//
// SIGINT and SIGTERM are process-wide, so one task takes them for every run
// loop of the process. The handler only writes a byte into a pipe; the task
// reads it, raises the termination signal of every running loop, waits one
// second, lets the loops' exit hooks run and ends the process with status 1,
// whatever else it is doing.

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
    std::vector<Loop> loops;
    {
      std::lock_guard lk(mu_);
      loops.assign(loops_.begin(), loops_.end());
    }
    for (auto& l : loops) l.term->Raise();
    std::this_thread::sleep_for(std::chrono::seconds(1));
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
  auto js = JetStream();
  if (!js) return js.error();
  const std::string name(streamName);
  const std::string subject(topic);
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  if (js_GetStreamInfo(&si, js->get(), name.c_str(), nullptr, &jerr) == NATS_OK) {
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
  natsStatus s = js_AddStream(&si, js->get(), &cfg, nullptr, &jerr);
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
  PrintLine({"Watching Stream ", conf.Stream, conf.Topic, conf.Queue});
  auto js = CreateStream(conf.Stream, conf.Topic);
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

  MsgPtr curr;  // the message of the previous pass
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
      Quit();
      return {};
    }
    curr.reset();
    natsMsgList list{};
    s = natsSubscription_Fetch(&list, sub.get(), 1, kStreamFetchWait.count(), &jerr);
    if (s != NATS_OK || list.Count == 0) {
      natsMsgList_Destroy(&list);
      // A fetch that fails at once (the connection is closing, say) would
      // otherwise turn this loop into a busy one.
      if (s != NATS_OK && s != NATS_TIMEOUT)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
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

void NatsBus::WaitUntilRunning() {
  std::unique_lock lk(mu_);
  runCv_.wait(lk, [&] { return running_; });
}

void NatsBus::startWatcher(const NatsStreamWather& w, CancelSignalPtr ctxTerm,
                           CancelSignalPtr ctxConn) {
  {
    std::lock_guard lk(mu_);
    ++liveWatchers_;
  }
  std::thread([this, w, ctxTerm = std::move(ctxTerm), ctxConn = std::move(ctxConn)] {
    // Its failures are printed; it is tried again after the next reconnection.
    (void)WatchStream(ctxTerm, ctxConn, w);
    std::lock_guard lk(mu_);
    --liveWatchers_;
    runCv_.notify_all();  // the bus may go as soon as the lock is released
  }).detach();
}

void NatsBus::startConsumers(const CancelSignalPtr& ctxTerm, const CancelSignalPtr& ctxConn) {
  std::vector<NatsStreamWather> watchers;
  {
    std::lock_guard lk(mu_);
    watchers = streamWacther_;
  }
  for (const auto& w : watchers) startWatcher(w, ctxTerm, ctxConn);
  subscribeReplyers();
}

void NatsBus::Run() {
  auto ctxTerm = std::make_shared<CancelSignal>();
  CancelSignalPtr ctxConn = std::make_shared<CancelSignal>();
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    ctxConn_ = ctxConn;
    hook = exitHook_;
  }
  auto& signals = TerminationSignals::Get();
  auto registration = signals.Register({ctxTerm, hook});
  {
    std::lock_guard lk(mu_);
    runtimeStartStreamWatcher_ = [this, ctxTerm](const NatsStreamWather& w) -> Status {
      CancelSignalPtr conn;
      {
        std::lock_guard lk(mu_);
        conn = ctxConn_;
      }
      startWatcher(w, ctxTerm, conn);
      return {};
    };
  }
  startConsumers(ctxTerm, ctxConn);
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
        ctxConn_ = ctxConn = std::make_shared<CancelSignal>();
      }
      startConsumers(ctxTerm, ctxConn);
    }
  }

  // The channel was closed: the bus is going away.
  std::unique_lock lk(mu_);
  runtimeStartStreamWatcher_ = nullptr;
  running_ = false;
  ctxConn_->Raise();
  runCv_.wait(lk, [&] { return liveWatchers_ == 0; });
  lk.unlock();
  signals.Unregister(registration);
}

}  // namespace tolva::comm
