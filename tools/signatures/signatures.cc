// tolva-signatures: copies the signature images of a folder (an instance's
// "signature" folder of the SignatureStore: dir days) into the GridFS
// bucket "signature" that SignatureStore: mongo serves from:
//
//   tolva-signatures [-conf app.yaml] [-mongo DSN] import DIR
//
// Every regular file below DIR becomes the image of its path below DIR
// ("AbCdEfsig.png", "old/x.png"), so the records' "path"
// ("signature/AbCdEfsig.png") and the public addresses stay valid. It may
// be run again at any time: an image already stored with the same bytes is
// left alone. One stored under that name with other bytes is left alone
// too and reported as differing, since records and printed bills already
// point at it; the run then ends with status 1 (remove the stored one and
// run again to replace it). Symbolic links and other non-regular files are
// skipped and named.
//
// The store is the service's: the DSN of -mongo, else of the environment's
// MONGO, else the one the configuration service answers over the bus of
// -conf (default ./app.yaml; NATS replaces its Nats.Url), as at start-up.
// One line per file on standard output, then the counts; failures go to
// standard error, and any file not in the store as it is in DIR ends the
// run with status 1 (2 for a command line it does not take).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "conf/conf.h"
#include "db/mongo.h"
#include "flags.h"
#include "signatures/store.h"

namespace {

using namespace tolva;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: tolva-signatures [-conf app.yaml] [-mongo DSN] import DIR\n"
    "  copies every file below DIR into the GridFS bucket \"signature\" of the service's\n"
    "  database; an image already stored with the same bytes is skipped, one with other\n"
    "  bytes is kept and reported (exit status 1)\n"
    "  -conf   the service's configuration (default ./app.yaml), for the bus that answers\n"
    "          the store's DSN when neither -mongo nor MONGO gives one\n"
    "  -mongo  the store's DSN (database name and a query part)\n";

struct Args {
  std::string conf = "./app.yaml";
  std::string mongo;
  std::string dir;
};

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "tolva-signatures: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tolva-signatures: %s\n", why.c_str());
  std::exit(1);
}

Args parseArgs(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "-help")) {
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  if (argc < 3) refuse("want the command: import DIR");
  if (std::string_view(argv[argc - 2]) != "import") {
    refuse("unknown command: " + std::string(argv[argc - 2]));
  }
  Args a;
  a.dir = argv[argc - 1];
  std::string error;
  auto flags = tools::ReadFlags(argc - 2, argv, {}, error);
  if (!flags) refuse(error);
  for (const tools::Flag& f : *flags) {
    if (f.name == "conf") {
      a.conf = f.value;
    } else if (f.name == "mongo") {
      a.mongo = f.value;
    } else {
      refuse("flag provided but not defined: -" + f.name);
    }
  }
  return a;
}

// The service's store, found the way the service finds it.
std::shared_ptr<db::MongoDB> Connect(const Args& a) {
  std::string dsn = a.mongo;
  if (dsn.empty()) {
    const char* env = std::getenv("MONGO");
    if (env != nullptr) dsn = env;
  }
  if (!dsn.empty()) {
    auto mongo = db::MongoDB::Connect(dsn);
    if (!mongo.ok()) fail("store: " + mongo.error().message());
    return *mongo;
  }
  auto app = conf::ReadConfFile(a.conf);
  if (!app.ok()) fail(app.error().message());
  if (const char* nats = std::getenv("NATS"); nats != nullptr && *nats != '\0') {
    app->Nats.Url = nats;
  }
  auto bus = bus::NewNatsBus(*app);
  if (!bus.ok()) fail("bus: " + bus.error().message());
  auto mongo = db::NewMongoDB(**bus);
  if (!mongo.ok()) fail("store: " + mongo.error().message());
  return *mongo;
}

struct Counts {
  int stored = 0, unchanged = 0, differing = 0, skipped = 0, failed = 0;
};

// One file of the folder into the store.
void ImportFile(signatures::Store& store, const std::string& name, const fs::path& file,
                Counts& counts) {
  std::shared_ptr<signatures::Store> folder = signatures::NewFolderStore(file.parent_path());
  auto local = folder->Read(file.filename().string());
  if (!local.ok() || !*local) {
    std::fprintf(stderr, "failed %s: %s\n", name.c_str(),
                 local.ok() ? "gone while read" : local.error().message().c_str());
    ++counts.failed;
    return;
  }
  const std::string& bytes = (*local)->bytes;
  auto created = store.Create(name, bytes);
  if (!created.ok()) {
    std::fprintf(stderr, "failed %s: %s\n", name.c_str(), created.error().message().c_str());
    ++counts.failed;
    return;
  }
  if (*created) {
    std::printf("stored %s (%zu bytes)\n", name.c_str(), bytes.size());
    ++counts.stored;
    return;
  }
  auto stored = store.Read(name);
  if (!stored.ok() || !*stored) {
    std::fprintf(stderr, "failed %s: %s\n", name.c_str(),
                 stored.ok() ? "taken and then gone" : stored.error().message().c_str());
    ++counts.failed;
    return;
  }
  if ((*stored)->bytes == bytes) {
    std::printf("unchanged %s\n", name.c_str());
    ++counts.unchanged;
    return;
  }
  std::printf(
      "differs %s: the stored image (%zu bytes) is kept, the folder's (%zu bytes) is not "
      "stored\n",
      name.c_str(), (*stored)->bytes.size(), bytes.size());
  ++counts.differing;
}

// Every regular file below `root`, by name, in name order.
void Walk(signatures::Store& store, const fs::path& root, Counts& counts) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) fail("read " + root.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    std::string name = p.lexically_relative(root).generic_string();
    fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) {
      std::printf("skipped %s: not a regular file\n", name.c_str());
      ++counts.skipped;
      continue;
    }
    if (signatures::CleanName(name) != name) {
      std::printf("skipped %s: not an image name\n", name.c_str());
      ++counts.skipped;
      continue;
    }
    ImportFile(store, name, p, counts);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  struct stat st;
  if (::stat(args.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fail(args.dir + " is not a folder");
  }
  std::shared_ptr<db::MongoDB> mongo = Connect(args);
  std::shared_ptr<signatures::Store> store = signatures::NewMongoStore(mongo->database());
  Counts counts;
  Walk(*store, fs::path(args.dir), counts);
  std::printf("into %s: %d stored, %d unchanged, %d differing, %d skipped, %d failed\n",
              store->Where().c_str(), counts.stored, counts.unchanged, counts.differing,
              counts.skipped, counts.failed);
  return counts.differing > 0 || counts.failed > 0 ? 1 : 0;
}
