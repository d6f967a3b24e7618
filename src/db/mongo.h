// The service's MongoDB handle, shared by every request: the client pool
// and the default database named in the DSN, plus a cache of the other
// databases the service reads (the user database among them).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "comm/nats_config_mongo.h"

namespace tolva::comm {
class NatsBus;
}

namespace tolva::db {

// One store operation's collection: holds a client popped from the pool
// and pushes it back on destruction. Not shared between threads.
using Collection = comm::MongoCollection;
// A database of the shared client pool, by name (cheap value).
using Database = comm::MongoDatabase;

class MongoDB {
 public:
  explicit MongoDB(comm::MongoDB lib);

  // Collection `name` of the default database.
  Collection GetCollection(std::string_view name) const;
  // Collection `name` of database `dbname`; "" is the default database and
  // leaves the cache alone.
  Collection GetDbCollection(std::string_view dbname, std::string_view name);
  // The cached handle of database `name`, made and cached on first use.
  // Safe from any thread: two first uses of one name yield one handle.
  Database GetOrCreateDatabase(const std::string& name);

  const Database& database() const { return lib_.Database; }
  mongoc_client_pool_t* pool() const { return lib_.Client->get(); }
  size_t cached_databases() const;

  // Connects from a DSN without the bus (tests, benchmarks, tools): the
  // same database-name check and ping as at start-up.
  static Result<std::shared_ptr<MongoDB>> Connect(const std::string& dsn);

 private:
  comm::MongoDB lib_;
  mutable std::mutex mu_;
  std::map<std::string, Database, std::less<>> Databases_;
};

// The handle built at start-up; nothing reads it.
extern std::shared_ptr<MongoDB> MongoClient;

// Asks the bus for "tessary-mongo" on the development subject, connects,
// pings, and stores the handle in MongoClient.
//
// Every failure of NewMongoDB ends start-up as an abort: the caller ends
// the process with a failure exit status WITHOUT writing the start-up
// failure entry (the configuration request failing, the DSN's format,
// an invalid DSN, an unreachable server, a failed ping).
Result<std::shared_ptr<MongoDB>> NewMongoDB(comm::NatsBus& bus);

}  // namespace tolva::db
