#include "bus/bus.h"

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
  if (bus) center() = *bus;
  return bus;
}

void RunInBackground(std::shared_ptr<comm::NatsBus> bus) {
  bus->SetExitHook([] { log::Flush(); });
  std::thread([bus] { bus->Run(); }).detach();
  bus->WaitUntilRunning();
}

const std::shared_ptr<comm::NatsBus>& NatsCenter() { return center(); }

}  // namespace tolva::bus
