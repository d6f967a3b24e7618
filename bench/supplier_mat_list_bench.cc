// GET /supplier/mat/list with size 100 (one supplier's page of material
// prices, each joined with its material) through the real HTTP service on
// keep-alive loopback connections, against the store round trips such a
// joined page needs at the least, made with plain libmongoc calls: one find
// of the page and one "$in" find of its materials. Both run in one program
// on one FerretDB (started here on a free loopback port) through the same
// client pool, from 16 threads each, twice, alternating; the totals are
// compared. The list route needs the supplier's entries counted for its
// "total"; it reads one entry past the page, and a page that turns out to
// be the last (as here) gets its total without the count. The figure of the
// reference with a count added is printed beside it, for what a count costs.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client_test_util.h"
#include "api/routes/register.h"
#include "api/service.h"
#include "calls_per_second.h"
#include "codec/document.h"
#include "db/mongo.h"
#include "support/http_service.h"
#include "support/keep_alive_client.h"
#include "support/peers.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr double kSeconds = 10.0;
constexpr int kMaterials = 2000;
constexpr int kSuppliers = 20;
constexpr int kPricesPerSupplier = 100;  // one page of size 100 each

std::string Token() {
  return testing::SignToken(
      R"({"alg":"HS256","typ":"JWT"})",
      R"({"id":"b","phone":"1","role":"r","parent":"65a1b2c3d4e5f60718293a4b","state":1,"exp":)" +
          std::to_string(testing::UnixNow() + 24 * 3600) + "}",
      testing::kTestJwtKey);
}

void Die(const char* what, const char* message) {
  std::fprintf(stderr, "%s: %s\n", what, message);
  std::exit(1);
}

void InsertAll(db::MongoDB& mongo, const char* collection, std::vector<codec::Document>& docs) {
  db::Collection coll = mongo.GetCollection(collection);
  const bson_t* batch[1000];
  for (size_t at = 0; at < docs.size(); at += 1000) {
    size_t n = std::min<size_t>(1000, docs.size() - at);
    for (size_t k = 0; k < n; ++k) batch[k] = docs[at + k].get();
    bson_error_t err;
    if (!mongoc_collection_insert_many(coll.get(), batch, n, nullptr, nullptr, &err)) {
      Die("seed", err.message);
    }
  }
  docs.clear();
}

// kMaterials materials; supplier s prices materials s*100 .. s*100+99.
std::vector<bson_oid_t> Seed(db::MongoDB& mongo) {
  const int64_t t0 = 1704164645120;
  std::vector<bson_oid_t> materials(kMaterials);
  std::vector<codec::Document> docs;
  for (int i = 0; i < kMaterials; ++i) {
    bson_oid_init(&materials[i], nullptr);
    bson_t* d = docs.emplace_back().get();
    BSON_APPEND_OID(d, "_id", &materials[i]);
    BSON_APPEND_UTF8(d, "name", ("双胶纸 " + std::to_string(i)).c_str());
    BSON_APPEND_UTF8(d, "unit", "张");
    BSON_APPEND_DOUBLE(d, "price", 0.35 + i * 0.01);
    BSON_APPEND_UTF8(d, "norm", "787*1092");
    BSON_APPEND_UTF8(d, "category", "纸张");
    BSON_APPEND_UTF8(d, "remark", "常用");
    BSON_APPEND_DATE_TIME(d, "createTime", t0 + i);
    BSON_APPEND_DATE_TIME(d, "updateTime", t0 + i);
  }
  InsertAll(mongo, "material", docs);

  // Prices are entered over time for every supplier, so one supplier's
  // entries lie spread over the collection.
  std::vector<bson_oid_t> suppliers(kSuppliers);
  for (bson_oid_t& s : suppliers) bson_oid_init(&s, nullptr);
  for (int k = 0; k < kPricesPerSupplier; ++k) {
    for (int s = 0; s < kSuppliers; ++s) {
      bson_oid_t id;
      bson_oid_init(&id, nullptr);
      bson_t* d = docs.emplace_back().get();
      BSON_APPEND_OID(d, "_id", &id);
      BSON_APPEND_OID(d, "productId", &materials[(s * kPricesPerSupplier + k) % kMaterials]);
      BSON_APPEND_OID(d, "supplierId", &suppliers[s]);
      BSON_APPEND_DOUBLE(d, "price", 0.5 + k * 0.01);
      BSON_APPEND_DATE_TIME(d, "createTime", t0 + k);
      BSON_APPEND_DATE_TIME(d, "updateTime", t0 + k);
    }
  }
  InsertAll(mongo, "supplier-mats", docs);
  return suppliers;
}

std::string Hex(const bson_oid_t& oid) {
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return hex;
}

// The store round trips of one joined page, by hand: the supplier's page
// (projected as the route projects it), then its materials with one "$in".
// With `count`, the count of the supplier's entries too.
bool RawJoinedPage(db::MongoDB& mongo, const bson_oid_t& supplier, bool count) {
  mongoc_client_t* client = mongoc_client_pool_pop(mongo.pool());
  const char* dbname = mongo.database().name().c_str();
  mongoc_collection_t* prices = mongoc_client_get_collection(client, dbname, "supplier-mats");
  mongoc_collection_t* materials = mongoc_client_get_collection(client, dbname, "material");

  bson_t* filter = BCON_NEW("supplierId", BCON_OID(&supplier));
  bson_t* opts = BCON_NEW("projection", "{", "price", BCON_INT32(1), "supplierId", BCON_INT32(1),
                          "productId", BCON_INT32(1), "updateTime", BCON_INT32(1), "_id",
                          BCON_INT32(1), "}", "limit", BCON_INT64(100), "skip", BCON_INT64(0));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(prices, filter, opts, nullptr);
  bson_t ids_filter = BSON_INITIALIZER, in, ids;
  BSON_APPEND_DOCUMENT_BEGIN(&ids_filter, "_id", &in);
  BSON_APPEND_ARRAY_BEGIN(&in, "$in", &ids);
  const bson_t* doc;
  int entries = 0, wanted = 0;
  bson_iter_t it;
  char key[16];
  while (mongoc_cursor_next(cursor, &doc)) {
    if (bson_iter_init_find(&it, doc, "productId") && BSON_ITER_HOLDS_OID(&it)) {
      const char* k;
      bson_uint32_to_string(wanted++, &k, key, sizeof key);
      bson_append_oid(&ids, k, -1, bson_iter_oid(&it));
    }
    ++entries;
  }
  bson_error_t err;
  bool ok = !mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  bson_append_array_end(&in, &ids);
  bson_append_document_end(&ids_filter, &in);

  cursor = mongoc_collection_find_with_opts(materials, &ids_filter, nullptr, nullptr);
  int joined = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++joined;
  ok = ok && !mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  if (count) {
    ok = ok && mongoc_collection_count_documents(prices, filter, nullptr, nullptr, nullptr, &err) ==
                   kPricesPerSupplier;
  }

  bson_destroy(&ids_filter);
  bson_destroy(opts);
  bson_destroy(filter);
  mongoc_collection_destroy(materials);
  mongoc_collection_destroy(prices);
  mongoc_client_pool_push(mongo.pool(), client);
  return ok && entries == kPricesPerSupplier && joined == kPricesPerSupplier;
}

// Calls `op(thread, call)` from kThreads threads for kSeconds; answers calls
// per second.
template <class Op>
double Rate(Op op) {
  return bench::CallsPerSecond(kThreads, kSeconds, "a call failed", op);
}

}  // namespace

int main() {
  // Figures go to the real standard output; the service's lines do not.
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  if (!report || !std::freopen("/dev/null", "w", stdout)) Die("stdout", "cannot redirect");

  tolva::testing::Peers peers(tolva::testing::Peers::MongoOnly());
  auto connected = db::MongoDB::Connect(peers.MongoDsn("bench"));
  if (!connected.ok()) Die("connect", connected.error().message().c_str());
  std::shared_ptr<db::MongoDB> mongo = *connected;
  const std::vector<bson_oid_t> suppliers = Seed(*mongo);

  testing::ServiceHarness service(testing::TestAppConf(), mongo);
  const int port = service.port();
  const std::string token = Token();

  std::vector<std::string> targets;
  for (const bson_oid_t& s : suppliers) {
    targets.push_back("/tolva/supplier/mat/list?page=1&size=100&query=%7B%22supplierId%22%3A%22" +
                      Hex(s) + "%22%7D");
  }

  // Both sides answer the same joined page before anything is timed.
  {
    testing::KeepAliveClient conn(port);
    rapidjson::Document d;
    std::string body = conn.Get(targets[0], token);
    d.Parse(body.c_str());
    if (d.HasParseError() || !d.IsObject() || d["errorNo"].GetInt() != 200 ||
        d["result"]["total"].GetInt() != kPricesPerSupplier ||
        d["result"]["list"].Size() != static_cast<unsigned>(kPricesPerSupplier)) {
      Die("route", body.c_str());
    }
    for (const auto& entry : d["result"]["list"].GetArray()) {
      if (std::string(entry["matInfo"]["_id"].GetString()) != entry["productId"].GetString()) {
        Die("route", "an entry is joined with another material");
      }
    }
    if (!RawJoinedPage(*mongo, suppliers[0], true)) Die("raw", "the page differs");
  }

  std::vector<std::unique_ptr<testing::KeepAliveClient>> conns;
  for (int t = 0; t < kThreads; ++t)
    conns.push_back(std::make_unique<testing::KeepAliveClient>(port));
  auto ours = [&](int t, long call) {
    std::string body = conns[t]->Get(targets[(t + call) % kSuppliers], token);
    return body.compare(0, 14, "{\"errorNo\":200") == 0;
  };
  auto raw = [&](int t, long call) {
    return RawJoinedPage(*mongo, suppliers[(t + call) % kSuppliers], false);
  };
  auto raw_count = [&](int t, long call) {
    return RawJoinedPage(*mongo, suppliers[(t + call) % kSuppliers], true);
  };

  double ours_rate = 0, raw_rate = 0, raw_count_rate = 0;
  for (int round = 0; round < 2; ++round) {
    raw_rate += Rate(raw) / 2;
    ours_rate += Rate(ours) / 2;
    raw_count_rate += Rate(raw_count) / 2;
  }
  conns.clear();

  std::fprintf(report,
               "GET /supplier/mat/list size 100, one supplier's page joined with its materials\n"
               "(%d materials, %d suppliers x %d prices), %d threads, keep-alive\n",
               kMaterials, kSuppliers, kPricesPerSupplier, kThreads);
  std::fprintf(report, "%-44s %10.1f pages/s\n",
               "ours (HTTP, page + $in join; no count on a last page)", ours_rate);
  std::fprintf(report, "%-44s %10.1f pages/s\n", "raw libmongoc find + $in find", raw_rate);
  std::fprintf(report, "%-44s %10.1f pages/s\n", "raw libmongoc find + $in find + count",
               raw_count_rate);
  std::fprintf(report, "ratio ours / raw: %.2f (target >= 0.8)\n", ours_rate / raw_rate);
  std::fprintf(report, "ratio ours / raw with the count: %.2f\n", ours_rate / raw_count_rate);
  std::fclose(report);
  return 0;
}
