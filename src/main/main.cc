// The tolva executable: the start-up sequence. Components are built in the
// order they depend on each other (configuration and logger, bus, MongoDB,
// Redis, HTTP service); the HTTP server then serves in the main thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/routes/register.h"
#include "api/service.h"
#include "base/time.h"
#include "bus/bus.h"
#include "comm/nats_config.h"
#include "comm/nats_config_mongo.h"
#include "comm/nats_config_redis.h"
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

// The keys the store settings are asked for on the configuration service.
constexpr std::string_view kMongoConfKey = "tessary-mongo";
constexpr std::string_view kRedisConfKey = "tessary-redis";

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// One store setting and where it came from: the environment wins over the
// configuration file; given by neither, it is asked of the configuration
// service.
struct StoreSetting {
  std::string_view key;  // its configuration-service key
  std::string value;     // empty: to be asked for
  std::string source;    // "MONGO", "Mongo.DSN of <file>", ...
  std::string settings;  // what gives it without the service
};

StoreSetting mongoSetting(const conf::AppConf& c, const std::string& file) {
  StoreSetting s{kMongoConfKey, envValue("MONGO"), "MONGO",
                 "MONGO (or Mongo.DSN in the configuration file)"};
  if (s.value.empty() && !c.Mongo.DSN.empty()) {
    s.value = c.Mongo.DSN;
    s.source = "Mongo.DSN of " + file;
  }
  return s;
}

StoreSetting redisSetting(const conf::AppConf& c, const std::string& file) {
  StoreSetting s{kRedisConfKey, envValue("REDIS"), "REDIS",
                 "REDIS (or Redis.Addr in the configuration file)"};
  if (s.value.empty() && !c.Redis.Addr.empty()) {
    // The file's section in the settings text's form: addr#db, and the
    // password as the fourth field (no user name) when there is one.
    s.value = c.Redis.Addr + "#" + std::to_string(c.Redis.Db);
    if (!c.Redis.Password.empty()) s.value += "##" + c.Redis.Password;
    s.source = "Redis section of " + file;
  }
  return s;
}

// Says on standard output where each store setting comes from; with both
// given, that the configuration service is not asked at all.
void printStoreSources(const StoreSetting& mongo, const StoreSetting& redis) {
  auto from = [](const StoreSetting& s) {
    return std::string(s.key) + " from " +
           (s.value.empty()
                ? "the configuration service (\"" + std::string(comm::kConfigDevSubject) + "\")"
                : s.source);
  };
  std::printf("store settings => %s, %s%s\n", from(mongo).c_str(), from(redis).c_str(),
              !mongo.value.empty() && !redis.value.empty()
                  ? ": the configuration service is not asked"
                  : "");
  std::fflush(stdout);
}

// A configuration request that failed, as the refusal of start-up: the
// subject, every key this start-up needs of the service, and the settings
// that would make the request unneeded.
Error configRefusal(const Error& err, const StoreSetting& mongo, const StoreSetting& redis) {
  std::string keys, settings;
  for (const StoreSetting* s : {&mongo, &redis}) {
    if (!s->value.empty()) continue;
    keys += (keys.empty() ? "\"" : " and \"") + std::string(s->key) + "\"";
    settings += (settings.empty() ? "" : " and ") + s->settings;
  }
  return Error("the configuration service on \"" + std::string(comm::kConfigDevSubject) +
               "\" did not answer for " + keys + " (" + err.message() + "); set " + settings +
               " to start without it");
}

App BuildApp(const CommandLine& cl) {
  App app;
  // A configuration that cannot be read or used is one line on standard
  // error: the logger it would configure does not exist yet.
  auto conf = conf::NewAppConf(cl.conf);
  if (!conf) Abort(conf.error());
  app.conf = std::move(*conf);

  auto bus = bus::NewNatsBus(app.conf);
  if (!bus) StartFail(bus.error());
  app.bus = std::move(*bus);

  // The store bootstrap prints its own lines; its failures end the process
  // without the start-up failure entry.
  StoreSetting mongo_setting = mongoSetting(app.conf, cl.conf);
  StoreSetting redis_setting = redisSetting(app.conf, cl.conf);
  printStoreSources(mongo_setting, redis_setting);

  std::string dsn = mongo_setting.value;
  if (dsn.empty()) {
    auto asked = comm::MongoDsnFromConfigDev(*app.bus, kMongoConfKey);
    if (!asked) Abort(configRefusal(asked.error(), mongo_setting, redis_setting));
    dsn = std::move(*asked);
  } else {
    comm::PrintMongoDsn(dsn);
  }
  auto mongo = db::MongoDB::Connect(dsn);
  if (!mongo) Abort(mongo.error());
  app.mongo = std::move(*mongo);

  std::string redis_text = redis_setting.value;
  if (redis_text.empty()) {
    auto asked = comm::RedisTextFromConfigDev(*app.bus, kRedisConfKey);
    if (!asked) Abort(configRefusal(asked.error(), mongo_setting, redis_setting));
    redis_text = std::move(*asked);
  } else {
    comm::PrintRedisText(redis_text, envValue("REDIS"));
  }
  // A malformed settings text leaves the service without Redis.
  auto redis = db::createRedisClient(redis_text);
  if (redis) app.redis = std::move(*redis);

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

// The HTTP listener could not be opened: which setting to change.
void TellListenFailure(const Error& err, const std::string& conf_file) {
  const bool taken = err.message().find("in use") != std::string::npos;
  std::fprintf(stderr, "tolva: cannot serve HTTP: %s; %s Port (or ListenHost) in %s\n",
               err.message().c_str(),
               taken ? "another process holds that port: stop it, or set another" : "check",
               conf_file.c_str());
}

// The longest the bus connection is given to drain once the HTTP service
// has stopped.
constexpr std::chrono::seconds kBusDrainWait{2};

// Set by the main thread once the HTTP server has returned from a drain and
// the thread no longer touches the service: the drain may then let it go.
std::atomic<bool> mainLetGoOfService{false};

// Waits until the main thread has let go of the service, at most `most`.
bool WaitForMainToLetGo(std::chrono::seconds most) {
  auto until = std::chrono::steady_clock::now() + most;
  while (!mainLetGoOfService.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return mainLetGoOfService.load();
}

// The graceful stop on SIGINT/SIGTERM, on the signal task: /readyz says
// "draining" at once so the load balancer takes the instance out, and every
// answer closes its connection so that kept-alive ones move elsewhere; new
// connections are still served for ShutdownDrainSeconds while it notices,
// then the listeners close (serving the connections already waiting for
// them), the requests in flight get kInFlightGrace to finish and the idle
// connections are closed; the service then goes (its bill events still
// queued are sent while the bus is up), and last the bus connection is
// drained. The process then ends with exit status 1 (the signal task's).
void Drain(App& app) {
  const auto window = std::chrono::seconds(app.conf.ShutdownDrain());
  log::Info("the tolva service is draining: new connections served for " +
            std::to_string(window.count()) + " s, requests in flight given " +
            std::to_string(api::kInFlightGrace.count()) + " s more");
  app.service->BeginDrain();
  std::this_thread::sleep_for(window);
  app.service->Stop();
  if (!app.service->WaitStopped(api::kInFlightGrace + std::chrono::seconds(5))) {
    log::Error("the HTTP service did not stop in time");
  } else if (app.service->InFlight() == 0 && WaitForMainToLetGo(std::chrono::seconds(5))) {
    app.service.reset();
  }
  if (Status st = app.bus->Drain(kBusDrainWait); !st) log::Error(st.error().message());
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
  //    drain the service and end the process with exit status 1.
  bus::RunInBackground(app.bus, [&app] { main::Drain(app); });
  // 5. The HTTP server, in the main thread, until it stops.
  // A listener that cannot be opened has been logged by Run; standard error
  // says which settings choose the address.
  Status served = app.service->Run();
  if (!served) main::TellListenFailure(served.error(), cl.conf);
  // Stopped by the drain: the service is the drain's from here on, and the
  // signal task ends the process once the bus has drained too.
  if (served && app.service->Draining()) {
    main::mainLetGoOfService = true;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  log::Flush();
  return served ? 0 : 1;
}
