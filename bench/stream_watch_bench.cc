// Stream watcher throughput: messages handled and acknowledged per second
// through PullMessage (the run loop's watcher: one fetch per message, its
// metadata lines, the data decoded as JSON, the callback acknowledging)
// against a plain nats.c loop that fetches one message and acknowledges it,
// on the same stream and the same durable consumer of one nats-server with
// JetStream (started here on a free loopback port). Each side runs three
// times, alternating; the totals are compared. Prints both rates and
// ours / raw (higher is better for us).
#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "comm/nats.h"
#include "comm/nats_proxy.h"
#include "support/peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tolva;

constexpr int kMessages = 5000;
constexpr int kRounds = 3;
const char* const kStream = "bench-watch";
const char* const kTopic = "bench.watch";
const char* const kConsumer = "bench-consumer";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "stream_watch_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(natsStatus s, const char* what) {
  if (s != NATS_OK) Fail(std::string(what) + ": " + natsStatus_GetText(s));
}

// Standard output goes nowhere while the watcher prints its lines.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// Puts kMessages small JSON documents into the stream and waits until the
// server has stored them all.
void Fill(jsCtx* js) {
  for (int i = 0; i < kMessages; ++i) {
    std::string data = R"({"order":)" + std::to_string(i) + R"(,"state":"paid","amount":12.5})";
    Check(js_PublishAsync(js, kTopic, data.data(), static_cast<int>(data.size()), nullptr),
          "publish");
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  Check(js_PublishAsyncComplete(js, &po), "publish complete");
}

uint64_t Stored(jsCtx* js) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  Check(js_GetStreamInfo(&si, js, kStream, nullptr, &jerr), "stream info");
  uint64_t n = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return n;
}

// The reference: fetch one, acknowledge it, until all are taken.
double RawRate(natsConnection* nc, jsCtx* js) {
  Fill(js);
  const auto start = Clock::now();
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = kStream;
  natsSubscription* sub = nullptr;
  jsErrCode jerr{};
  Check(js_PullSubscribe(&sub, js, kTopic, kConsumer, nullptr, &so, &jerr), "pull subscribe");
  int handled = 0;
  while (handled < kMessages) {
    natsMsgList list{};
    if (natsSubscription_Fetch(&list, sub, 1, 1000, &jerr) == NATS_OK) {
      for (int i = 0; i < list.Count; ++i) {
        if (natsMsg_Ack(list.Msgs[i], nullptr) == NATS_OK) ++handled;
      }
    }
    natsMsgList_Destroy(&list);
  }
  Check(natsConnection_FlushTimeout(nc, 10000), "flush");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  natsSubscription_Destroy(sub);
  return kMessages / seconds;
}

// Ours: PullMessage on a bus whose run loop starts once the stream is full.
double OursRate(const std::string& url, jsCtx* js) {
  Fill(js);
  auto bus = comm::NewNatsBus(url, 5, 1, {});
  if (!bus) Fail("connect: " + bus.error().message());
  std::mutex mu;
  std::condition_variable cv;
  int handled = 0;
  const std::string address = std::string(kStream) + "#" + kTopic + "#" + kConsumer;
  auto pulled = comm::PullMessage(**bus, address, [&](natsMsg* msg, const rapidjson::Value& v) {
    if (!v.IsObject() || natsMsg_Ack(msg, nullptr) != NATS_OK) return;
    std::lock_guard lk(mu);
    if (++handled == kMessages) cv.notify_all();
  });
  if (!pulled) Fail("PullMessage: " + pulled.error().message());
  double seconds;
  {
    QuietStdout quiet;
    const auto start = Clock::now();
    std::thread loop([b = *bus] { b->Run(); });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return handled == kMessages; });
    }
    (void)(*bus)->Flush(std::chrono::seconds(10));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (*bus)->reconnChan().Close();
    loop.join();
  }
  return kMessages / seconds;
}

}  // namespace

int main() {
  testing::Peers peers(
      testing::Peers::Options{.nats = true, .mongo = false, .redis = false, .configer = false});
  const std::string url = peers.NatsUrl();

  natsConnection* nc = nullptr;
  Check(natsConnection_ConnectTo(&nc, url.c_str()), "connect");
  jsCtx* js = nullptr;
  Check(natsConnection_JetStream(&js, nc, nullptr), "jetstream");
  {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {kTopic};
    cfg.Name = kStream;
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Retention = js_WorkQueuePolicy;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    Check(js_AddStream(&si, js, &cfg, nullptr, &jerr), "add stream");
    jsStreamInfo_Destroy(si);
  }

  double ours = 0, raw = 0;
  for (int round = 0; round < kRounds; ++round) {
    raw += RawRate(nc, js) / kRounds;
    if (Stored(js) != 0) Fail("the raw loop left messages behind");
    ours += OursRate(url, js) / kRounds;
    if (Stored(js) != 0) Fail("the watcher left messages behind");
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);

  std::printf("stream watcher: %d messages per round, %d rounds, one durable pull consumer\n",
              kMessages, kRounds);
  std::printf("%-44s %10.0f msgs/s\n", "ours (PullMessage, run loop watcher)", ours);
  std::printf("%-44s %10.0f msgs/s\n", "raw nats.c fetch(1) + ack loop", raw);
  std::printf("ratio ours / raw: %.2f (target >= 0.7)\n", ours / raw);
  return 0;
}
