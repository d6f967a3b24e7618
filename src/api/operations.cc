#include "api/operations.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "api/metrics.h"
#include "api/service.h"
#include "base/metrics.h"
#include "bills/events.h"
#include "codec/json_writer.h"
#include "comm/nats.h"
#include "db/mongo.h"
#include "db/redis.h"

namespace tolva::api {

namespace {

// What the checks of one /readyz have found so far. Shared with the
// checks' threads, which may outlive the request when a peer hangs.
struct Findings {
  std::mutex mu;
  std::condition_variable done;
  std::vector<ReadinessCheck> checks;
  size_t left = 0;
};

std::string Failure(const Status& st) { return st.ok() ? "" : st.error().message(); }

std::string ReadinessJson(const std::vector<ReadinessCheck>& checks, bool ready) {
  std::string out =
      ready ? R"({"status":"ok","failed":[)" : R"({"status":"unavailable","failed":[)";
  bool first = true;
  for (const auto& c : checks) {
    if (c.failure.empty() || !c.required) continue;
    if (!first) out += ',';
    first = false;
    codec::AppendJsonString(out, c.name);
  }
  out += R"(],"checks":{)";
  first = true;
  for (const auto& c : checks) {
    if (!first) out += ',';
    first = false;
    codec::AppendJsonString(out, c.name);
    out += ':';
    codec::AppendJsonString(out, c.failure.empty() ? "ok" : c.failure);
  }
  out += "}}";
  return out;
}

// The watchers the bus keeps that have been down too long, named with
// their consumer, how long and why; "" when there are none.
std::string DownWatchers(const std::vector<comm::WatcherReport>& watchers) {
  std::string out;
  for (const auto& w : watchers) {
    if (w.state == comm::kWatcherRunning || w.down <= kWatcherDownLimit) continue;
    if (!out.empty()) out += "; ";
    out += "stream " + w.Stream + " (consumer " + w.Queue + ") down for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(w.down).count()) + " s";
    if (!w.lastError.empty()) out += ": " + w.lastError;
  }
  return out;
}

}  // namespace

std::vector<ReadinessCheck> CheckReadiness(const Service& svc, std::chrono::milliseconds budget) {
  // Each check holds what it talks to, never the service: a check that
  // outlives the request outlives nothing it uses.
  std::vector<std::pair<std::string, std::function<std::string()>>> runs;
  runs.emplace_back("mongo", [mongo = svc.Mongo(), budget] {
    return mongo ? Failure(mongo->Ping(budget)) : "no store handle";
  });
  runs.emplace_back("nats", [bus = svc.Bus(), budget] {
    return bus ? Failure(bus->CheckConnection(budget)) : "no bus connection";
  });
  runs.emplace_back("redis", [redis = svc.Redis(), budget] {
    return redis ? Failure(redis->Probe(budget))
                 : "no client (its settings were missing or malformed at start)";
  });

  auto findings = std::make_shared<Findings>();
  for (const auto& [name, run] : runs) {
    // No handler uses Redis: it counts only where the deployment says so.
    const bool required = name != "redis" || svc.Conf().RedisRequired;
    findings->checks.push_back(
        {name, "no answer within " + std::to_string(budget.count()) + " ms", required});
  }
  findings->left = runs.size();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (size_t i = 0; i < runs.size(); ++i) {
    std::thread([findings, i, run = std::move(runs[i].second)] {
      std::string failure = run();
      std::lock_guard lock(findings->mu);
      findings->checks[i].failure = std::move(failure);
      if (--findings->left == 0) findings->done.notify_all();
    }).detach();
  }
  std::unique_lock lock(findings->mu);
  findings->done.wait_until(lock, deadline, [&] { return findings->left == 0; });
  std::vector<ReadinessCheck> checks = findings->checks;
  lock.unlock();
  if (const auto& bus = svc.Bus()) {
    std::vector<comm::WatcherReport> watchers = bus->Watchers();
    if (!watchers.empty()) checks.push_back({"watchers", DownWatchers(watchers)});
  }
  // A stream with fewer copies than configured still takes every event:
  // named for the operator, it keeps no instance out of the balancer.
  if (const bills::BillEvents* events = svc.BillChanges().events()) {
    if (std::string shortfall = events->StreamCheck(); !shortfall.empty()) {
      checks.push_back({"streams", std::move(shortfall), false});
    }
  }
  return checks;
}

namespace {

// A document of its own, outside the envelope.
RouteDoc OperationsDoc(std::string summary, std::string_view content_type,
                       std::string_view unavailable = "") {
  RouteDoc d;
  d.summary = std::move(summary);
  d.answer = RouteDoc::Answer::kDocument;
  d.content_type = content_type;
  d.unavailable = unavailable;
  return d;
}

}  // namespace

void AddOperationsRoutes(Service& svc) {
  RouteTable& routes = svc.routes();
  constexpr bool kToken = false, kLogged = false;
  routes.Add(
      "GET", "/healthz", {[](Context& c) { c.JSON(200, R"({"status":"ok"})"); }}, kToken,
      OperationsDoc("Whether the process is alive: 200 {\"status\":\"ok\"}", "application/json"),
      kLogged);

  // The checks wait on peers, so they run on a thread of their own and
  // never on the engine's or the handlers' threads: a busy worker pool
  // cannot make a healthy service look unready.
  routes.Add("GET", "/readyz", {[svc = &svc](Context& c) {
               if (svc->Draining()) {
                 c.JSON(503, R"({"status":"draining"})");
                 return;
               }
               c.MarkAsync();
               std::thread([svc, cp = c.shared_from_this()] {
                 std::vector<ReadinessCheck> checks = CheckReadiness(*svc, kReadyBudget);
                 bool ready = true;
                 for (const auto& check : checks) ready &= check.failure.empty() || !check.required;
                 cp->JSON(ready ? 200 : 503, ReadinessJson(checks, ready));
               }).detach();
             }},
             kToken,
             OperationsDoc("Whether the store and the bus answer within 1 s and the bus's "
                           "stream watchers run: 200, or 503 naming in \"failed\" what did not "
                           "(Redis too with RedisRequired), or 503 {\"status\":\"draining\"} "
                           "once the service is stopping",
                           "application/json", "a peer did not answer in time, or draining"),
             kLogged);

  routes.Add("GET", "/metrics", {[svc = &svc](Context& c) {
               c.MarkAsync();
               svc->Post([svc, cp = c.shared_from_this()] {
                 cp->Respond(200, metrics::kExpositionContentType, MetricsText(*svc));
               });
             }},
             kToken,
             OperationsDoc("The service's figures in the Prometheus text format",
                           metrics::kExpositionContentType),
             kLogged);
}

}  // namespace tolva::api
