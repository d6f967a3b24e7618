// Stream watchers: the run loop of NatsBus (Run, WatchStream, CreateStream
// are declared with the bus in comm/nats.h and live in nats_stream.cc) and
// the decode target for messages whose data may be any JSON.
//
// A watcher pulls one message at a time from its stream through a durable
// pull consumer, prints the message's JetStream metadata and hands it to its
// callback. It never acknowledges by itself: a callback acknowledges what it
// has handled (natsMsg_Ack), and a message left unacknowledged is delivered
// again after the consumer's acknowledgement wait. Data that is not JSON is
// terminated (never delivered again).
#pragma once

#include <rapidjson/document.h>

#include <chrono>

#include "comm/nats.h"

namespace tolva::comm {

// How long one pull waits for a message before the watcher looks at its
// signals again.
inline constexpr std::chrono::milliseconds kStreamFetchWait{1000};

// The decode target of messages whose data may be any JSON value.
using JsonValueEntity = JsonEntity<rapidjson::Document>;
inline NatsEntityMaker MakeJsonValueEntity() { return MakeJsonEntity<rapidjson::Document>(); }

}  // namespace tolva::comm
