// What the sweep of expired idempotency keys costs the creates beside it:
// two services, each on a FerretDB (SQLite) of its own started here on a
// free loopback port, one store holding 200,000 keys of which 100,000 are
// older than a day, the other none. Both services start together (the
// sweep begins at start) and take keyed POST /units/create from 8 clients
// each, at the same time, one connection per request, until the expired
// keys are gone (at most 90 s) and 5 s more.
//
// Prints the keyed create latency (p50, p99, max) of each instance, the
// one with keys split into while its sweep ran and after, the p99 ratio
// of the instance with keys to the one with none (1.0 is unchanged), when
// the last expired key went, and what is left of them (a count at the
// end). The services' own lines go to /dev/null.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bill_bench_util.h"
#include "db/mongo.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/peers.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr int kExpired = 100'000;
constexpr int kFresh = 100'000;
constexpr int kClientsEach = 8;
constexpr auto kAtMost = std::chrono::seconds(90);
constexpr auto kAfter = std::chrono::seconds(5);
constexpr const char* kKeys = "idempotency-keys";

void Die(const char* what, const std::string& message) {
  bench::Die(std::string(what) + ": " + message);
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `count` claims named "<prefix>-<n>", the first claimed `age_ms` ago and
// each later one a millisecond after it, inserted in order 1,000 at a time.
void Seed(db::MongoDB& mongo, const char* prefix, int count, int64_t age_ms) {
  db::Collection keys = mongo.GetCollection(kKeys);
  const int64_t at = NowMillis() - age_ms;
  bson_oid_t record;
  for (int from = 0; from < count; from += 1000) {
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(keys.get(), nullptr);
    for (int n = from; n < std::min(count, from + 1000); ++n) {
      const std::string id = std::string(prefix) + "-" + std::to_string(n);
      const int64_t claimed = at + n;
      bson_oid_init(&record, nullptr);
      bson_t* doc =
          BCON_NEW("_id", BCON_UTF8(id.c_str()), "request",
                   BCON_UTF8("0123456789abcdef0123456789abcdef0123456789abcdef0123456789a"
                             "bcdef"),
                   "recordId", BCON_OID(&record), "state", BCON_UTF8("pending"), "createTime",
                   BCON_DATE_TIME(claimed), "claimTime", BCON_DATE_TIME(claimed));
      mongoc_bulk_operation_insert(bulk, doc);
      bson_destroy(doc);
    }
    bson_error_t err;
    if (!mongoc_bulk_operation_execute(bulk, nullptr, &err)) Die("seed", err.message);
    mongoc_bulk_operation_destroy(bulk);
  }
}

// The keys the instance's sweeper has removed, from its /metrics (which
// costs its store nothing).
int64_t Swept(int port) {
  testing::HttpResponse r = testing::Http(port, "GET", "/metrics", {}, "");
  const std::string series = "\ntolva_idempotency_keys_swept_total ";
  const size_t at = r.body.find(series);
  if (at == std::string::npos) return 0;
  return std::atoll(r.body.c_str() + at + series.size());
}

int64_t CountOlderThan(db::MongoDB& mongo, int64_t millis) {
  db::Collection keys = mongo.GetCollection(kKeys);
  bson_t* filter = BCON_NEW("createTime", "{", "$lt", BCON_DATE_TIME(millis), "}");
  bson_error_t err;
  const int64_t n =
      mongoc_collection_count_documents(keys.get(), filter, nullptr, nullptr, nullptr, &err);
  bson_destroy(filter);
  if (n < 0) Die("count", err.message);
  return n;
}

// One keyed create's latency, when it began (since the start).
struct Sample {
  double at_s;
  double ms;
};

struct Figures {
  std::mutex mu;
  std::vector<Sample> samples;
};

struct Percentiles {
  size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles Of(std::vector<double> ms) {
  Percentiles p;
  p.n = ms.size();
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  p.p50 = ms[ms.size() / 2];
  p.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  p.max = ms.back();
  return p;
}

std::vector<double> Between(const Figures& f, double from_s, double to_s) {
  std::vector<double> out;
  for (const Sample& s : f.samples) {
    if (s.at_s >= from_s && s.at_s < to_s) out.push_back(s.ms);
  }
  return out;
}

void Print(FILE* out, const char* label, const Percentiles& p) {
  std::fprintf(out, "  %-44s %7zu creates  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms\n", label, p.n,
               p.p50, p.p99, p.max);
}

}  // namespace

int main() {
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  if (!report || !std::freopen("/dev/null", "w", stdout)) Die("stdout", "cannot redirect");

  testing::Peers with_peers(testing::Peers::MongoOnly());
  testing::Peers none_peers(testing::Peers::MongoOnly());
  auto with_keys = db::MongoDB::Connect(with_peers.MongoDsn("benchsweep"));
  auto no_keys = db::MongoDB::Connect(none_peers.MongoDsn("benchsweep"));
  if (!with_keys.ok()) Die("connect", with_keys.error().message());
  if (!no_keys.ok()) Die("connect", no_keys.error().message());

  const auto seeding = Clock::now();
  constexpr int64_t kDay = 24LL * 3600 * 1000;
  Seed(**with_keys, "expired", kExpired, kDay + 3600 * 1000);
  Seed(**with_keys, "fresh", kFresh, 3600 * 1000);
  const double seeded_s = std::chrono::duration<double>(Clock::now() - seeding).count();

  const auto start = Clock::now();
  auto since = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  testing::ServiceHarness with_service(testing::TestAppConf(), *with_keys);
  testing::ServiceHarness none_service(testing::TestAppConf(), *no_keys);
  const std::string token = bench::TokenAs("66e0000000000000000000a1");
  const std::string run = std::to_string(testing::UnixNow());

  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  Figures with_figures, none_figures;
  std::vector<std::thread> clients;
  for (int side = 0; side < 2; ++side) {
    const int port = side == 0 ? with_service.port() : none_service.port();
    Figures& figures = side == 0 ? with_figures : none_figures;
    for (int t = 0; t < kClientsEach; ++t) {
      clients.emplace_back([&, port, side, t] {
        std::vector<Sample> mine;
        for (long n = 0; !stop.load(); ++n) {
          const std::string name =
              std::to_string(side) + "-" + std::to_string(t) + "-" + std::to_string(n);
          testing::HeaderList h = {{"Authorization", "Bearer " + token},
                                   {"Content-Type", "application/json"},
                                   {"Idempotency-Key", "bench-" + run + "-" + name}};
          const double at = since();
          const auto began = Clock::now();
          testing::HttpResponse r = testing::Http(port, "POST", "/tolva/units/create", h,
                                                  R"({"name":"单位)" + name + R"("})");
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
          if (r.status != 200 || r.body.compare(0, 14, "{\"errorNo\":200") != 0) ++failed;
          mine.push_back({at, ms});
        }
        std::lock_guard lock(figures.mu);
        figures.samples.insert(figures.samples.end(), mine.begin(), mine.end());
      });
    }
  }

  double gone_s = -1;
  while (Clock::now() - start < kAtMost) {
    if (Swept(with_service.port()) >= kExpired) {
      gone_s = since();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::this_thread::sleep_for(kAfter);
  stop = true;
  for (auto& c : clients) c.join();
  const double end_s = since();
  const int64_t left = CountOlderThan(**with_keys, NowMillis() - kDay);
  const int64_t fresh_left = CountOlderThan(**with_keys, NowMillis() - 1800 * 1000);

  std::fprintf(report,
               "keyed POST /units/create, %d clients on each of two instances at once, one "
               "connection per request,\nFerretDB on SQLite each; %d keys (%d expired) seeded "
               "in %.1f s beside an instance with none\n",
               kClientsEach, kExpired + kFresh, kExpired, seeded_s);
  const double sweep_end = gone_s < 0 ? end_s : gone_s;
  const Percentiles during = Of(Between(with_figures, 0, sweep_end));
  const Percentiles after = Of(Between(with_figures, sweep_end, end_s));
  const Percentiles none = Of(Between(none_figures, 0, end_s));
  const Percentiles none_during = Of(Between(none_figures, 0, sweep_end));
  Print(report, "with keys, while its sweep ran", during);
  Print(report, "with keys, after", after);
  Print(report, "no keys, same time as the sweep", none_during);
  Print(report, "no keys, whole run", none);
  std::fprintf(report, "  p99 ratio with keys (while sweeping) / none (same time): %.2f\n",
               none_during.p99 > 0 ? during.p99 / none_during.p99 : 0.0);
  if (gone_s < 0) {
    std::fprintf(report, "  the last expired key was still there after %.0f s\n",
                 std::chrono::duration<double>(kAtMost).count());
  } else {
    std::fprintf(report, "  the last expired key gone %.1f s after start (target < 60 s)\n",
                 gone_s);
  }
  std::fprintf(report,
               "  expired keys left at the end: %lld (of %d); seeded fresh keys left: %lld\n",
               static_cast<long long>(left), kExpired, static_cast<long long>(fresh_left - left));
  std::fprintf(report, "  failed creates: %ld\n", failed.load());
  std::fclose(report);
  return failed.load() == 0 ? 0 : 1;
}
