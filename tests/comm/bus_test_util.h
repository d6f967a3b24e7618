// Helpers of the run loop and pack message tests: a nats-server with
// JetStream that a test can stop and start again on the same port and
// store, standard output captured while the bus prints from its own
// threads, and a few waits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "comm/nats.h"
#include "support/captured_output.h"
#include "support/process.h"

namespace tolva::comm::bustest {

using namespace std::chrono_literals;

// Standard output sent to a file while it lives, readable at any moment.
// When the test has failed, what was captured is copied to standard error.
class CapturedStdout {
 public:
  CapturedStdout() = default;
  ~CapturedStdout() {
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "--- captured output\n%s", output_.Finish().c_str());
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string Text() const { return output_.Text(); }
  size_t Count(const std::string& text) const {
    std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until `text` has been printed at least `times` times.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, size_t times = 1) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(text) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return Count(text) >= times;
  }

 private:
  testing::CapturedOutput output_{1};
};

// Polls `done` until it holds or the time is up.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A nats-server with JetStream on a fixed free port and store folder, so
// that it can be stopped and started again under a connected bus.
class JetStreamServer {
 public:
  JetStreamServer() : port_(testing::FreePort()) { Start(); }
  void Start() {
    ++starts_;
    server_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_),
                                 "-js", "-sd", dir_.Join("js")},
        testing::Env{}, dir_.Join("out" + std::to_string(starts_)),
        dir_.Join("err" + std::to_string(starts_)));
    if (!testing::WaitForPort(port_, 10s)) throw std::runtime_error("nats-server did not start");
  }
  // A clean shutdown: the JetStream store is written out.
  void Stop() {
    server_->Signal(SIGTERM);
    server_->Wait(10s);
    server_.reset();
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  testing::TempDir dir_;
  int port_;
  int starts_ = 0;
  std::unique_ptr<testing::Process> server_;
};

inline std::shared_ptr<NatsBus> Connect(const std::string& url, int64_t max_reconnect = 60,
                                        int64_t delay = 1) {
  auto bus = NewNatsBus(url, max_reconnect, delay, {});
  if (!bus) throw std::runtime_error("connect failed: " + bus.error().message());
  return *bus;
}

// A bus's run loop in a thread of the test; ended (the event channel
// closed, the watchers stopped and waited for) when it goes.
class RunningLoop {
 public:
  explicit RunningLoop(std::shared_ptr<NatsBus> bus) : bus_(std::move(bus)) {
    thread_ = std::thread([b = bus_] { b->Run(); });
    bus_->WaitUntilRunning();
    // The replyers' subscriptions have reached the server.
    (void)bus_->Flush(2s);
  }
  ~RunningLoop() {
    bus_->reconnChan().Close();
    thread_.join();
  }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

 private:
  std::shared_ptr<NatsBus> bus_;
  std::thread thread_;
};

// The data of a message as text.
inline std::string DataOf(natsMsg* m) {
  return std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m));
}

// The delivery count of a JetStream message.
inline uint64_t Deliveries(natsMsg* m) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m) != NATS_OK) return 0;
  uint64_t n = meta->NumDelivered;
  jsMsgMetaData_Destroy(meta);
  return n;
}

}  // namespace tolva::comm::bustest
