#include "support/service_process.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/http_service.h"

namespace tolva::testing {

ServiceProcess::ServiceProcess(const Peers& peers, const std::string& dsn,
                               const std::string& binary)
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
                      "\n  MaxReconnect: 3\n  ReconnDelaySecond: 1\nSessionKey: session-key9\n");
  process_ = std::make_unique<Process>(std::vector<std::string>{binary, "-conf", conf},
                                       Env{{"MONGO", dsn}}, dir_.Join("out"), dir_.Join("err"),
                                       dir_.path());
  if (!WaitForPort(port_, std::chrono::seconds(30))) {
    throw std::runtime_error(binary + " did not serve:\n" + process_->Stdout() +
                             process_->Stderr());
  }
}

}  // namespace tolva::testing
