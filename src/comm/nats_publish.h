// Publishing to JetStream with a message id: a stream of events (any
// number of subjects, messages kept by the stream's limits for every
// consumer) and one publication at a time, each acknowledged by the
// stream. The message id goes in the "Nats-Msg-Id" header; the stream
// drops a message whose id it has stored within its duplicate window, so
// a publication sent again (its acknowledgement was lost, the connection
// went before it came) is stored once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "comm/nats.h"

namespace tolva::comm {

// What the stream answered to one publication.
struct PublishAck {
  std::string Stream;
  uint64_t Sequence = 0;
  bool Duplicate = false;  // the stream held that message id already and stored nothing
};

// A publisher on one bus connection; safe to use from one thread at a time.
class StreamPublisher {
 public:
  // `wait` bounds each call's wait for the server's answer.
  StreamPublisher(std::shared_ptr<NatsBus> bus, std::chrono::milliseconds wait);

  // True while the client holds a connection to a server.
  bool Connected() const;

  // Makes sure the stream `name` exists; a new one takes `subjects` (one
  // subject or a wildcard), keeps messages by the server's default limits
  // (file storage), drops duplicates within `duplicateWindow` and has the
  // bus's replica count (NatsBus::streamReplicas). A stream of that name
  // that exists already is left as it is. Answers the stream's replica
  // count.
  Result<int> EnsureStream(std::string_view name, std::string_view subjects,
                           std::chrono::seconds duplicateWindow);
  // The replica count of the streams this publisher makes.
  int replicas() const;

  // Publishes `data` on `subject` with the message id `msgId` and waits
  // for the stream's acknowledgement. Fails when no stream takes the
  // subject, the connection is down, or no answer came in time; the same
  // message may then be published again.
  Result<PublishAck> Publish(std::string_view subject, std::string_view data,
                             std::string_view msgId);

 private:
  Result<jsCtx*> Context();

  std::shared_ptr<NatsBus> bus_;
  std::chrono::milliseconds wait_;
  JetStreamContext js_{nullptr, jsCtx_Destroy};
};

}  // namespace tolva::comm
