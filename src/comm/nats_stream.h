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
// A watcher whose pulls have failed (other than by finding nothing) for
// this long ends with the failure, so that it is started afresh: its
// consumer may be gone.
inline constexpr std::chrono::seconds kStreamFetchFailing{5};
// The pause before a watcher that stopped or failed to start is tried
// again: the first, doubled after each failure up to the most; each pause
// is drawn at random between half its value and its value, so instances
// that lost a node together do not all come back at once.
inline constexpr std::chrono::milliseconds kWatcherRetryFirst{500};
// How long each JetStream call of a watcher's start waits for its answer.
inline constexpr std::chrono::milliseconds kWatcherStartWait{2000};
inline constexpr std::chrono::milliseconds kWatcherRetryMost{30000};

// The decode target of messages whose data may be any JSON value.
using JsonValueEntity = JsonEntity<rapidjson::Document>;
inline NatsEntityMaker MakeJsonValueEntity() { return MakeJsonEntity<rapidjson::Document>(); }

}  // namespace tolva::comm
