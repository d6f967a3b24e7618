// Service: the one HTTP service of the process, built at start-up and then
// only read. It owns the engine (RESTinio on its own threads), the route
// table, the token verifier and the worker pool handlers run on.
//
// Every request passes, in this order: the access log, the abort recovery,
// the cookie session layer, the signature images of "/tessary/public/"
// (from the folder, or from the shared store on a worker; CORS does not
// touch them), CORS, then its route. API routes lie under "/" +
// Name and add the request logger, the token verifier on protected routes,
// and the result wrapper. A path that matches nothing gets a plain 404.
// The operations routes (/healthz, /readyz, /metrics: api/operations.h)
// lie outside the prefix and write no access line. Every answer is
// counted in the figures of its route (api/metrics.h), or of what answered
// before any route did.
//
// What never reaches the chain is answered by the engine as it reads, and
// the connection closed: a malformed request (400), oversized headers
// (431), a body over the limit (413; a declared length before any of the
// body is read, a chunked body as it passes the limit), and a chunked body
// that finds the memory shared by such bodies spent (503): api/engine.h.
#pragma once

#include <array>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/admission.h"
#include "api/idempotency.h"
#include "api/jwt.h"
#include "api/metrics.h"
#include "api/middleware.h"
#include "api/router.h"
#include "api/stored_files.h"
#include "base/result.h"
#include "conf/conf.h"
#include "db/mongo.h"
#include "db/redis.h"

namespace tolva::comm {
class NatsBus;
}
namespace tolva::bills {
class BillChanges;
}

namespace tolva::api {

class Engine;
class Service;

// Puts the route groups on a service. The groups live in api/routes, above
// this package, so whoever builds the service hands them over
// (routes::RegRouters); tests add their own.
using RouteRegistration = std::function<void(Service&)>;

// How long a stopping service waits for the requests it is still handling
// once its listeners have closed: the longest a request may take to finish
// then.
inline constexpr std::chrono::seconds kInFlightGrace{30};

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The configuration the service was built from.
  const conf::AppConf& Conf() const { return conf_; }
  // The token verifier of the protected routes.
  const UtilsJwt& Jwt() const { return jwt_; }
  // The store handle; absent in tests that run without a store.
  const std::shared_ptr<db::MongoDB>& Mongo() const { return mongo_; }
  // Kept for later use; may be absent.
  const std::shared_ptr<db::RedisClient>& Redis() const { return redis_; }
  // The process's bus, which /readyz checks and /metrics reports on;
  // absent in tests that run without one.
  const std::shared_ptr<comm::NatsBus>& Bus() const { return bus_; }
  // Where the signature images are kept (the setting SignatureStore).
  const std::shared_ptr<signatures::Store>& Signatures() const { return signatures_; }

  // The recorder of bill changes (their history and events); it lives as
  // long as the service.
  bills::BillChanges& BillChanges() const { return *bill_changes_; }

  // Before Run: the bus, once whoever builds the service has built it too.
  // Bill events go out on it unless BillEvents is off.
  void SetBus(std::shared_ptr<comm::NatsBus> bus);
  // Before Run: another Redis client than the one the service was built with.
  void SetRedis(std::shared_ptr<db::RedisClient> redis) { redis_ = std::move(redis); }
  // Before Run: the interface to listen on instead of the configured
  // ListenHost; empty means every interface.
  void ListenOn(std::string host) { listen_host_ = std::move(host); }
  // Before Run: how long a client may take nothing of its answer before it
  // is dropped (30 s; tests shorten it).
  void SetStalledReader(std::chrono::milliseconds t) { stalled_reader_ = t; }

  // A route group at `path` under the engine's root.
  ApiRouter NewApiRouter(std::string_view path) { return ApiRouter(this, JoinPaths("/", path)); }
  RouteTable& routes() { return routes_; }
  const RouteTable& routes() const { return routes_; }
  // The figures of answers given before any route: static files, CORS
  // preflights, and paths no route matches.
  std::array<const RouteStats*, 3> StatsOutsideRoutes() const {
    return {&static_stats_, &preflight_stats_, &unmatched_stats_};
  }
  // Requests received and not yet answered.
  int InFlight() const { return inflight_.load(std::memory_order_relaxed); }

  // Serves until Stop(). Once it listens it prints "http server listening
  // on <address>:<port>, routes under /<Name>" with the address and port
  // actually bound. A listener that cannot be opened is written to the log
  // with its address and returned as a failure.
  Status Run();
  // Stops a running server (from any thread): the listeners close once
  // they have taken every connection the kernel completed for them, the
  // requests in flight are given kInFlightGrace to finish, the idle
  // connections are closed, and Run returns when none is left.
  void Stop();
  // The start of a graceful stop (from any thread): from now on /readyz
  // answers 503 "draining" and every answer carries "Connection: close",
  // while everything else is served as before until Stop.
  void BeginDrain() {
    draining_.store(true);
    closing_connections_.store(true);
  }
  bool Draining() const { return draining_.load(); }
  // Waits until Run has returned (true), at most `timeout`.
  bool WaitStopped(std::chrono::milliseconds timeout) const;
  // The port actually listened on, once Run has opened it (0 before); with
  // Port 0 the system picks one.
  int BoundPort() const { return bound_port_.load(); }
  // Waits until Run has opened its listener (true) or failed (false).
  bool WaitListening(std::chrono::milliseconds timeout) const;

  // Runs work on the handlers' worker pool.
  void Post(std::function<void()> work);
  // The gate of the heavy work (report downloads, PDF conversions):
  // MaxHeavyDownloads at once, the rest waiting their turn on their worker.
  AdmissionGate& HeavyWork() const { return *heavy_; }
  // The sweeper of expired idempotency keys, while Run serves with a store
  // (and after, stopped); absent before.
  const KeySweeper* KeySweep() const { return key_sweeper_.get(); }

 private:
  friend Result<std::unique_ptr<Service>> NewHttpService(const conf::AppConf&,
                                                         std::shared_ptr<db::MongoDB>,
                                                         std::shared_ptr<db::RedisClient>,
                                                         const RouteRegistration&);
  Service(const conf::AppConf& app, UtilsJwt jwt);

  // The steps of Run.
  Status Listen(Engine& engine);
  void AnnounceListening(const Engine& engine) const;
  void WaitForStop();
  void LetConnectionsEnd(Engine& engine, std::chrono::seconds most);

  // A request the engine has read: counted in flight until its context goes.
  void Accept(restinio::request_handle_t req);
  // The whole chain of one request.
  void Handle(const ContextPtr& c);
  void ServeStored(Context& c);

  conf::AppConf conf_;
  UtilsJwt jwt_;
  std::shared_ptr<db::MongoDB> mongo_;
  std::shared_ptr<db::RedisClient> redis_;
  std::shared_ptr<comm::NatsBus> bus_;
  std::unique_ptr<bills::BillChanges> bill_changes_;
  std::shared_ptr<signatures::Store> signatures_;
  std::unique_ptr<KeySweeper> key_sweeper_;
  std::string listen_host_;
  std::chrono::milliseconds stalled_reader_ = std::chrono::seconds(30);

  RouteTable routes_;
  SessionLayer session_{"dcsession", ""};
  StaticFiles static_{"/tessary/public/", "signature", false};
  std::unique_ptr<StoredFiles> stored_files_;  // SignatureStore: mongo
  RouteStats static_stats_{"/tessary/public/"};
  RouteStats preflight_stats_{"(cors preflight)"};
  RouteStats unmatched_stats_{"(no route)"};
  std::unique_ptr<asio::thread_pool> workers_;
  std::unique_ptr<AdmissionGate> heavy_;
  std::atomic<int> bound_port_{0};
  std::atomic<int> state_{0};  // 0 starting, 1 listening, -1 failed or stopped
  std::atomic<int> inflight_{0};
  std::atomic<bool> draining_{false};
  // Set from the start of a drain, or by Stop: every answer then closes its
  // connection.
  std::atomic<bool> closing_connections_{false};
  std::atomic<bool> finished_{false};  // Run has returned
  std::mutex stop_mu_;
  // Run waits on it for the service's whole life, in the thread that called
  // it (main's): a condition variable and not a future, whose raw futex
  // wait would keep ThreadSanitizer from handing that thread the process's
  // signals (SIGTERM then never reaches the run loop's signal task).
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

// Builds the service: engine, middleware, token verifier, the signature
// store, and the routes `regRouters` registers (none when it is empty). Its
// failures: a token verifier that refuses its settings (an empty Jwt.Key),
// whose message start-up prints after "JWT Error:" on standard error
// before ending with exit status 1; SignatureStore: mongo without a store.
Result<std::unique_ptr<Service>> NewHttpService(const conf::AppConf& app,
                                                std::shared_ptr<db::MongoDB> dbMongo,
                                                std::shared_ptr<db::RedisClient> redisClient,
                                                const RouteRegistration& regRouters);

}  // namespace tolva::api
