// POST /bill/purchase/create through the real HTTP service on keep-alive
// loopback connections, from 32 clients at once, against the store round
// trips of a create made with plain libmongoc calls, two of them writes:
// the category by name, the counter advanced by findAndModify "$inc"
// (created on first use), the caller's user record, and the insert of the
// bill. Both run in one program on one FerretDB (started here on a free
// loopback port) through the same client pool, in turn, four times; the
// totals are compared. The route numbers with two writes too (the claim of
// its number, the bill; its counter in the background) and writes the
// bill's history entry besides; the store writes it made per bill are
// counted from its store figures. How many numbers
// each side handed out more than once is printed beside its rate: the
// reference's "$inc" is a read and a write on FerretDB, so it repeats
// numbers under load.
//
// Two shapes: every client numbering one letter code (one hot counter), and
// each client its own letter code.
//
// Prints the rates and ours / raw (higher is better for us). The service's
// own lines (access log, request lines) go to /dev/null.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/register.h"
#include "api/service.h"
#include "calls_per_second.h"
#include "db/mongo.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/keep_alive_client.h"
#include "support/peers.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
// Short rounds, taken in turn, so that a change in the machine's load
// falls on both sides alike.
constexpr double kSeconds = 4.0;
constexpr int kRounds = 4;
constexpr const char* kUser = "66e0000000000000000000a1";
constexpr const char* kPack = "66b000000000000000000001";
constexpr const char* kPlan = "66b000000000000000000002";

void Die(const char* what, const char* message) {
  std::fprintf(stderr, "%s: %s\n", what, message);
  std::exit(1);
}

std::string Token() {
  return testing::SignToken(R"({"alg":"HS256","typ":"JWT"})",
                            std::string(R"({"id":"b","phone":"1","role":"r","parent":")") + kUser +
                                R"(","state":1,"exp":)" +
                                std::to_string(testing::UnixNow() + 24 * 3600) + "}",
                            testing::kTestJwtKey);
}

// The categories: "热门" (letter code HOT) for every client of the hot
// shape, "类<n>" (C<n>) for client n of the spread shape; the references
// number "raw" categories of their own, so they never touch the route's
// counters.
std::string Category(bool raw, bool hot, int client) {
  return std::string(raw ? "raw" : "") + (hot ? "热门" : "类" + std::to_string(client));
}

void Seed(db::MongoDB& mongo) {
  db::Collection cates = mongo.GetCollection("cates");
  for (bool raw : {false, true}) {
    for (int c = -1; c < kClients; ++c) {
      bool hot = c < 0;
      std::string name = Category(raw, hot, c);
      std::string letter = std::string(raw ? "R" : "") + (hot ? "HOT" : "C" + std::to_string(c));
      bson_t* d =
          BCON_NEW("name", BCON_UTF8(name.c_str()), "letterName", BCON_UTF8(letter.c_str()));
      bson_error_t err;
      if (!mongoc_collection_insert_one(cates.get(), d, nullptr, nullptr, &err))
        Die("seed", err.message);
      bson_destroy(d);
    }
  }
  db::Collection users = mongo.GetDbCollection("tessary-user", "users");
  bson_oid_t id;
  bson_oid_init_from_string(&id, kUser);
  bson_t* u = BCON_NEW("_id", BCON_OID(&id), "name", BCON_UTF8("采购员"), "roles", "[",
                       BCON_UTF8("staff"), "]");
  bson_error_t err;
  if (!mongoc_collection_insert_one(users.get(), u, nullptr, nullptr, &err))
    Die("seed", err.message);
  bson_destroy(u);
}

// The body every create sends (one paper item).
std::string Body(const std::string& type) {
  return std::string(R"({"packId":")") + kPack + R"(","planId":")" + kPlan + R"(","type":")" +
         type +
         R"(","supplier":"华南纸业","sendTo":"一号库","productName":"礼盒",)"
         R"("papers":[{"name":"白卡纸","norm":"350","width":"787","height":"1092","price":0.85,)"
         R"("priceUnit":"元/张","orderCount":5000,"deliveryTime":"2024-03-01T00:00:00Z"}],)"
         R"("budgetAmount":4250})";
}

// The numbers the reference was handed, to count those handed out twice.
struct Handed {
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> numbers;  // by letter code
  long Twice() {
    long twice = 0;
    for (auto& [letter, got] : numbers) {
      std::sort(got.begin(), got.end());
      twice += static_cast<long>(got.size() - std::set<int64_t>(got.begin(), got.end()).size());
    }
    return twice;
  }
};

// The four round trips of one create, by hand.
bool RawCreate(db::MongoDB& mongo, const std::string& type, Handed& handed) {
  mongoc_client_t* client = mongoc_client_pool_pop(mongo.pool());
  const char* dbname = mongo.database().name().c_str();
  mongoc_collection_t* cates = mongoc_client_get_collection(client, dbname, "cates");
  mongoc_collection_t* counters = mongoc_client_get_collection(client, dbname, "increment");
  mongoc_collection_t* users = mongoc_client_get_collection(client, "tessary-user", "users");
  mongoc_collection_t* bills = mongoc_client_get_collection(client, dbname, "bill-purchase");
  bool ok = false;
  bson_error_t err;
  const bson_t* doc;

  std::string letter;
  bson_t* by_name = BCON_NEW("name", BCON_UTF8(type.c_str()));
  bson_t* cate_opts = BCON_NEW("projection", "{", "letterName", BCON_INT32(1), "}", "sort", "{",
                               "_id", BCON_INT32(-1), "}", "limit", BCON_INT64(1));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(cates, by_name, cate_opts, nullptr);
  bson_iter_t it;
  if (mongoc_cursor_next(cursor, &doc) && bson_iter_init_find(&it, doc, "letterName"))
    letter = bson_iter_utf8(&it, nullptr);
  mongoc_cursor_destroy(cursor);

  bson_t* by_letter = BCON_NEW("type", BCON_UTF8(letter.c_str()));
  bson_t* inc = BCON_NEW("$inc", "{", "index", BCON_INT32(1), "}");
  bson_t reply;
  int64_t number = 0;
  if (!letter.empty()) {
    bool advanced = mongoc_collection_find_and_modify(counters, by_letter, nullptr, inc, nullptr,
                                                      false, true, true, &reply, &err);
    bson_iter_t value;
    if (advanced && bson_iter_init_find(&it, &reply, "value") && bson_iter_recurse(&it, &value) &&
        bson_iter_find(&value, "index")) {
      number = bson_iter_as_int64(&value);
    }
    bson_destroy(&reply);
  }

  bson_oid_t user_id;
  bson_oid_init_from_string(&user_id, kUser);
  bson_t* by_id = BCON_NEW("_id", BCON_OID(&user_id));
  bson_t* user_opts = BCON_NEW("projection", "{", "name", BCON_INT32(1), "avatar", BCON_INT32(1),
                               "city", BCON_INT32(1), "loginName", BCON_INT32(1), "roles",
                               BCON_INT32(1), "}", "limit", BCON_INT64(1));
  cursor = mongoc_collection_find_with_opts(users, by_id, user_opts, nullptr);
  std::string user_name;
  if (mongoc_cursor_next(cursor, &doc) && bson_iter_init_find(&it, doc, "name"))
    user_name = bson_iter_utf8(&it, nullptr);
  mongoc_cursor_destroy(cursor);

  if (number > 0 && !user_name.empty()) {
    char serial[64];
    std::snprintf(serial, sizeof serial, "%s-%06lld", letter.c_str(),
                  static_cast<long long>(number));
    bson_oid_t pack, plan;
    bson_oid_init_from_string(&pack, kPack);
    bson_oid_init_from_string(&plan, kPlan);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    bson_t* bill = BCON_NEW(
        "packId", BCON_OID(&pack), "planId", BCON_OID(&plan), "userId", BCON_OID(&user_id),
        "userName", BCON_UTF8(user_name.c_str()), "type", BCON_UTF8(type.c_str()), "status",
        BCON_UTF8("created"), "reviewed", BCON_INT32(-1), "createTime", BCON_DATE_TIME(now),
        "updateTime", BCON_DATE_TIME(now), "supplier", BCON_UTF8("华南纸业"), "sendTo",
        BCON_UTF8("一号库"), "productName", BCON_UTF8("礼盒"), "papers", "[", "{", "name",
        BCON_UTF8("白卡纸"), "norm", BCON_UTF8("350"), "width", BCON_UTF8("787"), "height",
        BCON_UTF8("1092"), "price", BCON_DOUBLE(0.85), "priceUnit", BCON_UTF8("元/张"),
        "orderCount", BCON_INT32(5000), "deliveryTime", BCON_DATE_TIME(1709251200000), "}", "]",
        "serialNumber", BCON_UTF8(serial), "budgetAmount", BCON_DOUBLE(4250));
    ok = mongoc_collection_insert_one(bills, bill, nullptr, nullptr, &err);
    bson_destroy(bill);
    std::lock_guard lock(handed.mu);
    handed.numbers[letter].push_back(number);
  }

  bson_destroy(user_opts);
  bson_destroy(by_id);
  bson_destroy(inc);
  bson_destroy(by_letter);
  bson_destroy(cate_opts);
  bson_destroy(by_name);
  mongoc_collection_destroy(bills);
  mongoc_collection_destroy(users);
  mongoc_collection_destroy(counters);
  mongoc_collection_destroy(cates);
  mongoc_client_pool_push(mongo.pool(), client);
  return ok;
}

// Calls `op(client)` from kClients threads for kSeconds; answers calls per
// second.
template <class Op>
double Rate(Op op) {
  return bench::CallsPerSecond(kClients, kSeconds, "a create failed",
                               [&](int client, long) { return op(client); });
}

// The store writes made through the service's handle so far.
uint64_t StoreWrites(const db::MongoDB& mongo) {
  uint64_t writes = 0;
  for (db::StoreOp op : {db::StoreOp::kInsert, db::StoreOp::kUpdate, db::StoreOp::kFindAndModify})
    writes += mongo.store_stats().of(op).latency.Read().count;
  return writes;
}

// The serial numbers of the route's bills, and how many of them were
// handed out more than once.
long RepeatedSerials(db::MongoDB& mongo, long* count) {
  db::Collection bills = mongo.GetCollection("bill-purchase");
  bson_t* filter = bson_new();
  bson_t* opts =
      BCON_NEW("projection", "{", "serialNumber", BCON_INT32(1), "type", BCON_INT32(1), "}");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(bills.get(), filter, opts, nullptr);
  std::set<std::string> seen;
  const bson_t* doc;
  bson_iter_t it;
  *count = 0;
  long repeated = 0;
  while (mongoc_cursor_next(cursor, &doc)) {
    if (bson_iter_init_find(&it, doc, "type") &&
        std::string(bson_iter_utf8(&it, nullptr)).rfind("raw", 0) == 0)
      continue;  // a reference's bill
    if (!bson_iter_init_find(&it, doc, "serialNumber"))
      Die("check", "a bill without a serial number");
    if (!seen.insert(bson_iter_utf8(&it, nullptr)).second) ++repeated;
    ++*count;
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) Die("check", err.message);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(filter);
  return repeated;
}

}  // namespace

int main() {
  // Figures go to the real standard output; the service's lines do not.
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  if (!report || !std::freopen("/dev/null", "w", stdout)) Die("stdout", "cannot redirect");

  tolva::testing::Peers peers(tolva::testing::Peers::MongoOnly());
  auto connected = db::MongoDB::Connect(peers.MongoDsn("benchbills"));
  if (!connected.ok()) Die("connect", connected.error().message().c_str());
  std::shared_ptr<db::MongoDB> mongo = *connected;
  Seed(*mongo);

  testing::ServiceHarness service(testing::TestAppConf(), mongo);
  const int port = service.port();
  const std::string token = Token();

  std::vector<std::unique_ptr<testing::KeepAliveClient>> conns;
  for (int t = 0; t < kClients; ++t)
    conns.push_back(std::make_unique<testing::KeepAliveClient>(port));
  // Both sides create a bill before anything is timed.
  {
    std::string answer =
        conns[0]->Post("/tolva/bill/purchase/create", token, Body(Category(false, true, 0)));
    if (answer.compare(0, 14, "{\"errorNo\":200") != 0) Die("route", answer.c_str());
    Handed first;
    if (!RawCreate(*mongo, Category(true, true, 0), first)) Die("raw", "the create failed");
  }

  struct Figures {
    double ours = 0, raw = 0;
    std::atomic<long> created{0};
    uint64_t writes = 0;
    Handed handed;
  } hot, spread;
  for (bool is_hot : {true, false}) {
    Figures& f = is_hot ? hot : spread;
    std::vector<std::string> bodies;
    for (int t = 0; t < kClients; ++t) bodies.push_back(Body(Category(false, is_hot, t)));
    auto ours = [&](int t) {
      bool ok = conns[t]
                    ->Post("/tolva/bill/purchase/create", token, bodies[t])
                    .compare(0, 14, "{\"errorNo\":200") == 0;
      if (ok) ++f.created;
      return ok;
    };
    auto raw = [&](int t) { return RawCreate(*mongo, Category(true, is_hot, t), f.handed); };
    for (int round = 0; round < kRounds; ++round) {
      f.raw += Rate(raw) / kRounds;
      const uint64_t before = StoreWrites(*mongo);
      f.ours += Rate(ours) / kRounds;
      // The counters the round left behind are written within a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      f.writes += StoreWrites(*mongo) - before;
    }
  }
  long created = 0;
  const long repeated = RepeatedSerials(*mongo, &created);
  conns.clear();

  std::fprintf(
      report,
      "POST /bill/purchase/create (serial + user lookup + insert), %d clients, keep-alive,\n"
      "FerretDB on SQLite; %ld bills of the route checked, %ld serial numbers on more than one\n",
      kClients, created, repeated);
  for (bool is_hot : {true, false}) {
    Figures& f = is_hot ? hot : spread;
    std::fprintf(report, "%s\n",
                 is_hot ? "one letter code for every client:" : "a letter code per client:");
    std::fprintf(report, "  %-52s %8.1f bills/s  (%.2f store writes per bill, counters included)\n",
                 "ours (HTTP; category, claim, user, insert, history)", f.ours,
                 f.created ? static_cast<double>(f.writes) / static_cast<double>(f.created) : 0.0);
    std::fprintf(report, "  %-52s %8.1f bills/s  (%ld numbers handed out twice)\n",
                 "raw libmongoc (category, $inc, user, insert)", f.raw, f.handed.Twice());
    std::fprintf(report, "  ratio ours / raw: %.2f (target >= 0.9, 0 numbers twice)\n",
                 f.ours / f.raw);
  }
  std::fclose(report);
  return 0;
}
