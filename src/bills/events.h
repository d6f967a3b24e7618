// Bill events on the bus: each change of a bill is published as one JSON
// message to the JetStream stream "tolva-bills" on the subject
// "tolva.bill.<kind>.<action>" ("tolva.bill.purchase.review"):
//   {"id", "billId", "kind", "serialNumber", "planId", "packId",
//    "supplierId", "action", "time", "callerId"}
// "id" is the change's history entry id and the message's "Nats-Msg-Id",
// so an event published twice (its acknowledgement was lost) is stored
// once; ids are 24 hex digits ("" when unknown), "time" RFC 3339 in UTC.
//
// A request only puts its event in a bounded queue in memory (a lock and
// a push): publishing never fails the request, nor makes it wait on the
// bus. One publisher thread sends the queue in order, waiting for each
// acknowledgement, so the events of a bill go out in the order this
// process recorded its changes. An event may take its place before its
// history entry is written (Hold), and goes out once it is (Release).
// While the bus is down the queue holds them and the publisher tries again
// every few seconds; a full queue drops its oldest event and counts it.
//
// The publisher makes the stream as soon as it starts (so that consumers
// can be added before any bill changes), with Nats.StreamReplicas copies.
// A stream that exists already is left as it is; one with fewer copies
// than configured is named in a warning and by StreamCheck.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/metrics.h"
#include "base/object_id.h"
#include "bills/bill_change.h"

namespace tolva::comm {
class NatsBus;
class StreamPublisher;
}  // namespace tolva::comm

namespace tolva::bills {

inline constexpr std::string_view kEventStream = "tolva-bills";
inline constexpr std::string_view kEventSubjects = "tolva.bill.>";

// One event as it goes on the bus.
struct BillEvent {
  std::string Subject;
  std::string MsgId;
  std::string Json;
};
BillEvent EventOf(const ObjectId& entry, const BillChange& change);

class BillEvents {
 public:
  struct Options {
    size_t Capacity = 10000;  // events held while the bus is down
    // Each publication's wait for the stream's acknowledgement.
    std::chrono::milliseconds PublishWait{2000};
    // The pauses between tries while publishing fails: from the first,
    // doubling, up to the last.
    std::chrono::milliseconds RetryFirst{100};
    std::chrono::milliseconds RetryMost{2000};
    // How long the publisher goes on sending what is queued once the
    // service stops.
    std::chrono::milliseconds DrainOnStop{3000};
    // Duplicates the stream drops, when the publisher makes it.
    std::chrono::seconds DuplicateWindow{std::chrono::minutes(10)};
  };

  // Starts the publisher thread on `bus`.
  BillEvents(std::shared_ptr<comm::NatsBus> bus, Options options);
  // Sends what it can of the queue for up to DrainOnStop, then stops.
  ~BillEvents();
  BillEvents(const BillEvents&) = delete;
  BillEvents& operator=(const BillEvents&) = delete;

  // Queues an event; never waits on the bus.
  void Push(BillEvent event);
  // Queues an event that is not to go out yet (its history entry is still
  // being written): it, and every event queued after it, waits until
  // Release() of the place this answers. A full queue may drop it
  // meanwhile, as any other.
  uint64_t Hold(BillEvent event);
  void Release(uint64_t place);

  uint64_t published() const { return published_.value(); }
  uint64_t dropped() const { return dropped_.value(); }
  uint64_t failures() const { return failures_.value(); }
  size_t queued() const;
  void WriteMetrics(metrics::Exposition& out) const;
  // What is wrong with the stream as found ("" when nothing is, or it has
  // not been looked at yet): it has fewer copies than Nats.StreamReplicas.
  std::string StreamCheck() const;

 private:
  struct Queued {
    uint64_t seq;
    BillEvent event;
    bool held = false;
  };
  uint64_t Queue(BillEvent event, bool held);
  // Under mu_: whether the front of the queue may go out.
  bool FrontReady() const { return !queue_.empty() && !queue_.front().held; }
  void Run();
  // Sends one event; false when it did not go out.
  bool Send(comm::StreamPublisher& publisher, const BillEvent& event, bool& stream_ready);
  // Notes that publishing fails (logged once until it works again); false.
  bool NotSent(const std::string& why);
  // Makes sure the stream exists; false (noted as NotSent) when it cannot.
  bool EnsureStream(comm::StreamPublisher& publisher);
  // Notes the replica count the stream was found with; warns once of a
  // shortfall.
  void NoteReplicas(int found);

  Options options_;
  std::unique_ptr<comm::StreamPublisher> publisher_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  uint64_t next_seq_ = 0;
  uint64_t in_flight_ = UINT64_MAX;  // seq of the event being sent
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_by_{};
  bool failing_ = false;  // the publisher thread's: the last try failed (logged once)
  mutable std::mutex stream_mu_;
  std::string stream_shortfall_;  // under stream_mu_: StreamCheck's answer
  metrics::Counter published_;
  metrics::Counter dropped_;
  metrics::Counter failures_;
  std::thread thread_;
};

}  // namespace tolva::bills
