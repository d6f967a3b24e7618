// Signature images served by "/tessary/public/<name>": from the shared
// store (SignatureStore: mongo, the GridFS bucket on FerretDB) beside the
// folder (SignatureStore: dir, the file sent by sendfile), the same 20 KiB
// PNG at 8 keep-alive clients for each; and the store's own reads of it in
// process, without HTTP, as the floor the store sets. On loopback each
// keep-alive answer of a folder file (sent by sendfile) waits about 40 ms
// (wrk shows the same): the folder's figure is that wait, not its disk.
//
//   PATH=$PWD/.deps/bin:$PATH build/bench/tolva_signature_serve_bench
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
  return 0;
}
