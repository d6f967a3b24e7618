// What recording bill changes costs: the bill update and sign-off rates at
// 16 clients on one service process (the real executable on FerretDB and
// nats-server), side by side in one run:
//   on         this build: each change writes its history entry and queues
//              its event, which goes to the stream "tolva-bills"
//   events off this build with BillEvents: false (the history entry only)
//   reference  an executable that records nothing (the first argument, e.g.
//              the build before bill history; none: left out)
// Updates all go to one bill; sign-offs of 16 managers meet on each bill in
// turn, bill after bill, as in the race benchmark. Each figure is the mean
// of three runs, the configurations taking turns, each measurement on a
// fresh database. The ratio on / reference is
// the price of history and events together.
//
//   PATH=$PWD/.deps/bin:$PATH build/bench/tolva_bill_change_bench [reference-tolva]
//
// Prints figures only; the services' lines go to their own files.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "calls_per_second.h"
#include "db/mongo.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/keep_alive_client.h"
#include "support/peers.h"
#include "support/service_process.h"

namespace {

using namespace tolva;
using testing::ManagerId;

constexpr int kClients = 16;
constexpr double kSeconds = 5.0;
constexpr int kRuns = 3;
constexpr const char* kPack = "66b000000000000000000001";
constexpr const char* kCategory = "变更";

void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

std::string TokenAs(const std::string& parent) {
  return testing::SignToken(R"({"alg":"HS256","typ":"JWT"})",
                            R"({"id":"b","phone":"1","role":"r","parent":")" + parent +
                                R"(","state":1,"exp":)" +
                                std::to_string(testing::UnixNow() + 24 * 3600) + "}",
                            testing::kTestJwtKey);
}

bool Succeeded(const std::string& answer) { return answer.rfind("{\"errorNo\":200", 0) == 0; }

void Insert(db::MongoDB& mongo, const char* db, const char* coll, bson_t* doc) {
  db::Collection c = mongo.GetDbCollection(db, coll);
  bson_error_t err;
  if (!mongoc_collection_insert_one(c.get(), doc, nullptr, nullptr, &err)) Die(err.message);
  bson_destroy(doc);
}

// The managers, in the user database every measurement shares.
void SeedUsers(db::MongoDB& mongo) {
  for (int i = 0; i < kClients; ++i) {
    bson_oid_t id;
    bson_oid_init_from_string(&id, ManagerId(i).c_str());
    Insert(mongo, "tessary-user", "users",
           BCON_NEW("_id", BCON_OID(&id), "name", BCON_UTF8("经理"), "roles", "[",
                    BCON_UTF8("manager"), "]"));
  }
}

// The category the bills name, in a measurement's own database.
void SeedCategory(db::MongoDB& mongo) {
  Insert(mongo, mongo.database().name().c_str(), "cates",
         BCON_NEW("name", BCON_UTF8(kCategory), "letterName", BCON_UTF8("BG")));
}

// A product bill stored directly; its id.
std::string RawBill(db::MongoDB& mongo) {
  bson_oid_t id, pack;
  bson_oid_init(&id, nullptr);
  bson_oid_init_from_string(&pack, kPack);
  Insert(mongo, mongo.database().name().c_str(), "bill-product",
         BCON_NEW("_id", BCON_OID(&id), "packId", BCON_OID(&pack), "planId", BCON_OID(&pack),
                  "type", BCON_UTF8(kCategory), "status", BCON_UTF8("created"), "reviewed",
                  BCON_INT32(-1), "serialNumber", BCON_UTF8("BG-000000")));
  char hex[25];
  bson_oid_to_string(&id, hex);
  return hex;
}

// The bills of one measurement, all made before anything is timed.
struct Pool {
  std::string hot;
  std::vector<std::string> bills;
};

Pool MakePool(db::MongoDB& mongo) {
  Pool p{RawBill(mongo), {}};
  for (int i = 0; i < 600; ++i) p.bills.push_back(RawBill(mongo));
  return p;
}

struct Rates {
  double updates = 0, signoffs = 0;
};

Rates MeasureRates(const Pool& pool, int port) {
  Rates r;
  std::vector<std::unique_ptr<testing::KeepAliveClient>> conns;
  for (int c = 0; c < kClients; ++c)
    conns.push_back(std::make_unique<testing::KeepAliveClient>(port));
  r.updates = bench::CallsPerSecond(kClients, kSeconds, "an update failed", [&](int c, long n) {
    const std::string body = R"({"_id":")" + pool.hot + R"(","type":")" + kCategory +
                             R"(","remark":"r)" + std::to_string(c) + "-" + std::to_string(n) +
                             "\"}";
    return Succeeded(conns[c]->Post("/tolva/bill/product/update", "", body));
  });
  std::vector<std::string> tokens;
  for (int c = 0; c < kClients; ++c) tokens.push_back(TokenAs(ManagerId(c)));
  r.signoffs = bench::CallsPerSecond(kClients, kSeconds, "a sign-off failed", [&](int c, long n) {
    if (n >= static_cast<long>(pool.bills.size())) Die("more sign-offs than bills");
    return Succeeded(conns[c]->Post("/tolva/bill/product/review/" + pool.bills[n], tokens[c], ""));
  });
  return r;
}

// The stream's message count, read on a connection of the bench's own.
uint64_t StreamMessages(const std::string& url) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return 0;
  jsCtx* js = nullptr;
  uint64_t n = 0;
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, "tolva-bills", nullptr, nullptr) == NATS_OK) {
      n = si->State.Msgs;
      jsStreamInfo_Destroy(si);
    }
    jsCtx_Destroy(js);
  }
  natsConnection_Destroy(nc);
  return n;
}

struct Config {
  const char* name;
  std::string binary;
  std::string extra_conf;
  Rates mean{};
};

}  // namespace

int main(int argc, char** argv) {
  const std::string reference = argc > 1 ? argv[1] : "";
  testing::Peers peers;
  // FerretDB slows as its collections grow, so every measurement runs on a
  // database of its own, all of the same size when it starts.
  auto connect = [&peers](const std::string& database) {
    auto connected = db::MongoDB::Connect(peers.MongoDsn(database));
    if (!connected.ok()) Die(connected.error().message());
    return *connected;
  };
  SeedUsers(*connect("benchchange"));

  std::vector<Config> configs = {
      {"on (history + events)", testing::TolvaBinary(), ""},
      {"events off (history)", testing::TolvaBinary(), "BillEvents: false\n"}};
  if (!reference.empty()) configs.push_back({"reference (neither)", reference, ""});

  std::printf("%d clients, keep-alive, one service process, %.0f s per figure, mean of %d runs\n",
              kClients, kSeconds, kRuns);
  for (int run = 0; run < kRuns; ++run) {
    // The configurations take turns, in the other order on the second run.
    for (size_t i = 0; i < configs.size(); ++i) {
      const size_t which = run % 2 == 0 ? i : configs.size() - 1 - i;
      Config& c = configs[which];
      const std::string database =
          "benchchange" + std::to_string(run) + "c" + std::to_string(which);
      std::shared_ptr<db::MongoDB> mongo = connect(database);
      SeedCategory(*mongo);
      const Pool pool = MakePool(*mongo);
      testing::ServiceProcess service(peers, peers.MongoDsn(database), c.binary, c.extra_conf);
      Rates r = MeasureRates(pool, service.port());
      std::printf("    run %d  %-28s %10.1f %12.1f\n", run + 1, c.name, r.updates, r.signoffs);
      std::fflush(stdout);
      c.mean.updates += r.updates / kRuns;
      c.mean.signoffs += r.signoffs / kRuns;
    }
  }
  std::printf("    %-28s %10s %12s\n", "", "updates/s", "sign-offs/s");
  for (const Config& c : configs) {
    std::printf("    %-28s %10.1f %12.1f\n", c.name, c.mean.updates, c.mean.signoffs);
  }
  const Rates& on = configs[0].mean;
  const Rates& quiet = configs[1].mean;
  std::printf("    %-28s %10.2f %12.2f\n", "ratio on / events off", on.updates / quiet.updates,
              on.signoffs / quiet.signoffs);
  if (reference.empty()) {
    std::printf("    (no reference executable given)\n");
  } else {
    const Rates& ref = configs[2].mean;
    std::printf("    %-28s %10.2f %12.2f   (target >= 0.85)\n", "ratio on / reference",
                on.updates / ref.updates, on.signoffs / ref.signoffs);
    std::printf("    reference: %s\n", reference.c_str());
  }
  // Events still queued when a measured process was stopped are not
  // stored: what falls short is what the publisher had not caught up with.
  const double made = (on.updates + on.signoffs) * kSeconds * kRuns;
  std::printf(
      "    events stored in \"tolva-bills\": %llu of about %.0f changes made with events on\n",
      static_cast<unsigned long long>(StreamMessages(peers.NatsUrl())), made);
  return 0;
}
