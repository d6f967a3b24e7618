// The operations routes: for the orchestrator's probes and the metrics
// scraper, beside the API and outside its prefix, open without a token,
// and left out of the access log (they are called every few seconds).
//
//   GET /healthz  the process is alive: 200 {"status":"ok"}
//   GET /readyz   200 {"status":"ok",...} when what requests need answers:
//                 a MongoDB ping and the bus connection (up, and a round
//                 trip to its server) within kReadyBudget, and no stream
//                 watcher of the bus down for longer than kWatcherDownLimit;
//                 otherwise 503 {"status":"unavailable","failed":[...],
//                 "checks":{...}} naming each check that failed and why.
//                 Redis is checked and reported in "checks" too, but fails
//                 readiness only with RedisRequired; "streams" names the
//                 bill events stream when it has fewer copies than
//                 Nats.StreamReplicas, and fails nothing. Once
//                 the service is
//                 draining (it was told to stop): 503 {"status":"draining"}
//                 at once.
//   GET /metrics  the service's figures (api/metrics.h), Prometheus text
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolva::api {

class Service;

inline constexpr std::chrono::milliseconds kReadyBudget{1000};
// A stream watcher down for longer than this makes the service unready.
inline constexpr std::chrono::seconds kWatcherDownLimit{30};

// Puts the three routes on the service's route table.
void AddOperationsRoutes(Service& svc);

// One check of /readyz: "mongo", "nats", "redis", "watchers" (only when
// the bus keeps some) or "streams" (only when a stream has fewer copies
// than configured), its failure ("" when it passed), and
// whether a failure makes the service unready.
struct ReadinessCheck {
  std::string name;
  std::string failure;
  bool required = true;
};

// Runs the checks at once and waits at most `budget` for them; a check
// still running then has failed ("no answer within ...").
std::vector<ReadinessCheck> CheckReadiness(const Service& svc, std::chrono::milliseconds budget);

}  // namespace tolva::api
