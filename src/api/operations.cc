#include "api/operations.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "api/metrics.h"
#include "api/service.h"
#include "base/metrics.h"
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
    if (c.failure.empty()) continue;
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
    findings->checks.push_back(
        {name, "no answer within " + std::to_string(budget.count()) + " ms"});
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
  return findings->checks;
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
               c.MarkAsync();
               std::thread([svc, cp = c.shared_from_this()] {
                 std::vector<ReadinessCheck> checks = CheckReadiness(*svc, kReadyBudget);
                 bool ready = true;
                 for (const auto& check : checks) ready &= check.failure.empty();
                 cp->JSON(ready ? 200 : 503, ReadinessJson(checks, ready));
               }).detach();
             }},
             kToken,
             OperationsDoc("Whether the store, the bus and Redis answer within 1 s: 200, or 503 "
                           "naming in \"failed\" the peers that did not",
                           "application/json", "a peer did not answer in time"),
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
