// What recording bill changes costs: the bill update and sign-off rates at
// 16 clients on one service process (the real executable on FerretDB and
// nats-server), side by side in one run:
//   on         this build: each change writes its history entry and queues
//              its event, which goes to the stream "tolva-bills"
//   events off this build with BillEvents: false (the history entry only)
//   reference  an executable that records nothing (the first argument, e.g.
//              the build before bill history; none: left out)
// in two shapes: each client updating its own bill and signing bills of its
// own ("own": the cost of each change), and all clients updating one bill
// and 16 managers signing each bill in turn ("shared": the race benchmark's
// shape, ruled by the bill's turns and claims). Each figure is the mean of
// three runs, the configurations taking turns, each measurement on a fresh
// database of the same size (FerretDB slows as its collections grow). The
// ratio on / reference is the price of history and events together.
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

#include "bill_bench_util.h"
#include "calls_per_second.h"
#include "db/mongo.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/keep_alive_client.h"
#include "support/peers.h"
#include "support/service_process.h"

namespace {

using namespace tolva;
using bench::Die;
using bench::Insert;
using bench::Succeeded;
using bench::TokenAs;
using testing::ManagerId;

constexpr int kClients = 16;
constexpr double kSeconds = 5.0;
constexpr int kRuns = 3;
constexpr const char* kPack = "66b000000000000000000001";
constexpr const char* kCategory = "变更";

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
  return bench::RawProductBill(mongo, kPack, kCategory, "BG-000000");
}

// The bills of one measurement, all made before anything is timed: each
// client's own bill to update and own bills to sign, and the bills all
// clients meet on.
// The pool is kept small: FerretDB finds a bill slower the more bills
// its collection holds.
struct Pool {
  std::vector<std::string> own;  // one per client
  std::string hot;
  // Signed by one manager each (client c takes every 16th from c), then by
  // all 16 in turn.
  std::vector<std::string> own_sign, shared_sign;
};

constexpr int kOwnSignBills = 960;
constexpr int kSharedSignBills = 600;

Pool MakePool(db::MongoDB& mongo) {
  Pool p;
  for (int c = 0; c < kClients; ++c) p.own.push_back(RawBill(mongo));
  p.hot = RawBill(mongo);
  for (int i = 0; i < kOwnSignBills; ++i) p.own_sign.push_back(RawBill(mongo));
  for (int i = 0; i < kSharedSignBills; ++i) p.shared_sign.push_back(RawBill(mongo));
  return p;
}

// Calls per second of the two shapes: each client on bills of its own,
// and all clients on the same bill (the race benchmark's shape).
struct Rates {
  double own_updates = 0, own_signoffs = 0, shared_updates = 0, shared_signoffs = 0;
  Rates& operator+=(const Rates& r) {
    own_updates += r.own_updates, own_signoffs += r.own_signoffs;
    shared_updates += r.shared_updates, shared_signoffs += r.shared_signoffs;
    return *this;
  }
};

Rates MeasureRates(const Pool& pool, int port) {
  Rates r;
  std::vector<std::unique_ptr<testing::KeepAliveClient>> conns;
  for (int c = 0; c < kClients; ++c)
    conns.push_back(std::make_unique<testing::KeepAliveClient>(port));
  std::vector<std::string> tokens;
  for (int c = 0; c < kClients; ++c) tokens.push_back(TokenAs(ManagerId(c)));
  auto update = [&](int c, long n, const std::string& bill) {
    const std::string body = R"({"_id":")" + bill + R"(","type":")" + kCategory +
                             R"(","remark":"r)" + std::to_string(c) + "-" + std::to_string(n) +
                             "\"}";
    return Succeeded(conns[c]->Post("/tolva/bill/product/update", "", body));
  };
  auto sign = [&](int c, const std::string& bill) {
    return Succeeded(conns[c]->Post("/tolva/bill/product/review/" + bill, tokens[c], ""));
  };
  r.own_updates = bench::CallsPerSecond(kClients, kSeconds, "an update failed",
                                        [&](int c, long n) { return update(c, n, pool.own[c]); });
  r.own_signoffs =
      bench::CallsPerSecond(kClients, kSeconds, "a sign-off failed", [&](int c, long n) {
        const long i = n * kClients + c;
        if (i >= kOwnSignBills) Die("more sign-offs than bills");
        return sign(c, pool.own_sign[i]);
      });
  r.shared_updates = bench::CallsPerSecond(kClients, kSeconds, "an update failed",
                                           [&](int c, long n) { return update(c, n, pool.hot); });
  r.shared_signoffs =
      bench::CallsPerSecond(kClients, kSeconds, "a sign-off failed", [&](int c, long n) {
        if (n >= kSharedSignBills) Die("more sign-offs than bills");
        return sign(c, pool.shared_sign[n]);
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
  Rates sum{};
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

  std::printf(
      "%d clients, keep-alive, one service process, %.0f s per figure, mean of %d runs;\n"
      "own: each client its own bills; shared: all on one bill (the race benchmark's shape)\n",
      kClients, kSeconds, kRuns);
  const char* row = "    %-6s %-24s %10.1f %10.1f %10.1f %10.1f\n";
  const char* head = "    %-6s %-24s %10s %10s %10s %10s\n";
  std::printf(head, "", "", "own upd/s", "own sig/s", "shr upd/s", "shr sig/s");
  for (int run = 0; run < kRuns; ++run) {
    // The configurations take turns, in the other order every other run.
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
      std::printf(row, ("run " + std::to_string(run + 1)).c_str(), c.name, r.own_updates,
                  r.own_signoffs, r.shared_updates, r.shared_signoffs);
      std::fflush(stdout);
      c.sum += r;
    }
  }
  for (const Config& c : configs) {
    std::printf(row, "mean", c.name, c.sum.own_updates / kRuns, c.sum.own_signoffs / kRuns,
                c.sum.shared_updates / kRuns, c.sum.shared_signoffs / kRuns);
  }
  const char* ratio = "    %-31s %10.2f %10.2f %10.2f %10.2f%s\n";
  auto print_ratio = [&](const char* name, const Rates& a, const Rates& b, const char* note) {
    std::printf(ratio, name, a.own_updates / b.own_updates, a.own_signoffs / b.own_signoffs,
                a.shared_updates / b.shared_updates, a.shared_signoffs / b.shared_signoffs, note);
  };
  const Rates& on = configs[0].sum;
  print_ratio("ratio on / events off", on, configs[1].sum, "");
  if (reference.empty()) {
    std::printf("    (no reference executable given)\n");
  } else {
    print_ratio("ratio on / reference", on, configs[2].sum, "   (target >= 0.85)");
    std::printf("    reference: %s\n", reference.c_str());
  }
  // Events still queued when a measured process was stopped are not
  // stored: what falls short is what the publisher had not caught up with.
  const double made =
      (on.own_updates + on.own_signoffs + on.shared_updates + on.shared_signoffs) * kSeconds;
  std::printf(
      "    events stored in \"tolva-bills\": %llu of about %.0f changes made with events on\n",
      static_cast<unsigned long long>(StreamMessages(peers.NatsUrl())), made);
  return 0;
}
