// The tolva executable: the start-up sequence. Components are built in the
// order they depend on each other (configuration and logger, bus, MongoDB,
// Redis, HTTP service); the HTTP server then serves in the main thread.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/routes/register.h"
#include "api/service.h"
#include "base/time.h"
#include "bus/bus.h"
#include "conf/conf.h"
#include "db/migrate/app_migration.h"
#include "db/mongo.h"
#include "db/redis.h"
#include "log/log.h"
#include "main/flags.h"

namespace tolva::main {
namespace {

// Exit status of a start-up that cannot go on.
constexpr int kAbortStatus = 2;

// Ends the process because start-up cannot go on; the reason goes to
// standard error.
[[noreturn]] void Abort(const Error& err) {
  log::Flush();
  std::fprintf(stderr, "tolva: start-up aborted: %s\n", err.message().c_str());
  std::exit(kAbortStatus);
}

// A failure while the components are built: the start-up failure entry on
// the current logger, then the abort.
[[noreturn]] void StartFail(const Error& err) {
  log::Errorf("the tolva service start fail %+v", err);
  Abort(err);
}

// The start-up components, each built once.
struct App {
  conf::AppConf conf;
  std::shared_ptr<comm::NatsBus> bus;
  std::shared_ptr<db::MongoDB> mongo;
  std::shared_ptr<db::RedisClient> redis;  // absent when its settings are malformed
  std::unique_ptr<api::Service> service;
};

App BuildApp(const CommandLine& cl) {
  App app;
  auto conf = conf::NewAppConf(cl.conf);
  if (!conf) StartFail(conf.error());
  app.conf = std::move(*conf);

  auto bus = bus::NewNatsBus(app.conf);
  if (!bus) StartFail(bus.error());
  app.bus = std::move(*bus);

  // The store bootstrap has printed its own lines; its failures end the
  // process without the start-up failure entry.
  auto mongo = db::NewMongoDB(*app.bus);
  if (!mongo) Abort(mongo.error());
  app.mongo = std::move(*mongo);

  auto redis = db::NewRedisClient(*app.bus);
  if (!redis) Abort(redis.error());
  app.redis = std::move(*redis);

  auto service = api::NewHttpService(app.conf, app.mongo, app.redis, api::routes::RegRouters);
  if (!service) {
    // The token verifier refused its settings.
    std::fprintf(stderr, "%s JWT Error:%s\n", NowLocalDateTime().c_str(),
                 service.error().message().c_str());
    std::exit(1);
  }
  app.service = std::move(*service);
  app.service->SetBus(app.bus);
  return app;
}

}  // namespace
}  // namespace tolva::main

int main(int argc, char** argv) {
  using namespace tolva;
  // 1. Pending MongoDB migrations named by MONGO_MIGRATIONS, before the
  //    command line is read.
  migrate::AppMongoMiration();
  // 2. The command line.
  main::CommandLine cl = main::ParseCommandLine(argc, argv);
  // 3. The components.
  main::App app = main::BuildApp(cl);
  // 4. The bus run loop, in the background; from here on SIGINT and SIGTERM
  //    end the process one second after they arrive, with exit status 1.
  bus::RunInBackground(app.bus);
  // 5. The HTTP server, in the main thread, until it stops.
  // A listener that cannot be opened has been logged by Run.
  Status served = app.service->Run();
  log::Flush();
  return served ? 0 : 1;
}
