// The process-wide bus: built once at start-up from the configuration and
// kept in NatsCenter for the rest of the process.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "comm/nats.h"
#include "conf/conf.h"

namespace tolva::bus {

// Connects the bus from Nats.Url (one server or a comma-separated list),
// Nats.MaxReconnect and Nats.ReconnDelaySecond, with no stream watchers and
// no replyers, gives it Nats.StreamReplicas for the streams it creates, and
// stores it in NatsCenter.
Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const conf::AppConf& app);

// Starts the bus's run loop (comm::NatsBus::Run) in a background thread
// that keeps the bus for the rest of the process, and returns once the loop
// has taken SIGINT and SIGTERM. On one of them `drain` runs (when given; the
// process ends once it returns, otherwise one second later), and before the
// process ends the log is written out.
void RunInBackground(std::shared_ptr<comm::NatsBus> bus, std::function<void()> drain = nullptr);

// The bus built at start-up; empty before NewNatsBus succeeds.
const std::shared_ptr<comm::NatsBus>& NatsCenter();

}  // namespace tolva::bus
