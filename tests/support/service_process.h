// The service executable as a deployment runs it, for tests and benchmarks
// that want several service processes on one database: its own working
// folder and configuration (the test token settings, a free loopback
// port, the suite's bus), the store named by a DSN in MONGO.
#pragma once

#include <memory>
#include <string>

#include "support/peers.h"
#include "support/process.h"

namespace tolva::testing {

class ServiceProcess {
 public:
  // Starts `binary` (the service this build made by default) and waits
  // until it serves; throws when it does not.
  ServiceProcess(const Peers& peers, const std::string& dsn,
                 const std::string& binary = TolvaBinary());
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace tolva::testing
