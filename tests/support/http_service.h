// The real HTTP service inside a test program: NewHttpService with every
// route group (plus any test routes), a configuration made here, listening
// on a free loopback port and serving from a private working folder (which
// holds its "signature" folder).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/service.h"
#include "base/result.h"
#include "conf/conf.h"
#include "db/mongo.h"

namespace tolva::testing {

// The token settings of every test service.
constexpr const char* kTestJwtKey = "h5-test-signing-key";
constexpr const char* kTestRealm = "tolva-test";

// The configuration of a test service: route prefix "/tolva", the test
// token settings, a session key, and a port picked by the system.
conf::AppConf TestAppConf();

// The working folder of the test program, with its "signature" folder,
// made (and entered) when the program starts; the service serves static
// files relative to the working directory.
const std::string& TestWorkDir();

// The standard output captured since CaptureStdout(). A request's lines are
// written just after its answer, so this waits for them a moment.
std::string CapturedStdout();

// One running service; it stops when destroyed. `extra` adds test routes
// after the route groups, before the service starts.
class ServiceHarness {
 public:
  explicit ServiceHarness(conf::AppConf app, std::shared_ptr<db::MongoDB> mongo = nullptr,
                          const std::function<void(api::Service&)>& extra = nullptr);
  ~ServiceHarness();
  ServiceHarness(const ServiceHarness&) = delete;
  ServiceHarness& operator=(const ServiceHarness&) = delete;

  int port() const { return svc_->BoundPort(); }
  api::Service& svc() { return *svc_; }

 private:
  std::unique_ptr<api::Service> svc_;
  std::thread thread_;
  Status run_status_;
};

}  // namespace tolva::testing
