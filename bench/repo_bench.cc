// RepoPageSearch against the same store round trips made with plain
// libmongoc calls: page 1, size 10, sorted by "createTime" descending, over
// 10,000 stored documents, from 16 threads, both sides on one FerretDB
// (started here on a free loopback port) through the same client pool.
// Each side runs twice, alternating, and the totals are compared. Prints
// both rates and ours / raw (higher is better for us).
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calls_per_second.h"
#include "codec/document.h"
#include "db/mongo.h"
#include "db/repo/filter.h"
#include "db/repo/repo.h"
#include "support/peers.h"

namespace {

using tolva::codec::Document;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr int kDocs = 10000;
constexpr double kSeconds = 8.0;
const char* const kColl = "bench-bills";

void Fill(tolva::db::MongoDB& mongo) {
  tolva::db::Collection coll = mongo.GetCollection(kColl);
  for (int batch = 0; batch < kDocs / 1000; ++batch) {
    std::vector<Document> docs(1000);
    const bson_t* ptrs[1000];
    for (int k = 0; k < 1000; ++k) {
      const int i = batch * 1000 + k;
      bson_t* d = docs[k].get();
      ptrs[k] = d;
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      bson_append_oid(d, "_id", -1, &oid);
      bson_append_utf8(d, "serialNumber", -1, ("C" + std::to_string(100000 + i)).c_str(), -1);
      bson_append_utf8(d, "supplier", -1, "上海某某纸业有限公司", -1);
      bson_append_utf8(d, "status", -1, i % 2 ? "created" : "complete", -1);
      bson_append_int32(d, "reviewed", -1, -1);
      bson_append_double(d, "amount", -1, 12.5 * i);
      bson_append_date_time(d, "createTime", -1, 1704164645120 + int64_t(i) * 60000);
    }
    bson_error_t error;
    if (!mongoc_collection_insert_many(coll.get(), ptrs, 1000, nullptr, nullptr, &error)) {
      std::fprintf(stderr, "insert: %s\n", error.message);
      std::exit(1);
    }
  }
}

// Calls `op` from kThreads threads for kSeconds; answers calls per second.
template <class Op>
double Rate(Op op) {
  return tolva::bench::CallsPerSecond(kThreads, kSeconds, "a call failed",
                                      [&](int, long) { return op(); });
}

}  // namespace

int main() {
  tolva::testing::Peers peers(tolva::testing::Peers::MongoOnly());
  auto connected = tolva::db::MongoDB::Connect(peers.MongoDsn("bench"));
  if (!connected.ok()) {
    std::fprintf(stderr, "connect: %s\n", connected.error().message().c_str());
    return 1;
  }
  std::shared_ptr<tolva::db::MongoDB> mongo = *connected;
  Fill(*mongo);

  // The handler's inputs: a query map with an entry the list rule drops.
  Document query;
  bson_append_utf8(query.get(), "status", -1, "created", -1);
  bson_append_utf8(query.get(), "supplier", -1, "", -1);
  Document sort;
  bson_append_int32(sort.get(), "createTime", -1, -1);

  auto ours = [&] {
    tolva::repo::RepoSession s(mongo);
    tolva::repo::PageSearchOptions o{
        .CollectName = kColl, .Page = 1, .Size = 10, .Query = query, .Sort = sort};
    auto r = tolva::repo::RepoPageSearch(s, o);
    benchmark::DoNotOptimize(r);
    return r.ok() && r->List.size() == 10 && r->Total == kDocs / 2;
  };

  // The same two commands by hand: find with sort/limit/skip, then count.
  Document filter = tolva::repo::ListFilter(query, true);
  Document opts;
  bson_append_document(opts.get(), "sort", -1, sort.get());
  bson_append_int64(opts.get(), "limit", -1, 10);
  bson_append_int64(opts.get(), "skip", -1, 0);
  auto raw = [&] {
    mongoc_client_t* client = mongoc_client_pool_pop(mongo->pool());
    mongoc_collection_t* coll =
        mongoc_client_get_collection(client, mongo->database().name().c_str(), kColl);
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
    const bson_t* doc;
    size_t n = 0;
    while (mongoc_cursor_next(cursor, &doc)) ++n;
    bson_error_t error;
    bool ok = !mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    int64_t total =
        mongoc_collection_count_documents(coll, filter.get(), nullptr, nullptr, nullptr, &error);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(mongo->pool(), client);
    return ok && n == 10 && total == kDocs / 2;
  };

  if (!ours() || !raw()) {
    std::fprintf(stderr, "the two sides do not answer the same page\n");
    return 1;
  }
  double ours_rate = 0, raw_rate = 0;
  for (int round = 0; round < 2; ++round) {
    raw_rate += Rate(raw) / 2;
    ours_rate += Rate(ours) / 2;
  }
  std::printf("RepoPageSearch page 1 size 10, sorted, over %d documents (%d match), %d threads\n",
              kDocs, kDocs / 2, kThreads);
  std::printf("%-36s %10.1f calls/s\n", "ours (RepoPageSearch)", ours_rate);
  std::printf("%-36s %10.1f calls/s\n", "raw libmongoc find + count", raw_rate);
  std::printf("ratio ours / raw: %.2f (target >= 0.9)\n", ours_rate / raw_rate);
  return 0;
}
