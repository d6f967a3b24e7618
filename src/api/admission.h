// AdmissionGate: lets a bounded number of heavy requests (report
// downloads, PDF conversions) do their work at once. Each holds a great
// deal of memory while it draws or converts, so past the limit more of them
// at once only pile up memory and make every one of them slower: the rest
// wait their turn, first come first served, for at most a while, and a
// request that finds the queue full or waits too long is refused with
// RefuseBusy (HTTP 503 with Retry-After, and the envelope).
//
// A pass is held by the handler for its work and given back when the pass
// goes, and with it what the allocator keeps of the memory the work freed;
// the answer it leaves in the engine is the engine's to send. Those answers
// hold memory too, for as long as their clients take to read them: the
// engine tells the gate the bytes of the answers it is writing
// (AnswerBytes), and while they reach max_answer_bytes no pass is given
// either. So at most max_answer_bytes wait for their readers, plus the
// answers of the work already under way when the bound was reached.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "api/controller.h"

namespace tolva::api {

class Context;

class AdmissionGate {
 public:
  struct Options {
    size_t limit;                        // passes held at once (at least 1)
    size_t max_waiting;                  // requests waiting for one at most
    std::chrono::milliseconds max_wait;  // how long one waits at most
    // The bytes of answers being written to their clients past which no
    // pass is given; 0 for no bound.
    uint64_t max_answer_bytes = 0;
  };

  // Held while the work runs; gives its place back when it goes.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->Leave();
    }

   private:
    friend class AdmissionGate;
    explicit Pass(AdmissionGate* gate) : gate_(gate) {}
    AdmissionGate* gate_;
  };

  explicit AdmissionGate(Options options);
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  // A pass at once when one is free and nobody waits before this caller,
  // else one once it is this caller's turn; nothing when the queue is full
  // or no turn comes within max_wait.
  std::optional<Pass> Enter();

  // The bytes of the answers the engine is writing changed by `delta`
  // (from any thread).
  void AnswerBytes(int64_t delta);

  size_t Running() const;
  size_t Waiting() const;
  uint64_t AnswersHeld() const { return answer_bytes_.load(); }
  const Options& options() const { return options_; }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool admitted = false;
  };
  void Leave();
  // Under mu_: whether one more pass may be given now.
  bool Admissible() const;
  // Under mu_: hands out the passes that may be given, first come first.
  void AdmitWaiters();

  const Options options_;
  mutable std::mutex mu_;
  size_t running_ = 0;
  std::deque<Waiter*> queue_;  // in order of arrival
  // Callers inside Enter; counted before they look at answer_bytes_, so
  // that AnswerBytes, which does not take mu_ when nobody waits, never
  // misses one that waits.
  std::atomic<size_t> entering_{0};
  std::atomic<uint64_t> answer_bytes_{0};
};

// What a refused heavy request is answered: HTTP 503, "Retry-After" in
// seconds, and the envelope {errorNo 503, kBusyMessage}. The handler
// returns what this gives (nothing: it has answered).
inline constexpr std::string_view kBusyMessage = "服务繁忙，请稍后重试";
inline constexpr int kBusyRetryAfterSeconds = 5;
// The refusal as the API description tells it.
inline constexpr const char* kBusyRefusal =
    "too many report downloads and PDF conversions are under way and waiting, or their answers "
    "wait for their readers (HTTP 503 with Retry-After, errorNo 503)";
Reply RefuseBusy(Context& c);

}  // namespace tolva::api
