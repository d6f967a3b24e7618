// The process-wide bus: built once at start-up from the configuration and
// kept in NatsCenter for the rest of the process.
#pragma once

#include <memory>

#include "base/result.h"
#include "comm/nats.h"
#include "conf/conf.h"

namespace tolva::bus {

// Connects the bus from Nats.Url, Nats.MaxReconnect and
// Nats.ReconnDelaySecond, with no stream watchers and no replyers, and
// stores it in NatsCenter.
Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const conf::AppConf& app);

// Starts the bus's run loop (comm::NatsBus::Run) in a background thread
// that keeps the bus for the rest of the process, and returns once the loop
// has taken SIGINT and SIGTERM. Before the process ends on one of them the
// log is written out.
void RunInBackground(std::shared_ptr<comm::NatsBus> bus);

// The bus built at start-up; empty before NewNatsBus succeeds.
const std::shared_ptr<comm::NatsBus>& NatsCenter();

}  // namespace tolva::bus
