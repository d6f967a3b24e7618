// Bills on FerretDB under writes that meet, through two service processes
// (the real executable) on one database:
//
//  (a) 50 rounds of 10 sign-offs raced by 10 updates of the same bill, each
//      update writing a member of its own. Per round: the signers missing
//      from the bill, those listed twice, and the members an update wrote
//      that the bill does not hold; beside it, the store's own loss in the
//      same shape without the service: 10 concurrent raw "$set"s of
//      distinct members on one document, and how many of them it keeps.
//  (b) the bill update and sign-off rates at 16 clients on one process,
//      for this build's service beside a reference executable (the first
//      argument, e.g. the previous commit's build; none: this build alone).
//      Updates all go to one bill; sign-offs of 16 managers go to the same
//      bill at once, bill after bill. The reference's rate over ours is the
//      price of what differs between the two.
//
//   PATH=$PWD/.deps/bin:$PATH build/bench/tolva_bill_race_bench [reference-tolva]
//
// Prints figures only; the service's lines go to its own files.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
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
using testing::kRaceMember;
using testing::ManagerId;

constexpr int kRounds = 50;
constexpr int kRacers = testing::kRaceMembers;  // sign-offs, and updates, per round
constexpr int kClients = 16;
constexpr double kSeconds = 5.0;
constexpr const char* kPack = "66b000000000000000000001";
constexpr const char* kCategory = "竞速";

void Seed(db::MongoDB& mongo) {
  const char* dbname = mongo.database().name().c_str();
  Insert(mongo, dbname, "cates",
         BCON_NEW("name", BCON_UTF8(kCategory), "letterName", BCON_UTF8("JS")));
  for (int i = 0; i < kClients; ++i) {
    bson_oid_t id;
    bson_oid_init_from_string(&id, ManagerId(i).c_str());
    Insert(mongo, "tessary-user", "users",
           BCON_NEW("_id", BCON_OID(&id), "name", BCON_UTF8("经理"), "roles", "[",
                    BCON_UTF8("manager"), "]"));
  }
}

// A product bill stored directly (the benchmark's bills need no serial
// number of their own); its id.
std::string RawBill(db::MongoDB& mongo) {
  return bench::RawProductBill(mongo, kPack, kCategory, "JS-000000");
}

std::string JsonText(const rapidjson::Value& v) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  v.Accept(w);
  return out.GetString();
}

struct RoundLoss {
  int lost_signers = 0, twice = 0, lost_members = 0, failed = 0;
};

// One round of (a) through the two processes.
RoundLoss ServiceRound(db::MongoDB& mongo, const std::vector<int>& ports, int round) {
  const std::string bill = RawBill(mongo);
  std::vector<std::string> answers(2 * kRacers);
  std::latch start(2 * kRacers);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRacers; ++i) {
    clients.emplace_back([&, i] {
      testing::KeepAliveClient conn(ports[i % ports.size()]);
      start.arrive_and_wait();
      answers[i] = conn.Post("/tolva/bill/product/review/" + bill, TokenAs(ManagerId(i)), "");
    });
    clients.emplace_back([&, i] {
      testing::KeepAliveClient conn(ports[(i + 1) % ports.size()]);
      const std::string body = R"({"_id":")" + bill + R"(","type":")" + kCategory + R"(",")" +
                               kRaceMember[i].key + "\":" + kRaceMember[i].value(round) + "}";
      start.arrive_and_wait();
      answers[kRacers + i] = conn.Post("/tolva/bill/product/update", "", body);
    });
  }
  for (auto& t : clients) t.join();
  RoundLoss loss;
  for (const std::string& a : answers) loss.failed += Succeeded(a) ? 0 : 1;

  testing::KeepAliveClient conn(ports[0]);
  rapidjson::Document detail;
  detail.Parse(conn.Get("/tolva/bill/product/detail/" + bill).c_str());
  if (!detail.IsObject() || !detail.HasMember("result") || !detail["result"].IsObject())
    Die("the bill's detail did not read");
  const rapidjson::Value& b = detail["result"];
  std::multiset<std::string> listed;
  if (b["signUsers"].IsArray()) {
    for (const auto& id : b["signUsers"].GetArray()) listed.insert(id.GetString());
  }
  for (int i = 0; i < kRacers; ++i) {
    const size_t n = listed.count(ManagerId(i));
    if (n == 0) ++loss.lost_signers;
    if (n > 1) loss.twice += static_cast<int>(n - 1);
  }
  for (const testing::RaceMember& m : kRaceMember) {
    if (JsonText(b[m.key]) != m.value(round)) ++loss.lost_members;
  }
  return loss;
}

// The store's own loss: kRacers concurrent "$set"s of distinct members on
// one document, each on its own connection; how many members it lost.
int RawRound(db::MongoDB& mongo) {
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  const char* dbname = mongo.database().name().c_str();
  Insert(mongo, dbname, "raw-race", BCON_NEW("_id", BCON_OID(&id)));
  std::latch start(kRacers);
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kRacers; ++i) {
    writers.emplace_back([&, i] {
      mongoc_client_t* client = mongoc_client_pool_pop(mongo.pool());
      mongoc_collection_t* coll = mongoc_client_get_collection(client, dbname, "raw-race");
      bson_t* filter = BCON_NEW("_id", BCON_OID(&id));
      const std::string key = "m" + std::to_string(i);
      bson_t* update = BCON_NEW("$set", "{", key.c_str(), BCON_INT32(i), "}");
      bson_error_t err;
      start.arrive_and_wait();
      if (!mongoc_collection_update_one(coll, filter, update, nullptr, nullptr, &err)) ++failed;
      bson_destroy(update);
      bson_destroy(filter);
      mongoc_collection_destroy(coll);
      mongoc_client_pool_push(mongo.pool(), client);
    });
  }
  for (auto& t : writers) t.join();
  if (failed) Die("a raw $set failed");
  db::Collection coll = mongo.GetCollection("raw-race");
  bson_t* filter = BCON_NEW("_id", BCON_OID(&id));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll.get(), filter, nullptr, nullptr);
  const bson_t* doc = nullptr;
  int kept = 0;
  if (mongoc_cursor_next(cursor, &doc)) kept = static_cast<int>(bson_count_keys(doc)) - 1;
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  return kRacers - kept;
}

struct Rates {
  double updates = 0, signoffs = 0;
};

// The bills of one measurement of (b): one for the updates, and more for
// the sign-offs than a run reaches. All are made before anything is
// timed, so every measurement meets a collection of the same size.
struct Pool {
  std::string hot;
  std::vector<std::string> bills;
};

Pool MakePool(db::MongoDB& mongo) {
  Pool p{RawBill(mongo), {}};
  for (int i = 0; i < 600; ++i) p.bills.push_back(RawBill(mongo));
  return p;
}

// (b) against one service process: updates of one bill, then sign-offs of
// 16 managers meeting on each bill in turn.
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

}  // namespace

int main(int argc, char** argv) {
  const std::string reference = argc > 1 ? argv[1] : "";
  testing::Peers peers;
  const std::string dsn = peers.MongoDsn("benchrace");
  auto connected = db::MongoDB::Connect(dsn);
  if (!connected.ok()) Die(connected.error().message());
  std::shared_ptr<db::MongoDB> mongo = *connected;
  Seed(*mongo);

  {
    testing::ServiceProcess one(peers, dsn), two(peers, dsn);
    const std::vector<int> ports = {one.port(), two.port()};
    std::printf(
        "(a) %d rounds: %d sign-offs raced by %d updates (a member each) of one product bill,\n"
        "    two service processes on one FerretDB; beside it the store alone: %d concurrent\n"
        "    raw $set of distinct members on one document\n",
        kRounds, kRacers, kRacers, kRacers);
    std::printf("    %5s  %12s  %12s  %12s  %8s  |  %s\n", "round", "lost signers", "listed twice",
                "lost members", "failed", "raw: lost members");
    RoundLoss total;
    int raw_total = 0;
    for (int round = 0; round < kRounds; ++round) {
      RoundLoss l = ServiceRound(*mongo, ports, round);
      int raw = RawRound(*mongo);
      std::printf("    %5d  %12d  %12d  %12d  %8d  |  %d of %d\n", round + 1, l.lost_signers,
                  l.twice, l.lost_members, l.failed, raw, kRacers);
      total.lost_signers += l.lost_signers;
      total.twice += l.twice;
      total.lost_members += l.lost_members;
      total.failed += l.failed;
      raw_total += raw;
    }
    std::printf("    total  %12d  %12d  %12d  %8d  |  %d of %d\n", total.lost_signers, total.twice,
                total.lost_members, total.failed, raw_total, kRounds * kRacers);
  }

  std::printf("(b) %d clients, keep-alive, one service process, %.0f s per figure, two runs each\n",
              kClients, kSeconds);
  Rates ours, theirs;
  std::vector<Pool> pools;
  for (int i = 0; i < 4; ++i) pools.push_back(MakePool(*mongo));
  // Alternating which goes first: reference, ours; ours, reference.
  for (int run = 0; run < 2; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool reference_now = (turn == 0) == (run == 0);
      const Pool& pool = pools[2 * run + turn];
      if (reference_now) {
        if (reference.empty()) continue;
        testing::ServiceProcess ref(peers, dsn, reference);
        Rates r = MeasureRates(pool, ref.port());
        theirs.updates += r.updates / 2;
        theirs.signoffs += r.signoffs / 2;
      } else {
        testing::ServiceProcess current(peers, dsn);
        Rates r = MeasureRates(pool, current.port());
        ours.updates += r.updates / 2;
        ours.signoffs += r.signoffs / 2;
      }
    }
  }
  std::printf("    %-28s %10s %10s\n", "", "updates/s", "sign-offs/s");
  std::printf("    %-28s %10.1f %10.1f\n", "this build", ours.updates, ours.signoffs);
  if (reference.empty()) {
    std::printf("    (no reference executable given)\n");
  } else {
    std::printf("    %-28s %10.1f %10.1f\n", "reference", theirs.updates, theirs.signoffs);
    std::printf("    %-28s %10.2f %10.2f   (target >= 0.90)\n", "ratio this / reference",
                ours.updates / theirs.updates, ours.signoffs / theirs.signoffs);
    std::printf("    reference: %s\n", reference.c_str());
  }
  return 0;
}
