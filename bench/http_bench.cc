// The service side of bench/http_bench.sh: starts FerretDB on a free
// loopback port, stores 10,000 units and 20 categories, serves the real
// HTTP service on 127.0.0.1, and prints on standard error:
//
//   PORT <port>      the service's port
//   TOKEN <token>    a valid token for the protected list route
//   MONGO <dsn>      the store, for the Go reference to serve from too
//
// Then it reads commands from standard input:
//
//   raw <threads> <seconds> [label]
//                             runs the raw store round trip of "/units/list"
//                             (find of page 1, size 10, projected, plus the
//                             count) on that many threads, with libmongoc
//                             calls only, and prints
//                             "<label, RAW> <ops/s> <p50 ms> <p99 ms>"
//   quit                      stops
//
// The service's own output (access lines) goes to standard output.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/register.h"
#include "api/service.h"
#include "db/mongo.h"
#include "support/http_client.h"
#include "support/peers.h"

namespace {

using namespace tolva;

constexpr const char* kKey = "http-bench-signing-key";

std::string Token() {
  return testing::SignToken(
      R"({"alg":"HS256","typ":"JWT"})",
      R"({"id":"b","phone":"1","role":"r","parent":"65a1b2c3d4e5f60718293a4b","state":1,"exp":)" +
          std::to_string(testing::UnixNow() + 24 * 3600) + "}",
      kKey);
}

bool Seed(db::MongoDB& mongo, const char* collection, int n) {
  db::Collection coll = mongo.GetCollection(collection);
  // A plain array: bson_t's alignment attribute does not survive templates.
  const bson_t** docs = new const bson_t*[static_cast<size_t>(n)];
  for (int i = 0; i < n; ++i) {
    bson_t* d = bson_new();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(d, "_id", &oid);
    std::string name = std::string(collection) + "-" + std::to_string(i);
    BSON_APPEND_UTF8(d, "name", name.c_str());
    BSON_APPEND_DATE_TIME(d, "createTime", 1700000000000 + i);
    docs[i] = d;
  }
  bool ok = true;
  for (size_t at = 0; at < static_cast<size_t>(n) && ok; at += 1000) {
    size_t count = std::min<size_t>(1000, static_cast<size_t>(n) - at);
    bson_error_t err;
    ok = mongoc_collection_insert_many(coll.get(), docs + at, count, nullptr, nullptr, &err);
    if (!ok) std::fprintf(stderr, "seed: %s\n", err.message);
  }
  for (int i = 0; i < n; ++i) bson_destroy(const_cast<bson_t*>(docs[i]));
  delete[] docs;
  return ok;
}

// One raw round trip of the list route: the page and the count.
bool RawList(db::MongoDB& mongo) {
  db::Collection coll = mongo.GetCollection("units");
  bson_t filter = BSON_INITIALIZER;
  bson_t* opts = BCON_NEW("limit", BCON_INT64(10), "skip", BCON_INT64(0), "projection", "{", "name",
                          BCON_INT32(1), "createTime", BCON_INT32(1), "}");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll.get(), &filter, opts, nullptr);
  const bson_t* doc;
  int seen = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++seen;
  bson_error_t err;
  bool ok = !mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  int64_t total =
      mongoc_collection_count_documents(coll.get(), &filter, nullptr, nullptr, nullptr, &err);
  bson_destroy(&filter);
  return ok && seen == 10 && total == 10000;
}

void RunRaw(db::MongoDB& mongo, int threads, int seconds, const std::string& label) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> lat(threads);
  std::vector<std::thread> pool;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = std::chrono::steady_clock::now();
        if (!RawList(mongo)) failures.fetch_add(1);
        lat[t].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a)
                .count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))];
  };
  std::fprintf(stderr, "%s %.1f %.3f %.3f failures=%ld\n", label.c_str(), all.size() / took,
               pct(0.50), pct(0.99), failures.load());
}

}  // namespace

int main() {
  tolva::testing::Peers peers(tolva::testing::Peers::MongoOnly());
  auto mongo = db::MongoDB::Connect(peers.MongoDsn("h5bench"));
  if (!mongo.ok()) {
    std::fprintf(stderr, "mongo: %s\n", mongo.error().message().c_str());
    return 1;
  }
  if (!Seed(**mongo, "units", 10000) || !Seed(**mongo, "cates", 20)) return 1;

  conf::AppConf app;
  app.Name = "tolva";
  app.Jwt.Realm = "bench";
  app.Jwt.Key = kKey;
  app.Jwt.TimeoutHour = 24;
  app.SessionKey = "bench-sess-1";
  auto svc = api::NewHttpService(app, *mongo, nullptr, api::routes::RegRouters);
  if (!svc.ok()) {
    std::fprintf(stderr, "%s\n", svc.error().message().c_str());
    return 1;
  }
  (*svc)->ListenOn("127.0.0.1");
  std::thread server([&] { (void)(*svc)->Run(); });
  if (!(*svc)->WaitListening(std::chrono::seconds(10))) return 1;
  std::fprintf(stderr, "PORT %d\nTOKEN %s\nMONGO %s\n", (*svc)->BoundPort(), Token().c_str(),
               peers.MongoDsn("h5bench").c_str());
  std::fflush(stderr);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "raw") {
      int threads = 64, seconds = 10;
      std::string label = "RAW";
      in >> threads >> seconds >> label;
      RunRaw(**mongo, threads, seconds, label);
      std::fflush(stderr);
    } else if (cmd == "quit") {
      break;
    }
  }
  (*svc)->Stop();
  server.join();
  return 0;
}
