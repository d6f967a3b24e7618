// What the bills' claims by insert share (sign-off places, bills/sign_off.h;
// serial numbers, bills/serial.h): taking turns inside this process, and
// the pause after a lost claim; and the turn of each bill that its writes
// take inside this process.
//
// Neither holds any signer state: that is in the store, and the claims
// alone keep it right across processes. The turns only keep the requests
// of one process from racing each other for the same claim, which on a
// store whose updates of one document may interleave (FerretDB) would
// otherwise lose to each other over and over.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/object_id.h"

namespace tolva::bills {

// The lock the requests of this process take in turn while they claim for
// `key` (a bill). Keys share a fixed set of locks, so two
// keys may now and then wait for each other; nothing else is held.
std::mutex& ClaimTurn(std::string_view key);

// Waits a random time, up to a bound that doubles with each lost try (1 ms
// after the first, at most 64 ms), before a request tries again after
// another process took what it claimed: requests that lost together then
// come back one by one.
void PauseAfterLostClaim(int lostTries);

// The turn of one bill in this process. Each write of the bill (update,
// completion, sign-off, delete) is made inside it together with what
// describes it: the values it replaces, its history entry's time and id
// and its event's place in the publisher's queue (bills/bill_change.h). So
// the entries of a bill, oldest first, and its events come in the order
// the store took its writes, and each entry's "before" is what the
// previous write left. Every bill has a turn of its own: two bills never
// wait for each other.
//
// Taken before any store call of the write, so never while a document's
// turn of the repository (db/repo/repo.h) is held; the claim turns above
// are taken inside it, never the other way round.
//
// A holder may leave the turn and take it again (an update waiting to
// take a last look at the bill, bills/sign_off.h). What it notes with
// Wrote() tells it then which members are still its own: a member that a
// later write of this process has written is that write's to keep.
class BillTurn {
 public:
  // Waits for and takes the turn of the bill of that id in `collectName`.
  BillTurn(std::string_view collectName, const ObjectId& bill);
  ~BillTurn();
  BillTurn(const BillTurn&) = delete;
  BillTurn& operator=(const BillTurn&) = delete;

  void Leave();
  void Take();

  // Notes, inside the turn, that this holder's write set `member`.
  void Wrote(std::string_view member);
  // Inside the turn: whether no write of this process has set `member`
  // since this holder's.
  bool StillMine(std::string_view member) const;

  struct Bill;  // what this process knows of a bill being written (claim.cc)

 private:
  std::string key_;
  Bill* bill_;
  uint64_t write_ = 0;  // this holder's write, once noted
  bool held_ = false;
};

}  // namespace tolva::bills
