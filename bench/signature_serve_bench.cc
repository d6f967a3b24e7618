// Signature images served by "/tessary/public/<name>": from the shared
// store (SignatureStore: mongo, the GridFS bucket on FerretDB) beside the
// folder (SignatureStore: dir, the file sent by sendfile), the same 20 KiB
// PNG at 8 keep-alive clients for each; and the store's own reads of it in
// process, without HTTP, as the floor the store sets. On loopback each
// keep-alive answer of a folder file (sent by sendfile) waits about 40 ms
// (wrk shows the same): the folder's figure is that wait, not its disk.
//
// Then one image read in process from a bucket of 4 chunks beside one of
// 2,000 (the other images' chunks written as GridFS writers write them),
// one client, reads in turn: what a read costs as the bucket grows.
//
//   PATH=$PWD/.deps/bin:$PATH build/bench/tolva_signature_serve_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "calls_per_second.h"
#include "conf/conf.h"
#include "db/mongo.h"
#include "signatures/store.h"
#include "support/http_service.h"
#include "support/keep_alive_client.h"
#include "support/peers.h"
#include "xlsx/xlsx_test_util.h"

namespace db = tolva::db;
namespace conf = tolva::conf;
namespace signatures = tolva::signatures;
using tolva::Result;

namespace {

constexpr int kClients = 8;
constexpr double kSeconds = 5;
constexpr const char* kName = "benchSignature.png";

std::string Picture() {
  std::string bytes = tolva::testing::MakePng(300, 100);
  while (bytes.size() < (20 << 10)) bytes += static_cast<char>('0' + bytes.size() % 10);
  return bytes;
}

double ServeRate(int port, const std::string& picture) {
  std::vector<std::unique_ptr<tolva::testing::KeepAliveClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<tolva::testing::KeepAliveClient>(port));
  }
  const std::string target = std::string("/tessary/public/") + kName;
  return tolva::bench::CallsPerSecond(
      kClients, kSeconds, "an image was not served whole",
      [&](int t, long) { return clients[t]->Get(target) == picture; });
}

// Fills the bucket of `database` with `images` other images of one chunk
// each, files and chunks documents as a GridFS writer makes them.
bool AddImages(const db::Database& database, int images, const std::string& bytes) {
  db::Collection files = database.GetCollection("signature.files");
  db::Collection chunks = database.GetCollection("signature.chunks");
  for (int from = 0; from < images; from += 500) {
    const bson_t* file_docs[500];
    const bson_t* chunk_docs[500];
    size_t batch = 0;
    for (int i = from; i < std::min(images, from + 500); ++i) {
      const std::string name = "other" + std::to_string(i) + ".png";
      bson_t* file = bson_new();
      BSON_APPEND_UTF8(file, "_id", name.c_str());
      BSON_APPEND_INT64(file, "length", static_cast<int64_t>(bytes.size()));
      BSON_APPEND_INT32(file, "chunkSize", signatures::kChunkBytes);
      BSON_APPEND_DATE_TIME(file, "uploadDate", 0);
      BSON_APPEND_UTF8(file, "filename", name.c_str());
      file_docs[batch] = file;
      bson_t* chunk = bson_new();
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      BSON_APPEND_OID(chunk, "_id", &oid);
      BSON_APPEND_UTF8(chunk, "files_id", name.c_str());
      BSON_APPEND_INT32(chunk, "n", 0);
      bson_append_binary(chunk, "data", 4, BSON_SUBTYPE_BINARY,
                         reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()));
      chunk_docs[batch++] = chunk;
    }
    bson_error_t error;
    bool ok =
        mongoc_collection_insert_many(files.get(), file_docs, batch, nullptr, nullptr, &error) &&
        mongoc_collection_insert_many(chunks.get(), chunk_docs, batch, nullptr, nullptr, &error);
    for (size_t i = 0; i < batch; ++i) {
      bson_destroy(const_cast<bson_t*>(file_docs[i]));
      bson_destroy(const_cast<bson_t*>(chunk_docs[i]));
    }
    if (!ok) {
      std::fprintf(stderr, "filling the bucket: %s\n", error.message);
      return false;
    }
  }
  return true;
}

// Milliseconds per read of the image, one read at a time, for at least
// 2 s and 5 reads.
double MillisPerRead(const signatures::Store& store, const std::string& picture) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  int reads = 0;
  while (reads < 5 || Clock::now() - start < std::chrono::seconds(2)) {
    auto image = store.Read(kName);
    if (!image.ok() || !*image || (*image)->bytes != picture) {
      std::fprintf(stderr, "a read failed: %s\n",
                   image.ok() ? "not the image" : image.error().message().c_str());
      return -1;
    }
    ++reads;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / reads;
}

}  // namespace

int main() {
  tolva::testing::Peers peers(tolva::testing::Peers::MongoOnly());
  auto mongo = db::MongoDB::Connect(peers.MongoDsn("benchsignatures"));
  if (!mongo.ok()) {
    std::fprintf(stderr, "store: %s\n", mongo.error().message().c_str());
    return 1;
  }
  const std::string picture = Picture();
  std::filesystem::create_directories(tolva::testing::TestWorkDir() + "/signature");
  std::ofstream(tolva::testing::TestWorkDir() + "/signature/" + kName, std::ios::binary) << picture;
  std::shared_ptr<signatures::Store> store = signatures::NewMongoStore((*mongo)->database());
  Result<bool> stored = store->Create(kName, picture);
  if (!stored.ok() || !*stored) {
    std::fprintf(stderr, "could not store the image\n");
    return 1;
  }

  conf::AppConf in_folder = tolva::testing::TestAppConf();
  conf::AppConf in_store = tolva::testing::TestAppConf();
  in_store.SignatureStore = "mongo";
  tolva::testing::ServiceHarness folder_service(in_folder, *mongo);
  tolva::testing::ServiceHarness store_service(in_store, *mongo);

  const double folder = ServeRate(folder_service.port(), picture);
  const double shared = ServeRate(store_service.port(), picture);
  const double reads =
      tolva::bench::CallsPerSecond(kClients, kSeconds, "a read failed", [&](int, long) {
        auto image = store->Read(kName);
        return image.ok() && *image && (*image)->bytes == picture;
      });

  std::printf("signature image %zu bytes, %d keep-alive clients, %.0f s each\n", picture.size(),
              kClients, kSeconds);
  std::printf("%-44s %10.0f req/s\n", "GET /tessary/public/ from the folder (dir)", folder);
  std::printf("%-44s %10.0f req/s  (%.2fx the folder)\n",
              "GET /tessary/public/ from GridFS (mongo)", shared, shared / folder);
  std::printf("%-44s %10.0f reads/s (%.2fx the folder)\n", "GridFS Read in process, no HTTP", reads,
              reads / folder);

  // The same image in a small bucket and in a large one.
  double per_read[2] = {0, 0};
  const int chunks_in_bucket[2] = {4, 2000};
  for (int i = 0; i < 2; ++i) {
    db::Database database =
        (*mongo)->GetOrCreateDatabase("benchsignatures" + std::to_string(chunks_in_bucket[i]));
    std::shared_ptr<signatures::Store> bucket = signatures::NewMongoStore(database);
    Result<bool> put = bucket->Create(kName, picture);
    if (!put.ok() || !*put || !AddImages(database, chunks_in_bucket[i] - 1, picture)) {
      std::fprintf(stderr, "could not fill the bucket of %d chunks\n", chunks_in_bucket[i]);
      return 1;
    }
    per_read[i] = MillisPerRead(*bucket, picture);
    if (per_read[i] < 0) return 1;
  }
  std::printf("one image read, %d chunks in the bucket %19.2f ms\n", chunks_in_bucket[0],
              per_read[0]);
  std::printf("one image read, %d chunks in the bucket %16.2f ms  (%.2fx the %d-chunk read)\n",
              chunks_in_bucket[1], per_read[1], per_read[1] / per_read[0], chunks_in_bucket[0]);
  return 0;
}
