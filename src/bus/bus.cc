#include "bus/bus.h"

namespace tolva::bus {
namespace {

std::shared_ptr<comm::NatsBus>& center() {
  static std::shared_ptr<comm::NatsBus> bus;
  return bus;
}

}  // namespace

Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const conf::AppConf& app) {
  auto bus = comm::NewNatsBus2(app.Nats.Url, app.Nats.MaxReconnect, app.Nats.ReconnDelaySecond,
                               {}, {});
  if (bus) center() = *bus;
  return bus;
}

const std::shared_ptr<comm::NatsBus>& NatsCenter() { return center(); }

}  // namespace tolva::bus
