#include "support/http_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "api/routes/register.h"
#include "support/process.h"

namespace tolva::testing {

conf::AppConf TestAppConf() {
  conf::AppConf app;
  app.Name = "tolva";
  app.Jwt.Realm = kTestRealm;
  app.Jwt.Key = kTestJwtKey;
  app.Jwt.TimeoutHour = 24;
  app.SessionKey = "session-key1";
  app.Port = 0;
  return app;
}

const std::string& TestWorkDir() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    std::filesystem::create_directories(d->Join("signature"));
    if (::chdir(d->path().c_str()) != 0) throw std::runtime_error("chdir failed");
    return d;
  }();
  return dir->path();
}

namespace {

// Made (and entered) as the program starts, before any test can point
// TMPDIR, and so every TempDir, at a folder of its own that it removes
// again: the working folder outlives every suite.
[[maybe_unused]] const std::string& kWorkDirAtStart = TestWorkDir();

}  // namespace

std::string CapturedStdout() {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

ServiceHarness::ServiceHarness(conf::AppConf app, std::shared_ptr<db::MongoDB> mongo,
                               const std::function<void(api::Service&)>& extra) {
  TestWorkDir();
  auto svc = api::NewHttpService(app, std::move(mongo), nullptr, api::routes::RegRouters);
  if (!svc.ok()) throw std::runtime_error(svc.error().message());
  svc_ = std::move(*svc);
  svc_->ListenOn("127.0.0.1");
  if (extra) extra(*svc_);
  thread_ = std::thread([this] { run_status_ = svc_->Run(); });
  if (!svc_->WaitListening(std::chrono::seconds(10)))
    throw std::runtime_error("service did not listen");
}

ServiceHarness::~ServiceHarness() {
  svc_->Stop();
  thread_.join();
}

}  // namespace tolva::testing
