// The MongoDB handles of the service, small RAII values over libmongoc: the
// client pool, a database of it by name, a collection that holds one client
// of the pool while it lives; the connection made from a DSN; and the
// service's handle, shared by every request, which adds a cache of the
// other databases the service reads (the user database among them).
//
// The DSN itself is asked of the configuration service by the bus library
// (comm/nats_config_mongo.h); connecting to it is done here.
#pragma once

#include <mongoc/mongoc.h>

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/store_stats.h"

namespace tolva::comm {
class NatsBus;
}

namespace tolva::db {

// A libmongoc client pool; thread-safe, shared by every handle made from it.
class MongoPool {
 public:
  // Applies the DSN to the client's options and opens the pool; an invalid
  // DSN fails with the client's message (its password hidden).
  static Result<std::shared_ptr<MongoPool>> Open(const std::string& dsn);
  // `uri` (owned from here on) is what the pool was opened with; Ping needs it.
  MongoPool(mongoc_client_pool_t* pool, mongoc_uri_t* uri) : pool_(pool), uri_(uri) {}
  ~MongoPool();
  MongoPool(const MongoPool&) = delete;
  MongoPool& operator=(const MongoPool&) = delete;
  mongoc_client_pool_t* get() const { return pool_; }

  // Pings the server ("ping" on database `db`) through a client of its own,
  // outside the pool, whose server selection, connection and socket waits
  // are all `budget`: an unreachable server fails within about that time
  // however long the pool itself would wait, and a busy pool never delays
  // the answer. The client is kept between pings and made afresh after a
  // failure (a client that failed would wait out a cool-down before trying
  // the server again). One ping at a time: a ping that cannot start within
  // `budget` fails. The failure's message has the DSN's password hidden.
  Status Ping(const std::string& db, std::chrono::milliseconds budget) const;

 private:
  mongoc_client_pool_t* pool_;
  mongoc_uri_t* uri_;
  mutable std::mutex ping_mu_;
  mutable mongoc_client_t* ping_client_ = nullptr;  // under ping_mu_
};

// One store operation's collection: a client popped from the pool, pushed
// back on destruction. Movable, not shared between threads.
class Collection {
 public:
  Collection(std::shared_ptr<MongoPool> pool, const std::string& db, std::string_view name);
  ~Collection();
  Collection(Collection&& other) noexcept;
  Collection& operator=(Collection&& other) noexcept;
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  mongoc_collection_t* get() const { return coll_; }
  mongoc_client_t* client() const { return client_; }

 private:
  void release();

  std::shared_ptr<MongoPool> pool_;
  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* coll_ = nullptr;
};

// A database of a pool, by name. A cheap value: copies share one handle.
class Database {
 public:
  Database() = default;
  Database(std::shared_ptr<MongoPool> pool, std::string name);

  const std::string& name() const;
  Collection GetCollection(std::string_view name) const;
  mongoc_client_pool_t* pool() const;
  // The same for every copy of one handle (and differs between handles).
  const void* identity() const { return handle_.get(); }

 private:
  struct Handle {
    std::shared_ptr<MongoPool> pool;
    std::string name;
  };
  std::shared_ptr<const Handle> handle_;
};

// A connection made from a DSN: the client pool and the database named in
// the DSN.
struct MongoConnection {
  std::shared_ptr<MongoPool> Client;
  db::Database Database;

  Collection GetCollection(std::string_view name) const { return Database.GetCollection(name); }
};

// The default database name of a DSN: the text between its last "/" and
// its last "?"; empty when there is no "?" after the last "/".
std::string MongoDatabaseName(std::string_view dsn);

// Connects: checks the database name, opens the pool and pings the server
// ("ping" on the named database, with the DSN's read preference and the
// pool's server-selection wait).
Result<MongoConnection> createMongo(const std::string& dsn);

// The DSN asked for `mongoConfKey` on "request.configer" /
// "request.configer.dev" (comm::MongoDsnFromConfig: MONGO may replace it,
// the DSN in use is printed masked), then connected.
Result<MongoConnection> NewMongoDBFromConfig(comm::NatsBus& bus, std::string_view mongoConfKey,
                                             const std::vector<std::any>& options = {});
Result<MongoConnection> NewMongoDBFromConfigDev(comm::NatsBus& bus, std::string_view mongoConfKey,
                                                const std::vector<std::any>& options = {});

// The service's handle: the connection plus the cache of databases by name.
class MongoDB {
 public:
  explicit MongoDB(MongoConnection conn);

  // Collection `name` of the default database.
  Collection GetCollection(std::string_view name) const;
  // Collection `name` of database `dbname`; "" is the default database and
  // leaves the cache alone.
  Collection GetDbCollection(std::string_view dbname, std::string_view name);
  // The cached handle of database `name`, made and cached on first use.
  // Safe from any thread: two first uses of one name yield one handle.
  Database GetOrCreateDatabase(const std::string& name);

  const Database& database() const { return conn_.Database; }
  mongoc_client_pool_t* pool() const { return conn_.Client->get(); }
  size_t cached_databases() const;

  // The readiness check: a ping of the default database within `budget`
  // (MongoPool::Ping).
  Status Ping(std::chrono::milliseconds budget) const {
    return conn_.Client->Ping(conn_.Database.name(), budget);
  }

  // The figures of every store operation made through this handle, filled
  // by the repository layer.
  StoreStats& store_stats() const { return store_stats_; }

  // Connects from a DSN without the bus (tests, benchmarks, tools): the
  // same database-name check and ping as at start-up.
  static Result<std::shared_ptr<MongoDB>> Connect(const std::string& dsn);

 private:
  MongoConnection conn_;
  mutable std::mutex mu_;
  std::map<std::string, Database, std::less<>> Databases_;
  mutable StoreStats store_stats_;
};

// Asks the bus for "tessary-mongo" on the development subject, connects
// and pings.
//
// Every failure of NewMongoDB ends start-up as an abort: the caller ends
// the process with a failure exit status WITHOUT writing the start-up
// failure entry (the configuration request failing, the DSN's format,
// an invalid DSN, an unreachable server, a failed ping).
Result<std::shared_ptr<MongoDB>> NewMongoDB(comm::NatsBus& bus);

}  // namespace tolva::db
