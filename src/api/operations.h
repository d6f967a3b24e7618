// The operations routes: for the orchestrator's probes and the metrics
// scraper, beside the API and outside its prefix, open without a token,
// and left out of the access log (they are called every few seconds).
//
//   GET /healthz  the process is alive: 200 {"status":"ok"}
//   GET /readyz   200 {"status":"ok",...} when a MongoDB ping, the bus
//                 connection (up, and a round trip to its server) and a
//                 Redis PING all succeed within kReadyBudget; otherwise 503
//                 {"status":"unavailable","failed":[...],"checks":{...}}
//                 naming each check that failed and why
//   GET /metrics  the service's figures (api/metrics.h), Prometheus text
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolva::api {

class Service;

inline constexpr std::chrono::milliseconds kReadyBudget{1000};

// Puts the three routes on the service's route table.
void AddOperationsRoutes(Service& svc);

// One check of /readyz: "mongo", "nats" or "redis", and its failure
// ("" when it passed).
struct ReadinessCheck {
  std::string name;
  std::string failure;
};

// Runs the three checks at once and waits at most `budget` for them; a
// check still running then has failed ("no answer within ...").
std::vector<ReadinessCheck> CheckReadiness(const Service& svc, std::chrono::milliseconds budget);

}  // namespace tolva::api
