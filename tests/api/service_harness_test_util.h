// Runs the real HTTP service in the test program: NewHttpService with a
// configuration made here, listening on a free loopback port, serving from
// a private working folder (which holds its "signature" folder). Extra test
// routes can be added before it starts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/routes/register.h"
#include "api/service.h"
#include "support/process.h"

namespace tolva::testing {

constexpr const char* kTestJwtKey = "h5-test-signing-key";
constexpr const char* kTestRealm = "tolva-test";

inline conf::AppConf TestAppConf() {
  conf::AppConf app;
  app.Name = "tolva";
  app.Jwt.Realm = kTestRealm;
  app.Jwt.Key = kTestJwtKey;
  app.Jwt.TimeoutHour = 24;
  app.SessionKey = "session-key1";
  app.Port = 0;
  return app;
}

// The working folder of the test program, with its "signature" folder; the
// service serves static files relative to the working directory.
inline const std::string& TestWorkDir() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    std::filesystem::create_directories(d->Join("signature"));
    if (::chdir(d->path().c_str()) != 0) throw std::runtime_error("chdir failed");
    return d;
  }();
  return dir->path();
}

// Test routes under "/tolva/t" (service_test.cc): one per kind of handler
// outcome, and the protected "/who" that answers the caller it was given.
void TestRoutes(api::Service& svc);

// The standard output captured since CaptureStdout(). A request's lines are
// written just after its answer, so this waits for them a moment.
inline std::string CapturedStdout() {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

class ServiceHarness {
 public:
  explicit ServiceHarness(conf::AppConf app, std::shared_ptr<db::MongoDB> mongo = nullptr,
                          const std::function<void(api::Service&)>& extra = nullptr) {
    TestWorkDir();
    auto svc = api::NewHttpService(app, std::move(mongo), nullptr, api::routes::RegRouters);
    if (!svc.ok()) throw std::runtime_error(svc.error().message());
    svc_ = std::move(*svc);
    svc_->ListenHost = "127.0.0.1";
    if (extra) extra(*svc_);
    thread_ = std::thread([this] { run_status_ = svc_->Run(); });
    if (!svc_->WaitListening(std::chrono::seconds(10))) throw std::runtime_error("service did not listen");
  }
  ~ServiceHarness() {
    svc_->Stop();
    thread_.join();
  }
  int port() const { return svc_->BoundPort(); }
  api::Service& svc() { return *svc_; }

 private:
  std::unique_ptr<api::Service> svc_;
  std::thread thread_;
  Status run_status_;
};

}  // namespace tolva::testing
