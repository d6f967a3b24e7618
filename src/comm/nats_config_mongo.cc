#include "comm/nats_config_mongo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "comm/nats.h"

namespace tolva::comm {
namespace {

constexpr std::string_view kMask = "******";
constexpr std::string_view kFormatExample =
    "mongodb://user:password@host:27017/database?authSource=admin";

// libmongoc is initialised once per process and never torn down: the pool
// lives until the process ends.
void mongoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own diagnostics (server monitoring, session clean-up) go
    // to standard error from warnings up; its debug chatter is dropped.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          if (level <= MONGOC_LOG_LEVEL_WARNING) mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
  });
}

// The password of the DSN's user information, as written.
std::string dsnPassword(std::string_view dsn) {
  auto scheme = dsn.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = dsn.find('?', start);
  if (end == std::string_view::npos) end = dsn.size();
  auto auth = dsn.substr(start, end - start);
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) return "";
  auto colon = auth.find(':');
  if (colon == std::string_view::npos || colon > at) return "";
  return std::string(auth.substr(colon + 1, at - colon - 1));
}

// Client messages may quote parts of the DSN; the password never shows.
std::string scrub(std::string message, std::string_view dsn) {
  std::string pw = dsnPassword(dsn);
  if (pw.empty()) return message;
  for (size_t p = message.find(pw); p != std::string::npos;
       p = message.find(pw, p + kMask.size())) {
    message.replace(p, pw.size(), kMask);
  }
  return message;
}

bool holdsPassword(std::string_view key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos;
}

Status ping(mongoc_client_pool_t* pool, const std::string& db, std::string_view dsn) {
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, "ping", 1);
  bson_t reply;
  bson_error_t err;
  // The DSN's read preference picks the server that answers.
  bool ok = mongoc_client_command_simple(client, db.c_str(), &cmd,
                                         mongoc_client_get_read_prefs(client), &reply, &err);
  bson_destroy(&reply);
  bson_destroy(&cmd);
  mongoc_client_pool_push(pool, client);
  if (!ok) return Error(scrub(err.message, dsn));
  return {};
}

Result<MongoDB> fromConfig(NatsBus& bus, bool dev, std::string_view key,
                           const std::vector<std::any>& options) {
  auto value = dev ? bus.RequestConfigDev(key, options) : bus.RequestConfig(key, options);
  if (!value) return value.error();
  std::string dsn = *value;
  if (const char* env = std::getenv("MONGO"); env && *env) dsn = env;
  std::string masked = MaskMongoDsn(dsn);
  std::printf("config mongodns =>  %s\n", masked.c_str());
  std::printf("env mongodns =>  %s\n", masked.c_str());
  std::fflush(stdout);
  return createMongo(dsn);
}

}  // namespace

// --- handles -----------------------------------------------------------------

Result<std::shared_ptr<MongoPool>> MongoPool::Open(const std::string& dsn) {
  mongoInit();
  bson_error_t err;
  std::unique_ptr<mongoc_uri_t, void (*)(mongoc_uri_t*)> uri(
      mongoc_uri_new_with_error(dsn.c_str(), &err), mongoc_uri_destroy);
  if (!uri) return Error(scrub(err.message, dsn));
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &err);
  if (!pool) return Error(scrub(err.message, dsn));
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::make_shared<MongoPool>(pool);
}

MongoPool::~MongoPool() { mongoc_client_pool_destroy(pool_); }

MongoCollection::MongoCollection(std::shared_ptr<MongoPool> pool, const std::string& db,
                                 std::string_view name)
    : pool_(std::move(pool)) {
  client_ = mongoc_client_pool_pop(pool_->get());
  coll_ = mongoc_client_get_collection(client_, db.c_str(), std::string(name).c_str());
}

MongoCollection::~MongoCollection() { release(); }

MongoCollection::MongoCollection(MongoCollection&& other) noexcept
    : pool_(std::move(other.pool_)), client_(other.client_), coll_(other.coll_) {
  other.client_ = nullptr;
  other.coll_ = nullptr;
}

MongoCollection& MongoCollection::operator=(MongoCollection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    client_ = other.client_;
    coll_ = other.coll_;
    other.client_ = nullptr;
    other.coll_ = nullptr;
  }
  return *this;
}

void MongoCollection::release() {
  if (coll_) mongoc_collection_destroy(coll_);
  if (client_) mongoc_client_pool_push(pool_->get(), client_);
  coll_ = nullptr;
  client_ = nullptr;
}

MongoDatabase::MongoDatabase(std::shared_ptr<MongoPool> pool, std::string name)
    : handle_(std::make_shared<const Handle>(Handle{std::move(pool), std::move(name)})) {}

const std::string& MongoDatabase::name() const {
  static const std::string kNone;
  return handle_ ? handle_->name : kNone;
}

MongoCollection MongoDatabase::GetCollection(std::string_view name) const {
  return MongoCollection(handle_->pool, handle_->name, name);
}

mongoc_client_pool_t* MongoDatabase::pool() const {
  return handle_ ? handle_->pool->get() : nullptr;
}

// --- DSN ---------------------------------------------------------------------

std::string MongoDatabaseName(std::string_view dsn) {
  auto slash = dsn.rfind('/');
  auto query = dsn.rfind('?');
  if (slash == std::string_view::npos || query == std::string_view::npos || query < slash) {
    return "";
  }
  return std::string(dsn.substr(slash + 1, query - slash - 1));
}

std::string MaskMongoDsn(std::string_view dsn) {
  std::string out(dsn);
  std::string pw = dsnPassword(dsn);
  if (!pw.empty()) {
    auto scheme = out.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t colon = out.find(':', start);
    out.replace(colon + 1, pw.size(), kMask);
  }
  // Query options: "name=value" pairs after "?", joined by "&" (or ";").
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t pos = q + 1;
  while (pos <= out.size()) {
    size_t end = out.find_first_of("&;", pos);
    if (end == std::string::npos) end = out.size();
    size_t eq = out.find('=', pos);
    if (eq != std::string::npos && eq + 1 < end &&
        holdsPassword(std::string_view(out).substr(pos, eq - pos))) {
      out.replace(eq + 1, end - eq - 1, kMask);
      end = eq + 1 + kMask.size();
    }
    pos = end + 1;
  }
  return out;
}

// --- bootstrap ---------------------------------------------------------------

Result<MongoDB> createMongo(const std::string& dsn) {
  std::string name = MongoDatabaseName(dsn);
  std::printf("mongo-format database =>  %s\n", name.c_str());
  std::fflush(stdout);
  if (name.empty()) return Error("config is not format of " + std::string(kFormatExample));
  auto pool = MongoPool::Open(dsn);
  if (!pool) return pool.error();
  if (auto st = ping((*pool)->get(), name, dsn); !st) return st.error();
  return MongoDB{*pool, MongoDatabase(*pool, name)};
}

Result<MongoDB> NewMongoDBFromConfig(NatsBus& bus, std::string_view mongoConfKey,
                                     const std::vector<std::any>& options) {
  return fromConfig(bus, false, mongoConfKey, options);
}

Result<MongoDB> NewMongoDBFromConfigDev(NatsBus& bus, std::string_view mongoConfKey,
                                        const std::vector<std::any>& options) {
  return fromConfig(bus, true, mongoConfKey, options);
}

}  // namespace tolva::comm
