#include "support/service_process.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "support/http_service.h"

namespace tolva::testing {

ServiceProcess::ServiceProcess(const Peers& peers, const std::string& dsn,
                               const std::string& binary, const std::string& more_conf)
    : port_(FreePort()) {
  std::string conf = dir_.WriteFile(
      "app.yaml", "Name: tolva\nPort: " + std::to_string(port_) +
                      "\nListenHost: 127.0.0.1\n"
                      "Jwt:\n  Realm: " +
                      kTestRealm + "\n  Key: " + kTestJwtKey +
                      "\n  TimeoutHour: 1\n"
                      "Log:\n  FileName: " +
                      dir_.Join("tolva.log") +
                      "\n  Level: 0\n  ServiceName: tolva-race\n"
                      "Nats:\n  Url: " +
                      peers.NatsUrl() +
                      "\n  MaxReconnect: 3\n  ReconnDelaySecond: 1\nSessionKey: session-key9\n" +
                      more_conf);
  process_ = std::make_unique<Process>(std::vector<std::string>{binary, "-conf", conf},
                                       Env{{"MONGO", dsn}}, dir_.Join("out"), dir_.Join("err"),
                                       dir_.path());
  if (!WaitForPort(port_, std::chrono::seconds(30))) {
    throw std::runtime_error(binary + " did not serve:\n" + process_->Stdout() +
                             process_->Stderr());
  }
}

std::string ManagerId(int i) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "66d0000000000000000%05u", static_cast<unsigned>(i) % 100000u);
  return hex;
}

const RaceMember kRaceMember[kRaceMembers] = {
    {"supplier", [](int r) { return "\"供" + std::to_string(r) + "\""; }},
    {"sendTo", [](int r) { return "\"库" + std::to_string(r) + "\""; }},
    {"productName", [](int r) { return "\"品" + std::to_string(r) + "\""; }},
    {"remark", [](int r) { return "\"注" + std::to_string(r) + "\""; }},
    {"userName", [](int r) { return "\"人" + std::to_string(r) + "\""; }},
    {"confirmCount", [](int r) { return std::to_string(r + 1); }},
    {"realAmount", [](int r) { return std::to_string(r + 1) + ".5"; }},
    {"budgetAmount", [](int r) { return std::to_string(r + 2) + ".25"; }},
    {"supplierId", [](int r) { return "\"" + ManagerId(900 + r) + "\""; }},
    {"userId", [](int r) { return "\"" + ManagerId(800 + r) + "\""; }},
};

}  // namespace tolva::testing
