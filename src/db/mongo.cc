#include "db/mongo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "comm/nats.h"
#include "comm/nats_config_mongo.h"

namespace tolva::db {
namespace {

constexpr std::string_view kFormatExample =
    "mongodb://user:password@host:27017/database?authSource=admin";

// When a client goes, the driver ends the server sessions it used with an
// "endSessions" command; a store that keeps no sessions (FerretDB) refuses
// it, and the driver warns of that each time, though nothing is wrong.
constexpr std::string_view kEndSessionsRefused = "Couldn't send \"endSessions\"";

// libmongoc is initialised once per process and never torn down: the pool
// lives until the process ends.
void mongoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own diagnostics (server monitoring, session clean-up) go
    // to standard error from warnings up, but for the refused "endSessions";
    // its debug chatter is dropped.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          if (level > MONGOC_LOG_LEVEL_WARNING) return;
          if (message != nullptr && std::string_view(message).starts_with(kEndSessionsRefused)) {
            return;
          }
          mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
  });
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
  if (!ok) return Error(comm::HideMongoPassword(err.message, dsn));
  return {};
}

}  // namespace

// --- handles -----------------------------------------------------------------

Result<std::shared_ptr<MongoPool>> MongoPool::Open(const std::string& dsn) {
  mongoInit();
  bson_error_t err;
  std::unique_ptr<mongoc_uri_t, void (*)(mongoc_uri_t*)> uri(
      mongoc_uri_new_with_error(dsn.c_str(), &err), mongoc_uri_destroy);
  if (!uri) return Error(comm::HideMongoPassword(err.message, dsn));
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &err);
  if (!pool) return Error(comm::HideMongoPassword(err.message, dsn));
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::make_shared<MongoPool>(pool, uri.release());
}

MongoPool::~MongoPool() {
  if (ping_client_) mongoc_client_destroy(ping_client_);
  mongoc_client_pool_destroy(pool_);
  mongoc_uri_destroy(uri_);
}

Status MongoPool::Ping(const std::string& db, std::chrono::milliseconds budget) const {
  const char* dsn = mongoc_uri_get_string(uri_);
  // Tried again every few milliseconds rather than with a timed lock:
  // glibc's timed locks (pthread_mutex_clocklock) are invisible to
  // ThreadSanitizer, which then takes every unlock for a fault.
  std::unique_lock lock(ping_mu_, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("an earlier ping is still waiting for the server");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bson_error_t err;
  if (!ping_client_) {
    const auto ms = static_cast<int32_t>(std::max<int64_t>(1, budget.count()));
    std::unique_ptr<mongoc_uri_t, void (*)(mongoc_uri_t*)> uri(mongoc_uri_copy(uri_),
                                                               mongoc_uri_destroy);
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms);
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, ms);
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, ms);
    ping_client_ = mongoc_client_new_from_uri_with_error(uri.get(), &err);
    if (!ping_client_) return Error(comm::HideMongoPassword(err.message, dsn));
    mongoc_client_set_error_api(ping_client_, MONGOC_ERROR_API_VERSION_2);
  }
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, "ping", 1);
  bson_t reply;
  bool ok = mongoc_client_command_simple(ping_client_, db.c_str(), &cmd,
                                         mongoc_client_get_read_prefs(ping_client_), &reply, &err);
  bson_destroy(&reply);
  bson_destroy(&cmd);
  if (!ok) {
    mongoc_client_destroy(ping_client_);
    ping_client_ = nullptr;
    return Error(comm::HideMongoPassword(err.message, dsn));
  }
  return {};
}

Collection::Collection(std::shared_ptr<MongoPool> pool, const std::string& db,
                       std::string_view name)
    : pool_(std::move(pool)) {
  client_ = mongoc_client_pool_pop(pool_->get());
  coll_ = mongoc_client_get_collection(client_, db.c_str(), std::string(name).c_str());
}

Collection::~Collection() { release(); }

Collection::Collection(Collection&& other) noexcept
    : pool_(std::move(other.pool_)), client_(other.client_), coll_(other.coll_) {
  other.client_ = nullptr;
  other.coll_ = nullptr;
}

Collection& Collection::operator=(Collection&& other) noexcept {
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

void Collection::release() {
  if (coll_) mongoc_collection_destroy(coll_);
  if (client_) mongoc_client_pool_push(pool_->get(), client_);
  coll_ = nullptr;
  client_ = nullptr;
}

Database::Database(std::shared_ptr<MongoPool> pool, std::string name)
    : handle_(std::make_shared<const Handle>(Handle{std::move(pool), std::move(name)})) {}

const std::string& Database::name() const {
  static const std::string kNone;
  return handle_ ? handle_->name : kNone;
}

Collection Database::GetCollection(std::string_view name) const {
  return Collection(handle_->pool, handle_->name, name);
}

mongoc_client_pool_t* Database::pool() const { return handle_ ? handle_->pool->get() : nullptr; }

// --- connection ----------------------------------------------------------------

std::string MongoDatabaseName(std::string_view dsn) {
  auto slash = dsn.rfind('/');
  auto query = dsn.rfind('?');
  if (slash == std::string_view::npos || query == std::string_view::npos || query < slash) {
    return "";
  }
  return std::string(dsn.substr(slash + 1, query - slash - 1));
}

Result<MongoConnection> createMongo(const std::string& dsn) {
  std::string name = MongoDatabaseName(dsn);
  std::printf("mongo-format database =>  %s\n", name.c_str());
  std::fflush(stdout);
  if (name.empty()) return Error("config is not format of " + std::string(kFormatExample));
  auto pool = MongoPool::Open(dsn);
  if (!pool) return pool.error();
  if (auto st = ping((*pool)->get(), name, dsn); !st) return st.error();
  return MongoConnection{*pool, Database(*pool, name)};
}

Result<MongoConnection> NewMongoDBFromConfig(comm::NatsBus& bus, std::string_view mongoConfKey,
                                             const std::vector<std::any>& options) {
  auto dsn = comm::MongoDsnFromConfig(bus, mongoConfKey, options);
  if (!dsn) return dsn.error();
  return createMongo(*dsn);
}

Result<MongoConnection> NewMongoDBFromConfigDev(comm::NatsBus& bus, std::string_view mongoConfKey,
                                                const std::vector<std::any>& options) {
  auto dsn = comm::MongoDsnFromConfigDev(bus, mongoConfKey, options);
  if (!dsn) return dsn.error();
  return createMongo(*dsn);
}

// --- the service's handle ----------------------------------------------------------

MongoDB::MongoDB(MongoConnection conn) : conn_(std::move(conn)) {}

Collection MongoDB::GetCollection(std::string_view name) const { return conn_.GetCollection(name); }

Collection MongoDB::GetDbCollection(std::string_view dbname, std::string_view name) {
  if (dbname.empty()) return GetCollection(name);
  return GetOrCreateDatabase(std::string(dbname)).GetCollection(name);
}

Database MongoDB::GetOrCreateDatabase(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = Databases_.find(name);
  if (it == Databases_.end()) it = Databases_.emplace(name, Database(conn_.Client, name)).first;
  return it->second;
}

size_t MongoDB::cached_databases() const {
  std::lock_guard lk(mu_);
  return Databases_.size();
}

Result<std::shared_ptr<MongoDB>> MongoDB::Connect(const std::string& dsn) {
  auto conn = createMongo(dsn);
  if (!conn) return conn.error();
  return std::make_shared<MongoDB>(std::move(*conn));
}

Result<std::shared_ptr<MongoDB>> NewMongoDB(comm::NatsBus& bus) {
  auto conn = NewMongoDBFromConfigDev(bus, "tessary-mongo");
  if (!conn) return conn.error();
  return std::make_shared<MongoDB>(std::move(*conn));
}

}  // namespace tolva::db
