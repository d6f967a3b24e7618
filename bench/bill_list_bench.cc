// GET /bill/purchase/list with a range of days (page 10, size 10, of 50,000
// bills that all lie in the range) through the real HTTP service on
// keep-alive loopback connections, against the store round trips such a
// page needs, made with plain libmongoc calls: the find with the
// "createTime" range, newest first, skip 90, limit 10, and the count of the
// range. Both run in one program on one FerretDB (started here on a free
// loopback port) through the same client pool, from 4 threads each, twice,
// alternating; the totals are compared.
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

#include "api/routes/register.h"
#include "api/service.h"
#include "base/time.h"
#include "codec/document.h"
#include "db/mongo.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/keep_alive_client.h"
#include "support/peers.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
// Each page scans and sorts the whole range on FerretDB (seconds under
// load), so each thread asks for a fixed number of pages rather than for
// as many as fit in a time.
constexpr int kPagesPerThread = 3;
constexpr int kBills = 50000;
constexpr int kDays = 100;  // from 2024-01-01, kBills / kDays a day
constexpr int kPage = 10;
constexpr int kSize = 10;
constexpr const char* kFirstDay = "2024-01-01";
constexpr const char* kLastDay = "2024-04-30";

void Die(const char* what, const char* message) {
  std::fprintf(stderr, "%s: %s\n", what, message);
  std::exit(1);
}

// kBills purchase bills, kBills / kDays on each day, at distinct times.
void Seed(db::MongoDB& mongo) {
  const int64_t day0 = getTimeRange(kFirstDay, kFirstDay).first.millis();
  db::Collection bills = mongo.GetCollection("bill-purchase");
  std::vector<codec::Document> docs;
  const bson_t* batch[1000];
  bson_oid_t pack, plan, supplier;
  bson_oid_init(&pack, nullptr);
  bson_oid_init(&plan, nullptr);
  bson_oid_init(&supplier, nullptr);
  for (int i = 0; i < kBills; ++i) {
    const int64_t at = day0 + static_cast<int64_t>(i % kDays) * 86400000 + (i / kDays) * 1000;
    char serial[32];
    std::snprintf(serial, sizeof serial, "CG-%06d", i + 1);
    bson_t* d = docs.emplace_back().get();
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    BSON_APPEND_OID(d, "_id", &id);
    BSON_APPEND_OID(d, "packId", &pack);
    BSON_APPEND_OID(d, "planId", &plan);
    BSON_APPEND_OID(d, "supplierId", &supplier);
    BSON_APPEND_UTF8(d, "userName", "采购员");
    BSON_APPEND_UTF8(d, "type", "纸张");
    BSON_APPEND_UTF8(d, "status", i % 3 ? "created" : "complete");
    BSON_APPEND_INT32(d, "reviewed", -1);
    BSON_APPEND_DATE_TIME(d, "createTime", at);
    BSON_APPEND_DATE_TIME(d, "updateTime", at);
    BSON_APPEND_UTF8(d, "supplier", "华南纸业");
    BSON_APPEND_UTF8(d, "sendTo", "一号库");
    BSON_APPEND_UTF8(d, "productName", "礼盒");
    BSON_APPEND_UTF8(d, "serialNumber", serial);
    BSON_APPEND_DOUBLE(d, "budgetAmount", 4250);
    if (docs.size() == 1000 || i + 1 == kBills) {
      for (size_t k = 0; k < docs.size(); ++k) batch[k] = docs[k].get();
      bson_error_t err;
      if (!mongoc_collection_insert_many(bills.get(), batch, docs.size(), nullptr, nullptr, &err)) {
        Die("seed", err.message);
      }
      docs.clear();
    }
  }
}

// The ids of the page, from the raw find and count; empty when either
// failed or the count is not every bill.
std::vector<std::string> RawPage(db::MongoDB& mongo) {
  auto [start, end] = getTimeRange(kFirstDay, kLastDay);
  mongoc_client_t* client = mongoc_client_pool_pop(mongo.pool());
  mongoc_collection_t* bills =
      mongoc_client_get_collection(client, mongo.database().name().c_str(), "bill-purchase");
  bson_t* filter = BCON_NEW("createTime", "{", "$gte", BCON_DATE_TIME(start.millis()), "$lte",
                            BCON_DATE_TIME(end.millis()), "}");
  bson_t* opts = BCON_NEW("sort", "{", "createTime", BCON_INT32(-1), "}", "limit",
                          BCON_INT64(kSize), "skip", BCON_INT64(kSize * (kPage - 1)));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(bills, filter, opts, nullptr);
  std::vector<std::string> ids;
  const bson_t* doc;
  bson_iter_t it;
  while (mongoc_cursor_next(cursor, &doc)) {
    if (!bson_iter_init_find(&it, doc, "_id")) continue;
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    ids.push_back(hex);
  }
  bson_error_t err;
  bool ok = !mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  ok = ok &&
       mongoc_collection_count_documents(bills, filter, nullptr, nullptr, nullptr, &err) == kBills;
  bson_destroy(opts);
  bson_destroy(filter);
  mongoc_collection_destroy(bills);
  mongoc_client_pool_push(mongo.pool(), client);
  if (!ok) ids.clear();
  return ids;
}

// Calls `op(thread)` kPagesPerThread times from each of kThreads threads;
// answers calls per second.
template <class Op>
double Rate(Op op) {
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kPagesPerThread; ++call) {
        if (!op(t)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) Die("bench", "a page failed");
  return kThreads * kPagesPerThread / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // Figures go to the real standard output; the service's lines do not.
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  if (!report || !std::freopen("/dev/null", "w", stdout)) Die("stdout", "cannot redirect");

  tolva::testing::Peers peers(tolva::testing::Peers::MongoOnly());
  auto connected = db::MongoDB::Connect(peers.MongoDsn("benchbilllist"));
  if (!connected.ok()) Die("connect", connected.error().message().c_str());
  std::shared_ptr<db::MongoDB> mongo = *connected;
  Seed(*mongo);

  testing::ServiceHarness service(testing::TestAppConf(), mongo);
  const int port = service.port();
  const std::string target = "/tolva/bill/purchase/list?page=" + std::to_string(kPage) +
                             "&size=" + std::to_string(kSize) + "&query=%7B%22startTime%22%3A%22" +
                             kFirstDay + "%22%2C%22endTime%22%3A%22" + kLastDay + "%22%7D";

  // Both sides answer the same page before anything is timed.
  {
    testing::KeepAliveClient conn(port);
    std::string body = conn.Get(target);
    rapidjson::Document d;
    d.Parse(body.c_str());
    if (d.HasParseError() || !d.IsObject() || d["errorNo"].GetInt() != 200 ||
        d["result"]["total"].GetInt() != kBills) {
      Die("route", body.substr(0, 300).c_str());
    }
    std::vector<std::string> ours;
    for (const auto& bill : d["result"]["list"].GetArray()) ours.push_back(bill["_id"].GetString());
    std::vector<std::string> raw = RawPage(*mongo);
    if (raw.size() != static_cast<size_t>(kSize) || ours != raw) Die("route", "the pages differ");
  }

  std::vector<std::unique_ptr<testing::KeepAliveClient>> conns;
  auto ours = [&](int t) { return conns[t]->Get(target).compare(0, 14, "{\"errorNo\":200") == 0; };
  auto raw = [&](int) { return RawPage(*mongo).size() == static_cast<size_t>(kSize); };
  double ours_rate = 0, raw_rate = 0;
  for (int round = 0; round < 2; ++round) {
    raw_rate += Rate(raw) / 2;
    // Fresh connections: the server closes those left idle while the
    // reference ran.
    conns.clear();
    for (int t = 0; t < kThreads; ++t)
      conns.push_back(std::make_unique<testing::KeepAliveClient>(port));
    ours_rate += Rate(ours) / 2;
  }
  conns.clear();

  std::fprintf(report,
               "GET /bill/purchase/list page %d size %d, startTime %s endTime %s (all %d bills of\n"
               "%d days in the range), %d threads x %d pages, keep-alive, FerretDB on SQLite\n",
               kPage, kSize, kFirstDay, kLastDay, kBills, kDays, kThreads, kPagesPerThread);
  std::fprintf(report, "%-48s %8.2f pages/s\n", "ours (HTTP; range find + count)", ours_rate);
  std::fprintf(report, "%-48s %8.2f pages/s\n", "raw libmongoc find + count", raw_rate);
  std::fprintf(report, "ratio ours / raw: %.2f (target >= 0.85)\n", ours_rate / raw_rate);
  std::fclose(report);
  return 0;
}
