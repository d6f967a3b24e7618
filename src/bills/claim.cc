#include "bills/claim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace tolva::bills {

std::mutex& ClaimTurn(std::string_view key) {
  static std::array<std::mutex, 64> turns;
  return turns[std::hash<std::string_view>{}(key) % turns.size()];
}

void PauseAfterLostClaim(int lostTries) {
  // Only the spread of the pauses matters, so each thread draws from its
  // own source, unguarded.
  thread_local std::minstd_rand source{std::random_device{}()};
  const int bound_us = 1000 << std::clamp(lostTries - 1, 0, 6);
  std::uniform_int_distribution<int> pause(0, bound_us);
  std::this_thread::sleep_for(std::chrono::microseconds(pause(source)));
}

}  // namespace tolva::bills
