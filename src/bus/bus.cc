#include "bus/bus.h"

#include <algorithm>
#include <climits>
#include <thread>

#include "log/log.h"

namespace tolva::bus {
namespace {

std::shared_ptr<comm::NatsBus>& center() {
  static std::shared_ptr<comm::NatsBus> bus;
  return bus;
}

}  // namespace

Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const conf::AppConf& app) {
  auto bus =
      comm::NewNatsBus2(app.Nats.Url, app.Nats.MaxReconnect, app.Nats.ReconnDelaySecond, {}, {});
  if (!bus) return bus;
  // Below 1 counts as 1; past what the servers allow, they refuse the stream and say so.
  (*bus)->SetStreamReplicas(
      static_cast<int>(std::clamp<int64_t>(app.Nats.StreamReplicas, 0, INT_MAX)));
  center() = *bus;
  return bus;
}

void RunInBackground(std::shared_ptr<comm::NatsBus> bus, std::function<void()> drain) {
  bus->SetExitHook([] { log::Flush(); });
  if (drain) bus->SetDrainHook(std::move(drain));
  std::thread([bus] { bus->Run(); }).detach();
  bus->WaitUntilRunning();
}

const std::shared_ptr<comm::NatsBus>& NatsCenter() { return center(); }

}  // namespace tolva::bus
