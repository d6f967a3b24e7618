#include "bills/claim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>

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

// A bill some request of this process is writing: kept while one holds or
// waits for its turn, forgotten with the last.
struct BillTurn::Bill {
  std::mutex turn;
  int holders = 0;  // under the registry's lock
  // Under `turn`: the writes noted so far, and for each member the last
  // write that set it.
  uint64_t writes = 0;
  std::unordered_map<std::string, uint64_t> last_write;
};

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<BillTurn::Bill>> bills;
};

Registry& Bills() {
  static Registry registry;
  return registry;
}

}  // namespace

BillTurn::BillTurn(std::string_view collectName, const ObjectId& bill)
    : key_(std::string(collectName) + "/" + bill.Hex()) {
  {
    Registry& r = Bills();
    std::lock_guard lk(r.mu);
    std::unique_ptr<Bill>& known = r.bills[key_];
    if (!known) known = std::make_unique<Bill>();
    ++known->holders;
    bill_ = known.get();
  }
  Take();
}

BillTurn::~BillTurn() {
  Leave();
  Registry& r = Bills();
  std::lock_guard lk(r.mu);
  if (--bill_->holders == 0) r.bills.erase(key_);
}

void BillTurn::Leave() {
  if (!held_) return;
  held_ = false;
  bill_->turn.unlock();
}

void BillTurn::Take() {
  if (held_) return;
  bill_->turn.lock();
  held_ = true;
}

void BillTurn::Wrote(std::string_view member) {
  if (write_ == 0) write_ = ++bill_->writes;
  bill_->last_write[std::string(member)] = write_;
}

bool BillTurn::StillMine(std::string_view member) const {
  auto it = bill_->last_write.find(std::string(member));
  return write_ != 0 && it != bill_->last_write.end() && it->second == write_;
}

}  // namespace tolva::bills
