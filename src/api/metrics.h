// The service's figures as GET /metrics answers them (the Prometheus text
// format): its requests by route pattern, method, HTTP status and envelope
// errorNo; a latency histogram per route pattern; the requests in flight;
// the store operations by kind with their latency; the bus's
// reconnections; and what was built.
//
// Every route gets its RouteStats when it is registered, keyed by its
// pattern ("/tolva/units/delete/:id", never the path a client sent), so a
// request records into figures that already exist: a few atomic additions,
// no lock and no lookup.
#pragma once

#include <chrono>
#include <string>

#include "base/metrics.h"

namespace tolva::api {

class Service;

class RouteStats {
 public:
  explicit RouteStats(std::string pattern) : pattern_(std::move(pattern)) {}

  // The method id of a request whose method token the engine's parser
  // does not know (api/context.h): counted as method "other", since the
  // tokens are the client's to choose.
  static constexpr int kUnknownMethod = 0x7fff;

  // One answered request: the engine's method id (or kUnknownMethod), the
  // HTTP status, the envelope's errorNo (0 when the answer was no
  // envelope), and the time from its arrival to its answer.
  void Record(int method_id, int status, int error_no, std::chrono::nanoseconds took);

  const std::string& pattern() const { return pattern_; }
  // Nothing recorded yet: the route's series are left out of a scrape.
  bool idle() const;

  // The series of the requests family and of the latency family.
  void WriteRequests(metrics::Exposition& out) const;
  void WriteLatency(metrics::Exposition& out) const;

 private:
  std::string pattern_;
  metrics::Histogram latency_;
  // By method, status and errorNo: a route answers a handful of these.
  metrics::KeyedCounts<16> answers_;
};

// The whole text of one scrape of `svc`.
std::string MetricsText(const Service& svc);

}  // namespace tolva::api
