// The service executable as a deployment runs it, for tests and benchmarks
// that want several service processes on one database: its own working
// folder and configuration (the test token settings, a free loopback
// port, the suite's bus), the store named by a DSN in MONGO.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/peers.h"
#include "support/process.h"

namespace tolva::testing {

class ServiceProcess {
 public:
  // Starts `binary` (the service this build made by default) and waits
  // until it serves; throws when it does not. `extra_conf` is appended to
  // its app.yaml (more top-level keys).
  ServiceProcess(const Peers& peers, const std::string& dsn,
                 const std::string& binary = TolvaBinary(), const std::string& extra_conf = "");
  int port() const { return port_; }
  // What the service has written to its log so far.
  std::string LogText() const { return ReadFile(dir_.Join("tolva.log")); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// The race of sign-offs and updates on one bill, as the race test and the
// race benchmark run it: the id of dev-style manager i, and the member
// update i writes in a round with its value as JSON.
std::string ManagerId(int i);
struct RaceMember {
  const char* key;
  std::string (*value)(int round);
};
inline constexpr int kRaceMembers = 10;
extern const RaceMember kRaceMember[kRaceMembers];

}  // namespace tolva::testing
