// What the bills' claims by insert share (sign-off places, bills/sign_off.h;
// serial numbers, bills/serial.h): taking turns inside this process, and
// the pause after a lost claim.
//
// Neither holds any signer state: that is in the store, and the claims
// alone keep it right across processes. The turns only keep the requests
// of one process from racing each other for the same claim, which on a
// store whose updates of one document may interleave (FerretDB) would
// otherwise lose to each other over and over.
#pragma once

#include <mutex>
#include <string_view>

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

}  // namespace tolva::bills
