// The plan supplier lookup by "craftId" (LookupPlanSuppliers, the work of
// GET /plan/supplier/list without the HTTP round) over 1,000 suppliers, 200
// crafts in 10 categories and 20,000 craft price entries, against the same
// store commands made with plain libmongoc calls: the craft's category, the
// crafts of that category, the price entries of those crafts (the two
// queries of the join, about 2,000 entries each time), then the page of
// the distinct suppliers found and their count. Each call asks for another
// craft, both sides in the same sequence. Both run in one program on one
// FerretDB (started here on a free loopback port) through the same client
// pool, from kThreads threads, in alternating rounds; the totals are
// compared.
//
// Prints both rates and ours / raw (higher is better for us).
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/supplier.h"
#include "base/object_id.h"
#include "codec/document.h"
#include "db/mongo.h"
#include "db/repo/doc.h"
#include "db/repo/ids.h"
#include "support/peers.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr double kSeconds = 8.0;
// Rounds of each side, alternating, so that a change of load on the
// machine falls on both.
constexpr int kRounds = 4;
constexpr int kSuppliers = 1000;
constexpr int kCrafts = 200;
constexpr int kCategories = 10;
constexpr int kPrices = 20000;
constexpr int kPageSize = 10;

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

struct Seeded {
  std::vector<bson_oid_t> crafts;
  // For each craft, how many distinct suppliers price a craft of its
  // category: the "total" both sides must answer.
  std::vector<int64_t> expected_total;
};

// Craft i is of category i % kCategories; each price entry is for a random
// craft from a random supplier (fixed seed), so a category's 2,000 entries
// name some 860 distinct suppliers, many of them more than once.
Seeded Seed(db::MongoDB& mongo) {
  const int64_t t0 = 1704164645120;
  std::vector<codec::Document> docs;
  std::vector<bson_oid_t> suppliers(kSuppliers);
  for (int s = 0; s < kSuppliers; ++s) {
    bson_oid_init(&suppliers[s], nullptr);
    bson_t* d = docs.emplace_back().get();
    BSON_APPEND_OID(d, "_id", &suppliers[s]);
    BSON_APPEND_UTF8(d, "name", ("印刷厂 " + std::to_string(s)).c_str());
    BSON_APPEND_UTF8(d, "address", "上海市松江区");
    BSON_APPEND_UTF8(d, "phone", "021-5555-0000");
    BSON_APPEND_DATE_TIME(d, "createTime", t0 + s * 1000);
    BSON_APPEND_DATE_TIME(d, "updateTime", t0 + s * 1000);
  }
  InsertAll(mongo, "supplier", docs);

  Seeded out;
  out.crafts.resize(kCrafts);
  for (int i = 0; i < kCrafts; ++i) {
    bson_oid_init(&out.crafts[i], nullptr);
    bson_t* d = docs.emplace_back().get();
    BSON_APPEND_OID(d, "_id", &out.crafts[i]);
    BSON_APPEND_UTF8(d, "name", ("工艺 " + std::to_string(i)).c_str());
    BSON_APPEND_UTF8(d, "unit", "张");
    BSON_APPEND_UTF8(d, "category", ("类别 " + std::to_string(i % kCategories)).c_str());
    BSON_APPEND_DATE_TIME(d, "createTime", t0 + i);
  }
  InsertAll(mongo, "craft", docs);

  std::mt19937 rng(42);
  std::vector<std::set<int>> by_category(kCategories);
  for (int k = 0; k < kPrices; ++k) {
    const int craft = static_cast<int>(rng() % kCrafts);
    const int supplier = static_cast<int>(rng() % kSuppliers);
    by_category[craft % kCategories].insert(supplier);
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    bson_t* d = docs.emplace_back().get();
    BSON_APPEND_OID(d, "_id", &id);
    BSON_APPEND_OID(d, "productId", &out.crafts[craft]);
    BSON_APPEND_OID(d, "supplierId", &suppliers[supplier]);
    BSON_APPEND_DOUBLE(d, "price", 0.05 + (k % 100) * 0.01);
    BSON_APPEND_DATE_TIME(d, "createTime", t0 + k);
    BSON_APPEND_DATE_TIME(d, "updateTime", t0 + k);
  }
  InsertAll(mongo, "supplier-crafts", docs);
  for (int i = 0; i < kCrafts; ++i) {
    out.expected_total.push_back(static_cast<int64_t>(by_category[i % kCategories].size()));
  }
  return out;
}

// Calls `op(n)` with n = 0, 1, 2, ... (shared by the threads) from kThreads
// threads for kSeconds; answers calls per second.
template <class Op>
double Rate(Op op) {
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        if (!op(next++)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) Die("bench", "a call answered a wrong page");
  return next / std::chrono::duration<double>(Clock::now() - start).count();
}

// The reference: the same five commands by hand.
class RawLookup {
 public:
  explicit RawLookup(db::MongoDB& mongo) : mongo_(mongo) {}

  // Sets the size of the page and the count; false on a failure.
  bool Run(const bson_t* craft_id_filter, size_t* page, int64_t* total) const {
    mongoc_client_t* client = mongoc_client_pool_pop(mongo_.pool());
    const char* db = mongo_.database().name().c_str();
    bool ok = Lookup(client, db, craft_id_filter, page, total);
    mongoc_client_pool_push(mongo_.pool(), client);
    return ok;
  }

 private:
  // Runs a find and hands each document to `each`; false on a failure.
  template <class Each>
  static bool Find(mongoc_collection_t* coll, const bson_t* filter, const bson_t* opts, Each each) {
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) each(doc);
    bson_error_t err;
    bool ok = !mongoc_cursor_error(cursor, &err);
    mongoc_cursor_destroy(cursor);
    return ok;
  }

  static bool Lookup(mongoc_client_t* client, const char* db, const bson_t* craft_id_filter,
                     size_t* page, int64_t* total) {
    mongoc_collection_t* crafts = mongoc_client_get_collection(client, db, "craft");
    mongoc_collection_t* prices = mongoc_client_get_collection(client, db, "supplier-crafts");
    mongoc_collection_t* suppliers = mongoc_client_get_collection(client, db, "supplier");
    bool ok = true;

    // 1. The craft's category.
    std::string category;
    bson_t* opts =
        BCON_NEW("projection", "{", "category", BCON_INT32(1), "}", "limit", BCON_INT64(1));
    ok = ok && Find(crafts, craft_id_filter, opts, [&](const bson_t* doc) {
           bson_iter_t it;
           if (bson_iter_init_find(&it, doc, "category") && BSON_ITER_HOLDS_UTF8(&it)) {
             category = bson_iter_utf8(&it, nullptr);
           }
         });
    bson_destroy(opts);

    // 2. The crafts of that category.
    bson_t* filter = BCON_NEW("category", "{", "$in", "[", BCON_UTF8(category.c_str()), "]", "}");
    opts = BCON_NEW("projection", "{", "_id", BCON_INT32(1), "}");
    bson_t in_crafts = BSON_INITIALIZER, productIds;
    bson_append_document_begin(&in_crafts, "productId", -1, &productIds);
    bson_t list;
    bson_append_array_begin(&productIds, "$in", -1, &list);
    int n = 0;
    ok = ok && Find(crafts, filter, opts, [&](const bson_t* doc) {
           bson_iter_t it;
           if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it)) {
             char key[16];
             const char* k;
             bson_uint32_to_string(n++, &k, key, sizeof key);
             bson_append_oid(&list, k, -1, bson_iter_oid(&it));
           }
         });
    bson_append_array_end(&productIds, &list);
    bson_append_document_end(&in_crafts, &productIds);
    bson_destroy(filter);
    bson_destroy(opts);

    // 3. Their price entries, the suppliers once each in order.
    std::vector<bson_oid_t> found;
    std::set<std::string> seen;
    opts = BCON_NEW("projection", "{", "supplierId", BCON_INT32(1), "}");
    ok = ok && Find(prices, &in_crafts, opts, [&](const bson_t* doc) {
           bson_iter_t it;
           if (bson_iter_init_find(&it, doc, "supplierId") && BSON_ITER_HOLDS_OID(&it)) {
             const bson_oid_t* oid = bson_iter_oid(&it);
             if (seen.emplace(reinterpret_cast<const char*>(oid->bytes), 12).second)
               found.push_back(*oid);
           }
         });
    bson_destroy(&in_crafts);
    bson_destroy(opts);

    // 4. The page of those suppliers, newest first, and their count.
    bson_t in_suppliers = BSON_INITIALIZER, ids;
    bson_append_document_begin(&in_suppliers, "_id", -1, &ids);
    bson_append_array_begin(&ids, "$in", -1, &list);
    for (size_t i = 0; i < found.size(); ++i) {
      char key[16];
      const char* k;
      bson_uint32_to_string(static_cast<uint32_t>(i), &k, key, sizeof key);
      bson_append_oid(&list, k, -1, &found[i]);
    }
    bson_append_array_end(&ids, &list);
    bson_append_document_end(&in_suppliers, &ids);
    opts = BCON_NEW("sort", "{", "createTime", BCON_INT32(-1), "}", "limit", BCON_INT64(kPageSize),
                    "skip", BCON_INT64(0));
    *page = 0;
    ok = ok && Find(suppliers, &in_suppliers, opts, [&](const bson_t*) { ++*page; });
    bson_destroy(opts);
    bson_error_t err;
    *total = ok ? mongoc_collection_count_documents(suppliers, &in_suppliers, nullptr, nullptr,
                                                    nullptr, &err)
                : -1;
    bson_destroy(&in_suppliers);

    mongoc_collection_destroy(suppliers);
    mongoc_collection_destroy(prices);
    mongoc_collection_destroy(crafts);
    return ok && *total >= 0;
  }

  db::MongoDB& mongo_;
};

}  // namespace

int main() {
  testing::Peers peers(testing::Peers::MongoOnly());
  auto connected = db::MongoDB::Connect(peers.MongoDsn("bench"));
  if (!connected.ok()) Die("connect", connected.error().message().c_str());
  std::shared_ptr<db::MongoDB> mongo = *connected;
  const Seeded seeded = Seed(*mongo);

  // The inputs of each side, made once: the caller's query and the raw
  // filter of the craft.
  std::vector<repo::Map> queries;
  std::vector<codec::Document> craft_filters;
  for (const bson_oid_t& craft : seeded.crafts) {
    ObjectId id = repo::FromOid(craft);
    queries.push_back(repo::Doc("craftId", repo::IdText(id)));
    bson_t* f = craft_filters.emplace_back().get();
    BSON_APPEND_OID(f, "_id", &craft);
  }

  auto ours = [&](long n) {
    const size_t i = static_cast<size_t>(n) % queries.size();
    repo::RepoSession s(mongo);
    auto page = api::routes::LookupPlanSuppliers(s, 1, kPageSize, queries[i]);
    return page.ok() && page->List.size() == kPageSize && page->Total == seeded.expected_total[i];
  };
  RawLookup raw_lookup(*mongo);
  auto raw = [&](long n) {
    const size_t i = static_cast<size_t>(n) % queries.size();
    size_t page = 0;
    int64_t total = 0;
    return raw_lookup.Run(craft_filters[i].get(), &page, &total) && page == kPageSize &&
           total == seeded.expected_total[i];
  };

  if (!ours(0) || !raw(0)) Die("bench", "the two sides do not answer the same page");
  double ours_rate = 0, raw_rate = 0;
  for (int round = 0; round < kRounds; ++round) {
    raw_rate += Rate(raw) / kRounds;
    ours_rate += Rate(ours) / kRounds;
  }
  std::printf(
      "plan supplier lookup by craftId: %d suppliers, %d crafts in %d categories, %d craft prices "
      "(~%d per category), page size %d, %d threads\n",
      kSuppliers, kCrafts, kCategories, kPrices, kPrices / kCategories, kPageSize, kThreads);
  std::printf("%-44s %10.2f calls/s\n", "ours (LookupPlanSuppliers)", ours_rate);
  std::printf("%-44s %10.2f calls/s\n", "raw libmongoc (same five commands)", raw_rate);
  std::printf("ratio ours / raw: %.2f (target >= 0.8)\n", ours_rate / raw_rate);
  return 0;
}
