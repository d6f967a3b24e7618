#include "bills/serial.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"
#include "bills/claim.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/repo/repo.h"

namespace tolva::bills {

namespace {

// How many numbers a request may lose to other processes before it gives
// up (the next request goes on from there).
constexpr int kMaxTries = 1000;

// The stored counter of a letter code is written at most this often while
// numbers are claimed; the first claim after a quiet spell is written at
// once.
constexpr auto kCounterPause = std::chrono::seconds(1);

// `d` with "index" `n` added, as the counter stores it: 32 bits while it
// fits.
repo::Doc WithIndex(repo::Doc d, int64_t n) {
  if (n <= std::numeric_limits<int32_t>::max()) {
    d.Add("index", static_cast<int32_t>(n));
  } else {
    d.Add("index", n);
  }
  return d;
}

// The "index" of the newest counter of the letter code; 0 when there is
// none.
Result<int64_t> StoredCounter(const repo::RepoSession& s, const std::string& letter) {
  auto counter = repo::RepoSeachDoc<model::Increment>(
      s, {.Query = repo::Doc("type", letter), .Project = {"index"}, .Sort = repo::Doc("_id", -1)});
  if (!counter.ok()) return counter.error();
  return *counter ? int64_t{(*counter)->Index} : int64_t{0};
}

// The greatest number of the letter code claimed so far, by any process
// or deployment; 0 when none is.
Result<int64_t> GreatestClaim(const repo::RepoSession& s, const std::string& letter) {
  auto claim = repo::RepoSeachDoc<model::SerialClaim>(
      s,
      {.Query = repo::Doc("type", letter), .Project = {"index"}, .Sort = repo::Doc("index", -1)});
  if (!claim.ok()) return claim.error();
  return *claim ? (*claim)->Index : int64_t{0};
}

// Raises the newest counter of the letter code to `number` (never lowers
// it), creating the counter on first use.
Status AdvanceCounter(const repo::RepoSession& s, const std::string& letter, int64_t number) {
  for (int round = 0; round < 2; ++round) {
    auto raised = repo::RepoFindAndModify<model::Increment>(
        s, {.Query = repo::Doc("type", letter),
            .Sort = repo::Doc("_id", -1),
            .Update = repo::Doc("$max", WithIndex({}, number))});
    if (!raised.ok()) return raised.error();
    if (*raised) return {};
    // Two first uses make one counter: its id is the letter code's own.
    repo::Doc first = WithIndex(repo::Doc("_id", CounterIdFor(letter)), number);
    first.Add("type", letter);
    auto created = repo::RepoInsertUnique(s, model::Increment::kCollection.name, first);
    if (!created.ok()) return created.error();
    if (*created) return {};
  }
  return Error("the counter of " + letter + " was neither found nor created");
}

// What this process knows of the numbering of one letter code in one
// store. Numbers are taken here, one request after another; a number is
// a request's once its claim is stored.
struct Numbering {
  Numbering(std::weak_ptr<db::MongoDB> store, std::string letter)
      : store(std::move(store)), letter(std::move(letter)) {}

  const std::weak_ptr<db::MongoDB> store;
  const std::string letter;

  std::mutex mu;
  bool seeded = false;  // `taken` starts from the store
  int64_t taken = 0;    // the last number taken by a request of this process
  int64_t claimed = 0;  // the greatest number this process claimed
  int64_t written = 0;  // the greatest number this process wrote to the counter
};

// The numberings of this process, by store and letter code, and the one
// thread that writes their counters after the claims.
class Numberings {
 public:
  static Numberings& Instance() {
    static Numberings numberings;
    return numberings;
  }

  Numbering& Of(const repo::RepoSession& s, const std::string& letter) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(std::weak_ptr<db::MongoDB>(s.Client), letter);
    auto& entry = by_store_[key];
    if (!entry) entry = std::make_unique<Numbering>(s.Client, letter);
    return *entry;
  }

  // The counter of `n` is to be raised to what `n` claimed.
  void Claimed(Numbering& n) {
    std::lock_guard lock(mu_);
    if (std::find(dirty_.begin(), dirty_.end(), &n) == dirty_.end()) dirty_.push_back(&n);
    if (!writer_.joinable()) writer_ = std::thread([this] { WriteCounters(); });
    wake_.notify_one();
  }

  ~Numberings() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
  }

 private:
  Numberings() = default;

  // Writes the counters claims left behind, then pauses, while the process
  // runs. A failed write is left to the next claim of that letter code: the
  // claims, not the counter, keep each number to one bill.
  void WriteCounters() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      wake_.wait(lock, [&] { return stop_ || !dirty_.empty(); });
      if (stop_) break;
      std::vector<Numbering*> due = std::exchange(dirty_, {});
      lock.unlock();
      for (Numbering* n : due) WriteCounter(*n);
      lock.lock();
      wake_.wait_for(lock, kCounterPause, [&] { return stop_; });
    }
  }

  static void WriteCounter(Numbering& n) {
    int64_t target;
    {
      std::lock_guard lock(n.mu);
      if (n.claimed <= n.written) return;
      target = n.claimed;
    }
    std::shared_ptr<db::MongoDB> store = n.store.lock();
    if (!store) return;
    if (!AdvanceCounter(repo::RepoSession(store), n.letter, target).ok()) return;
    std::lock_guard lock(n.mu);
    n.written = std::max(n.written, target);
  }

  struct KeyLess {
    bool operator()(const std::pair<std::weak_ptr<db::MongoDB>, std::string>& a,
                    const std::pair<std::weak_ptr<db::MongoDB>, std::string>& b) const {
      if (a.first.owner_before(b.first)) return true;
      if (b.first.owner_before(a.first)) return false;
      return a.second < b.second;
    }
  };

  std::mutex mu_;
  // Keyed by the store handle's owner, which stays distinct from every
  // later handle's while the key lives.
  std::map<std::pair<std::weak_ptr<db::MongoDB>, std::string>, std::unique_ptr<Numbering>, KeyLess>
      by_store_;
  std::vector<Numbering*> dirty_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread writer_;
};

// The next number for a request of this process: the one after the last
// taken, which starts at the stored counter.
Result<int64_t> TakeNumber(const repo::RepoSession& s, Numbering& n) {
  std::lock_guard lock(n.mu);
  if (!n.seeded) {
    auto stored = StoredCounter(s, n.letter);
    if (!stored.ok()) return stored.error();
    n.taken = std::max(n.taken, *stored);
    n.written = std::max(n.written, *stored);
    n.seeded = true;
  }
  return ++n.taken;
}

// Another process or deployment claimed a number taken here, or the
// counter was behind the claims (a process stopped before writing it):
// numbering goes on after the greatest number the store holds.
Status Reseed(const repo::RepoSession& s, Numbering& n) {
  std::lock_guard lock(n.mu);
  auto counter = StoredCounter(s, n.letter);
  if (!counter.ok()) return counter.error();
  auto claimed = GreatestClaim(s, n.letter);
  if (!claimed.ok()) return claimed.error();
  n.taken = std::max({n.taken, *counter, *claimed});
  return {};
}

// Claims `number`: true when this request now owns it, false when it was
// claimed before.
Result<bool> Claim(const repo::RepoSession& s, const std::string& letter, int64_t number,
                   std::string* serial) {
  model::SerialClaim claim{
      .Id = SerialText(letter, number), .Type = letter, .Index = number, .CreateTime = Time::Now()};
  auto claimed =
      repo::RepoInsertUnique(s, model::SerialClaim::kCollection.name, codec::ToBson(claim));
  if (!claimed.ok()) return claimed.error();
  if (*claimed) *serial = std::move(claim.Id);
  return *claimed;
}

}  // namespace

std::string SerialText(std::string_view letterCode, int64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(number));
  std::string out(letterCode);
  out += '-';
  out += digits;
  return out;
}

ObjectId CounterIdFor(std::string_view letterCode) {
  std::string digest = HmacSha256("tolva serial counter", letterCode);
  ObjectId id;
  for (size_t i = 4; i < 12; ++i) id.bytes()[i] = static_cast<uint8_t>(digest[i]);
  return id;
}

Result<std::string> generateSerial(const repo::RepoSession& s, std::string_view typeName) {
  auto category = repo::RepoSeachDoc<model::Category>(s, {.Query = repo::Doc("name", typeName),
                                                          .Project = {"letterName"},
                                                          .Sort = repo::Doc("_id", -1)});
  if (!category.ok() || !*category) return Error(std::string(kNoCategory));
  const std::string& letter = (*category)->LetterName;
  // Stored without a "type", its counter would never be found again and
  // its numbers would start over at 1 on every bill.
  if (letter.empty()) return Error(std::string(kNoLetterCode));

  Numberings& numberings = Numberings::Instance();
  Numbering& numbering = numberings.Of(s, letter);
  for (int lost = 0; lost < kMaxTries;) {
    auto number = TakeNumber(s, numbering);
    if (!number.ok()) return number.error();
    std::string serial;
    auto claimed = Claim(s, letter, *number, &serial);
    if (!claimed.ok()) return claimed.error();  // the number is skipped
    if (*claimed) {
      {
        std::lock_guard lock(numbering.mu);
        numbering.claimed = std::max(numbering.claimed, *number);
      }
      numberings.Claimed(numbering);
      return serial;
    }
    if (Status reseeded = Reseed(s, numbering); !reseeded.ok()) return reseeded.error();
    // Requests of several processes that lost together come back one by one.
    if (++lost > 1) PauseAfterLostClaim(lost - 1);
  }
  return Error(std::string(kSerialBusy));
}

Result<std::string> searchBillTypeById(const repo::RepoSession& s, std::string_view collectName,
                                       const ObjectId& id) {
  auto bill = repo::RepoSeachDoc<model::BillHeader>(s, {.CollectName = std::string(collectName),
                                                        .Query = repo::Doc("_id", id),
                                                        .Project = {"type"},
                                                        .Sort = repo::Doc("_id", -1)});
  if (!bill.ok() || !*bill) return Error(std::string(kNoCategory));
  return std::move((*bill)->Type);
}

}  // namespace tolva::bills
