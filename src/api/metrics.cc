#include "api/metrics.h"

#include <charconv>
#include <map>
#include <restinio/all.hpp>
#include <vector>

#include "api/service.h"
#include "bills/bill_change.h"
#include "comm/nats.h"

namespace tolva::api {

namespace {

// An answer's key in RouteStats: method id, HTTP status and errorNo side
// by side in 63 bits.
uint64_t AnswerKey(int method_id, int status, int error_no) {
  // The method takes bits 48 to 62, the status bits 32 to 47 and errorNo the low 32. Method 3,
  // status 200 and errorNo 401 give 3<<48 | 200<<32 | 401. The cast to uint32_t keeps a negative
  // errorNo from spreading its sign bits over the other two fields.
  return (static_cast<uint64_t>(method_id) & 0x7fff) << 48 |
         (static_cast<uint64_t>(status) & 0xffff) << 32 | static_cast<uint32_t>(error_no);
}

struct Answer {
  const char* method;
  std::string status;
  std::string error_no;  // "none" for an answer that is no envelope
};

std::string Decimal(int64_t v) {
  // The longest int64_t text has 20 characters, so 24 bytes are enough without a terminator.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

Answer FromKey(uint64_t key) {
  const int method = static_cast<int>(key >> 48 & 0x7fff);
  const int status = static_cast<int>(key >> 32 & 0xffff);
  const auto error_no = static_cast<int32_t>(static_cast<uint32_t>(key));
  const char* name = method == RouteStats::kUnknownMethod
                         ? "other"
                         : restinio::default_http_methods_t::from_nodejs(method).c_str();
  return Answer{name ? name : "OTHER", Decimal(status), error_no == 0 ? "none" : Decimal(error_no)};
}

constexpr std::string_view kRequests = "tolva_http_requests_total";
constexpr std::string_view kLatency = "tolva_http_request_duration_seconds";
constexpr std::string_view kStoreOps = "tolva_store_operations_total";
constexpr std::string_view kStoreFailed = "tolva_store_operation_failures_total";
constexpr std::string_view kStoreLatency = "tolva_store_operation_duration_seconds";

// Each family gets a loop of its own because the text format wants all samples of a metric
// together under its header. The number of operations is the latency histogram's count, so there
// is no separate counter for it.
void WriteStore(const db::StoreStats& stats, metrics::Exposition& out) {
  out.Family(kStoreOps, "counter", "Store operations made through the repository layer, by kind.");
  for (size_t i = 0; i < db::kStoreOpNames.size(); ++i) {
    auto& op = stats.of(static_cast<db::StoreOp>(i));
    out.Sample(kStoreOps, {{"op", db::kStoreOpNames[i]}}, op.latency.Read().count);
  }
  out.Family(kStoreFailed, "counter", "Store operations that answered a failure, by kind.");
  for (size_t i = 0; i < db::kStoreOpNames.size(); ++i) {
    auto& op = stats.of(static_cast<db::StoreOp>(i));
    out.Sample(kStoreFailed, {{"op", db::kStoreOpNames[i]}}, op.failed.value());
  }
  out.Family(kStoreLatency, "histogram", "Time of one store operation, by kind.");
  for (size_t i = 0; i < db::kStoreOpNames.size(); ++i) {
    auto& op = stats.of(static_cast<db::StoreOp>(i));
    out.HistogramSamples(kStoreLatency, {{"op", db::kStoreOpNames[i]}}, op.latency.Read());
  }
}

// The bus's stream watchers: how many of each stream are in each state
// (every state written, 0 included, so a watcher leaving one shows), and
// their restarts.
void WriteWatchers(const std::vector<comm::WatcherReport>& watchers, metrics::Exposition& out) {
  constexpr std::string_view kStates[] = {comm::kWatcherStarting, comm::kWatcherRunning,
                                          comm::kWatcherDown};
  std::map<std::string, std::map<std::string_view, uint64_t>> byStream;
  std::map<std::string, uint64_t> restarts;
  for (const auto& w : watchers) {
    ++byStream[w.Stream][w.state];
    restarts[w.Stream] += w.restarts;
  }
  out.Family("tolva_bus_watchers", "gauge", "Stream watchers of the bus, by stream and state.");
  for (const auto& [stream, states] : byStream) {
    for (std::string_view state : kStates) {
      auto it = states.find(state);
      out.Sample("tolva_bus_watchers", {{"stream", stream}, {"state", state}},
                 it == states.end() ? uint64_t{0} : it->second);
    }
  }
  out.Family("tolva_bus_watcher_restarts_total", "counter",
             "Times a stream watcher was started again after it stopped or failed to start.");
  for (const auto& [stream, n] : restarts) {
    out.Sample("tolva_bus_watcher_restarts_total", {{"stream", stream}}, n);
  }
}

}  // namespace

void RouteStats::Record(int method_id, int status, int error_no, std::chrono::nanoseconds took) {
  latency_.Observe(took);
  answers_.Add(AnswerKey(method_id, status, error_no));
}

// Overflow is tested as well, since answers counted there do not appear among the keys.
bool RouteStats::idle() const { return answers_.Read().empty() && answers_.overflow() == 0; }

void RouteStats::WriteRequests(metrics::Exposition& out) const {
  for (const auto& [key, count] : answers_.Read()) {
    Answer a = FromKey(key);
    out.Sample(
        kRequests,
        {{"route", pattern_}, {"method", a.method}, {"status", a.status}, {"error_no", a.error_no}},
        count);
  }
  // Answers the counter could not keep under their own key are written as one sample with
  // catch-all labels, so the route's total still includes them.
  if (uint64_t other = answers_.overflow()) {
    out.Sample(
        kRequests,
        {{"route", pattern_}, {"method", "OTHER"}, {"status", "other"}, {"error_no", "other"}},
        other);
  }
}

void RouteStats::WriteLatency(metrics::Exposition& out) const {
  out.HistogramSamples(kLatency, {{"route", pattern_}}, latency_.Read());
}

std::string MetricsText(const Service& svc) {
  std::vector<const RouteStats*> routes;
  svc.routes().ForEach([&routes](const Route& r) {
    if (!r.stats->idle()) routes.push_back(r.stats.get());
  });
  for (const RouteStats* s : svc.StatsOutsideRoutes()) {
    if (!s->idle()) routes.push_back(s);
  }

  metrics::Exposition out;
  out.Family("tolva_build_info", "gauge", "What this process was built from; the value is 1.");
  out.Sample("tolva_build_info", {{"version", TOLVA_VERSION}, {"compiler", __VERSION__}},
             uint64_t{1});

  out.Family("tolva_http_requests_in_flight", "gauge",
             "Requests received and not yet answered (this scrape included).");
  out.Sample("tolva_http_requests_in_flight", {}, static_cast<uint64_t>(svc.InFlight()));

  out.Family(kRequests, "counter",
             "Answered requests by route pattern, method, HTTP status and envelope errorNo "
             "(\"none\" for answers that are no envelope).");
  for (const RouteStats* s : routes) s->WriteRequests(out);
  out.Family(kLatency, "histogram",
             "Time from a request's arrival to its answer, by route pattern.");
  for (const RouteStats* s : routes) s->WriteLatency(out);

  if (svc.Mongo()) WriteStore(svc.Mongo()->store_stats(), out);
  svc.BillChanges().WriteMetrics(out);
  if (const KeySweeper* sweep = svc.KeySweep()) sweep->WriteMetrics(out);

  if (svc.Bus()) {
    out.Family("tolva_bus_reconnections_total", "counter",
               "Times the bus connection came back after a loss.");
    out.Sample("tolva_bus_reconnections_total", {}, svc.Bus()->reconnections());
    WriteWatchers(svc.Bus()->Watchers(), out);
  }
  return out.Take();
}

}  // namespace tolva::api
