#include "api/admission.h"

#include <malloc.h>

#include <algorithm>
#include <string>

#include "api/context.h"

// jemalloc's control interface, present when the service runs on it
// (CMakeLists.txt, TOLVA_MALLOC); absent, the C library's malloc is ours.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace tolva::api {

namespace {

// Heavy work frees hundreds of MiB at once as it ends. What the allocator
// keeps of that for later (this thread's cache, the arenas' freed pages)
// goes back to the system now rather than whenever the allocator gets to
// it: on jemalloc the thread's cache is flushed and every arena purged, on
// glibc's malloc every arena trimmed.
void GiveBackFreedMemory() {
  if (mallctl != nullptr) {
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
    return;
  }
  ::malloc_trim(0);
}

}  // namespace

namespace {

AdmissionGate::Options AtLeastOnePass(AdmissionGate::Options o) {
  o.limit = std::max<size_t>(o.limit, 1);
  return o;
}

}  // namespace

AdmissionGate::AdmissionGate(Options options) : options_(AtLeastOnePass(options)) {}

std::optional<AdmissionGate::Pass> AdmissionGate::Enter() {
  std::unique_lock<std::mutex> lock(mu_);
  entering_.fetch_add(1);
  struct Left {
    std::atomic<size_t>& n;
    ~Left() { n.fetch_sub(1); }
  } left{entering_};
  if (queue_.empty() && Admissible()) {
    ++running_;
    return Pass(this);
  }
  if (queue_.size() >= options_.max_waiting) return std::nullopt;
  Waiter me;
  queue_.push_back(&me);
  // A freed place (or answer bytes) goes straight to the first in the
  // queue, so nobody who arrives later can take it in between.
  if (!me.cv.wait_for(lock, options_.max_wait, [&me] { return me.admitted; })) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
    return std::nullopt;
  }
  return Pass(this);
}

bool AdmissionGate::Admissible() const {
  return running_ < options_.limit &&
         (options_.max_answer_bytes == 0 || answer_bytes_.load() < options_.max_answer_bytes);
}

void AdmissionGate::AdmitWaiters() {
  while (!queue_.empty() && Admissible()) {
    Waiter* next = queue_.front();
    queue_.pop_front();
    ++running_;
    next->admitted = true;
    next->cv.notify_one();
  }
}

void AdmissionGate::Leave() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    AdmitWaiters();
  }
  GiveBackFreedMemory();
}

void AdmissionGate::AnswerBytes(int64_t delta) {
  answer_bytes_.fetch_add(static_cast<uint64_t>(delta));
  if (delta < 0 && entering_.load() > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    AdmitWaiters();
  }
}

size_t AdmissionGate::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

size_t AdmissionGate::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

Reply RefuseBusy(Context& c) {
  c.AddHeader("Retry-After", std::to_string(kBusyRetryAfterSeconds));
  HTTPResult refusal = NewFailResultWithCode(std::string(kBusyMessage), 503);
  c.SetEnvelopeErrorNo(refusal.ErrorNo);
  c.JSON(503, refusal.ToJson());
  return Reply();
}

}  // namespace tolva::api
