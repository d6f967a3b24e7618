#include "bills/events.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "codec/json_writer.h"
#include "comm/nats_publish.h"
#include "log/log.h"

namespace tolva::bills {

namespace {

using Clock = std::chrono::steady_clock;

std::string HexOrEmpty(const ObjectId& id) { return id.IsZero() ? std::string() : id.Hex(); }

}  // namespace

BillEvent EventOf(const ObjectId& entry, const BillChange& change) {
  const std::string_view kind = KindOf(change.Collection);
  const std::string_view action = ActionWord(change.Action);
  std::string json;
  codec::JsonWriter w(json);
  w.BeginObject();
  w.Key("id");
  w.String(entry.Hex());
  w.Key("billId");
  w.String(change.Bill.Hex());
  w.Key("kind");
  w.String(kind);
  w.Key("serialNumber");
  w.String(change.Identity.SerialNumber);
  w.Key("planId");
  w.String(HexOrEmpty(change.Identity.PlanId));
  w.Key("packId");
  w.String(HexOrEmpty(change.Identity.PackId));
  w.Key("supplierId");
  w.String(HexOrEmpty(change.Identity.SupplierId));
  w.Key("action");
  w.String(action);
  w.Key("time");
  w.String(change.At.Rfc3339Utc());
  w.Key("callerId");
  w.String(change.Caller.UserId);
  w.EndObject();
  return {.Subject = "tolva.bill." + std::string(kind) + "." + std::string(action),
          .MsgId = entry.Hex(),
          .Json = std::move(json)};
}

BillEvents::BillEvents(std::shared_ptr<comm::NatsBus> bus, Options options)
    : options_(options),
      publisher_(std::make_unique<comm::StreamPublisher>(std::move(bus), options.PublishWait)) {
  thread_ = std::thread([this] { Run(); });
}

BillEvents::~BillEvents() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    stop_by_ = Clock::now() + options_.DrainOnStop;
  }
  cv_.notify_all();
  thread_.join();
  if (!queue_.empty()) {
    log::Error("bill events: " + std::to_string(queue_.size()) +
               " events not published when the service stopped");
  }
}

void BillEvents::Push(BillEvent event) { Queue(std::move(event), false); }

uint64_t BillEvents::Hold(BillEvent event) { return Queue(std::move(event), true); }

void BillEvents::Release(uint64_t place) {
  {
    std::lock_guard lk(mu_);
    // The held ones are the newest: look from the back.
    for (auto it = queue_.rbegin(); it != queue_.rend() && it->seq >= place; ++it) {
      if (it->seq == place) {
        it->held = false;
        break;
      }
    }
  }
  cv_.notify_one();
}

uint64_t BillEvents::Queue(BillEvent event, bool held) {
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    if (options_.Capacity > 0 && queue_.size() >= options_.Capacity) {
      // The oldest the publisher is not sending right now.
      auto oldest = queue_.begin();
      if (oldest->seq == in_flight_ && queue_.size() > 1) ++oldest;
      queue_.erase(oldest);
      dropped_.Add();
    }
    seq = next_seq_++;
    queue_.push_back({seq, std::move(event), held});
  }
  cv_.notify_one();
  return seq;
}

size_t BillEvents::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void BillEvents::Run() {
  bool stream_ready = false;
  auto pause = options_.RetryFirst;
  std::unique_lock lk(mu_);
  // The stream is made at start, before any event needs it; events that
  // come meanwhile wait in the queue.
  while (!stream_ready && !stopping_) {
    lk.unlock();
    stream_ready =
        publisher_->Connected() ? EnsureStream(*publisher_) : NotSent("the bus is not connected");
    lk.lock();
    if (stream_ready) break;
    cv_.wait_for(lk, pause, [this] { return stopping_; });
    pause = std::min(pause * 2, options_.RetryMost);
  }
  pause = options_.RetryFirst;
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || FrontReady(); });
    if (queue_.empty()) return;
    if (stopping_ && Clock::now() >= stop_by_) return;
    if (!FrontReady()) {
      // Stopping, with the front's history entry still being written.
      cv_.wait_until(lk, stop_by_, [this] { return FrontReady(); });
      continue;
    }
    // A publication while the client reconnects would wait in its buffer
    // and go out again with the next try: wait for the connection instead.
    if (publisher_->Connected()) {
      const Queued front = queue_.front();
      in_flight_ = front.seq;
      lk.unlock();
      const bool sent = Send(*publisher_, front.event, stream_ready);
      lk.lock();
      in_flight_ = UINT64_MAX;
      if (sent) {
        // Unless a full queue dropped it while it was on its way.
        if (!queue_.empty() && queue_.front().seq == front.seq) queue_.pop_front();
        pause = options_.RetryFirst;
        continue;
      }
    } else {
      NotSent("the bus is not connected");
    }
    auto until = Clock::now() + pause;
    if (stopping_) until = std::min(until, stop_by_);
    cv_.wait_until(lk, until, [this] { return stopping_ && Clock::now() >= stop_by_; });
    pause = std::min(pause * 2, options_.RetryMost);
  }
}

bool BillEvents::NotSent(const std::string& why) {
  if (!failing_) log::Error("bill events: not published, kept in the queue: " + why);
  failing_ = true;
  return false;
}

bool BillEvents::Send(comm::StreamPublisher& publisher, const BillEvent& event,
                      bool& stream_ready) {
  auto fail = [this](const std::string& why) { return NotSent(why); };
  if (!stream_ready) {
    if (!EnsureStream(publisher)) return false;
    stream_ready = true;
  }
  auto ack = publisher.Publish(event.Subject, event.Json, event.MsgId);
  if (!ack) {
    failures_.Add();
    // The stream may be gone (a server that lost its data): look again.
    stream_ready = false;
    return fail(ack.error().message());
  }
  if (failing_) log::Info("bill events: publishing again");
  failing_ = false;
  published_.Add();
  return true;
}

bool BillEvents::EnsureStream(comm::StreamPublisher& publisher) {
  Result<int> replicas =
      publisher.EnsureStream(kEventStream, kEventSubjects, options_.DuplicateWindow);
  if (!replicas) {
    failures_.Add();
    return NotSent("stream " + std::string(kEventStream) + ": " + replicas.error().message());
  }
  NoteReplicas(*replicas);
  return true;
}

void BillEvents::NoteReplicas(int found) {
  const int asked = publisher_->replicas();
  std::string shortfall;
  if (found < asked) {
    shortfall = "stream " + std::string(kEventStream) + " has " + std::to_string(found) +
                (found == 1 ? " replica" : " replicas") + ", Nats.StreamReplicas asks for " +
                std::to_string(asked) + "; it is left as it is (nats stream edit " +
                std::string(kEventStream) + " --replicas " + std::to_string(asked) + ")";
  }
  std::lock_guard lk(stream_mu_);
  if (shortfall == stream_shortfall_) return;
  stream_shortfall_ = std::move(shortfall);
  if (!stream_shortfall_.empty()) {
    std::fprintf(stderr, "tolva: warning: bill events: %s\n", stream_shortfall_.c_str());
    log::Warn("bill events: " + stream_shortfall_);
  }
}

std::string BillEvents::StreamCheck() const {
  std::lock_guard lk(stream_mu_);
  return stream_shortfall_;
}

void BillEvents::WriteMetrics(metrics::Exposition& out) const {
  out.Family("tolva_bill_events_published_total", "counter",
             "Bill events the stream acknowledged (duplicates it dropped included).");
  out.Sample("tolva_bill_events_published_total", {}, published());
  out.Family("tolva_bill_events_publish_failures_total", "counter",
             "Tries to publish a bill event that failed (the event stays queued).");
  out.Sample("tolva_bill_events_publish_failures_total", {}, failures());
  out.Family("tolva_bill_events_dropped_total", "counter",
             "Bill events dropped, oldest first, because the queue was full.");
  out.Sample("tolva_bill_events_dropped_total", {}, dropped());
  out.Family("tolva_bill_events_queued", "gauge", "Bill events waiting to be published.");
  out.Sample("tolva_bill_events_queued", {}, static_cast<uint64_t>(queued()));
}

}  // namespace tolva::bills
