// The gate of the heavy work on its own: places taken and given back,
// turns in order of arrival, a full queue and a wait past its bound
// refused at once and at the bound.
#include "api/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolva::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until `gate` has `n` waiting (a thread that asked is in the queue).
bool WaitForWaiting(const AdmissionGate& gate, size_t n) {
  auto until = Clock::now() + 5s;
  while (gate.Waiting() != n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  return gate.Waiting() == n;
}

TEST(AdmissionGateTest, PlacesAreTakenAndGivenBack) {
  AdmissionGate gate({.limit = 2, .max_waiting = 0, .max_wait = 1s});
  {
    std::optional<AdmissionGate::Pass> a = gate.Enter(), b = gate.Enter();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gate.Running(), 2u);
    // No place and no room to wait: refused at once.
    auto started = Clock::now();
    EXPECT_FALSE(gate.Enter());
    EXPECT_LT(Clock::now() - started, 100ms);
  }
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_TRUE(gate.Enter());
}

TEST(AdmissionGateTest, TurnsInOrderOfArrival) {
  AdmissionGate gate({.limit = 1, .max_waiting = 3, .max_wait = 5s});
  std::optional<AdmissionGate::Pass> first = gate.Enter();
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      std::optional<AdmissionGate::Pass> pass = gate.Enter();
      ASSERT_TRUE(pass);
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    }));
    ASSERT_TRUE(WaitForWaiting(gate, static_cast<size_t>(i) + 1));
  }
  // A latecomer finds the queue full.
  EXPECT_FALSE(gate.Enter());
  first.reset();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(AdmissionGateTest, WaitPastItsBoundIsRefusedAndLeavesTheQueue) {
  AdmissionGate gate({.limit = 1, .max_waiting = 2, .max_wait = 200ms});
  std::optional<AdmissionGate::Pass> held = gate.Enter();
  ASSERT_TRUE(held);
  auto started = Clock::now();
  EXPECT_FALSE(gate.Enter());
  auto waited = Clock::now() - started;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(gate.Waiting(), 0u);
  // The place given back later goes to nobody who gave up.
  held.reset();
  EXPECT_EQ(gate.Running(), 0u);
}

TEST(AdmissionGateTest, NoLimitStillAdmitsOne) {
  AdmissionGate gate({.limit = 0, .max_waiting = 0, .max_wait = 0ms});
  std::optional<AdmissionGate::Pass> one = gate.Enter();
  EXPECT_TRUE(one);
  EXPECT_FALSE(gate.Enter());
}

}  // namespace
}  // namespace tolva::api
