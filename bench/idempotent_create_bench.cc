// What an Idempotency-Key costs a create: POST /units/create (one insert)
// and POST /bill/purchase/create (serial claim, user lookup, insert)
// through the real HTTP service, from 16 clients at once, each create with
// a key of its own beside the same create without one. The key adds one
// unique insert (the claim) to each create; the answer is the record
// stored under the id the claim chose, so nothing more is written. Both run in one program on one
// FerretDB (started here on a free loopback port), alternating, twice; the totals are compared.
//
// Prints the rates and keyed / plain (higher is better for us). The
// service's own lines go to /dev/null.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bill_bench_util.h"
#include "calls_per_second.h"
#include "codec/record.h"
#include "db/model/setting.h"
#include "db/mongo.h"
#include "db/repo/repo.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/peers.h"

namespace {

using namespace tolva;

constexpr int kClients = 16;
constexpr double kSeconds = 4.0;

void Die(const char* what, const std::string& message) {
  bench::Die(std::string(what) + ": " + message);
}

struct Route {
  const char* label;
  const char* path;
  std::string (*body)(long n);
};

const Route kRoutes[] = {
    {"POST /units/create", "/tolva/units/create",
     [](long n) { return R"({"name":"单位)" + std::to_string(n) + R"("})"; }},
    {"POST /bill/purchase/create", "/tolva/bill/purchase/create",
     [](long n) {
       return R"({"packId":"66b000000000000000000001","planId":"66b000000000000000000002",)"
              R"("type":"压测","remark":")" +
              std::to_string(n) + R"("})";
     }},
};

}  // namespace

int main() {
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  if (!report || !std::freopen("/dev/null", "w", stdout)) Die("stdout", "cannot redirect");

  testing::Peers peers(testing::Peers::MongoOnly());
  auto connected = db::MongoDB::Connect(peers.MongoDsn("benchidem"));
  if (!connected.ok()) Die("connect", connected.error().message());
  std::shared_ptr<db::MongoDB> mongo = *connected;
  model::Category category;
  category.Name = "压测";
  category.LetterName = "YC";
  category.CreateTime = Time::Now();
  if (!repo::RepoAddDoc(repo::RepoSession(mongo), model::Category::kCollection.name,
                        codec::ToBson(category))
           .ok()) {
    Die("seed", "the category");
  }

  testing::ServiceHarness service(testing::TestAppConf(), mongo);
  const int port = service.port();
  const std::string token = bench::TokenAs("66e0000000000000000000a1");
  std::atomic<long> next{0};
  const std::string run = std::to_string(testing::UnixNow());

  std::fprintf(report,
               "creates with and without an Idempotency-Key, %d clients, one connection per "
               "request, FerretDB on SQLite\n",
               kClients);
  for (const Route& route : kRoutes) {
    auto create = [&](bool keyed) {
      const long n = next++;
      testing::HeaderList h = {{"Authorization", "Bearer " + token},
                               {"Content-Type", "application/json"}};
      if (keyed) h.emplace_back("Idempotency-Key", "bench-" + run + "-" + std::to_string(n));
      testing::HttpResponse r = testing::Http(port, "POST", route.path, h, route.body(n));
      return r.status == 200 && r.body.compare(0, 14, "{\"errorNo\":200") == 0;
    };
    double keyed = 0, plain = 0;
    for (int round = 0; round < 2; ++round) {
      plain += bench::CallsPerSecond(kClients, kSeconds, "a create failed",
                                     [&](int, long) { return create(false); }) /
               2;
      keyed += bench::CallsPerSecond(kClients, kSeconds, "a keyed create failed",
                                     [&](int, long) { return create(true); }) /
               2;
    }
    std::fprintf(report, "%s\n", route.label);
    std::fprintf(report, "  %-40s %8.1f creates/s\n", "with a key (claim, create)", keyed);
    std::fprintf(report, "  %-40s %8.1f creates/s\n", "without", plain);
    std::fprintf(report, "  ratio keyed / plain: %.2f\n", keyed / plain);
  }
  std::fclose(report);
  return 0;
}
