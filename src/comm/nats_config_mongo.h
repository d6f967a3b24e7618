// The MongoDB bootstrap: the DSN is asked of the configuration service
// (MONGO, when set, replaces it), its database name is checked, a client
// pool is opened on it and the server pinged. The handles here are small
// RAII values over libmongoc: a shared client pool, a database of it by
// name, and a collection that holds one client of the pool while it lives.
#pragma once

#include <mongoc/mongoc.h>

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolva::comm {

class NatsBus;

// A libmongoc client pool; thread-safe, shared by every handle made from it.
class MongoPool {
 public:
  // Applies the DSN to the client's options and opens the pool; an invalid
  // DSN fails with the client's message.
  static Result<std::shared_ptr<MongoPool>> Open(const std::string& dsn);
  explicit MongoPool(mongoc_client_pool_t* pool) : pool_(pool) {}
  ~MongoPool();
  MongoPool(const MongoPool&) = delete;
  MongoPool& operator=(const MongoPool&) = delete;
  mongoc_client_pool_t* get() const { return pool_; }

 private:
  mongoc_client_pool_t* pool_;
};

// One store operation's collection: a client popped from the pool, pushed
// back on destruction. Movable, not shared between threads.
class MongoCollection {
 public:
  MongoCollection(std::shared_ptr<MongoPool> pool, const std::string& db, std::string_view name);
  ~MongoCollection();
  MongoCollection(MongoCollection&& other) noexcept;
  MongoCollection& operator=(MongoCollection&& other) noexcept;
  MongoCollection(const MongoCollection&) = delete;
  MongoCollection& operator=(const MongoCollection&) = delete;

  mongoc_collection_t* get() const { return coll_; }
  mongoc_client_t* client() const { return client_; }

 private:
  void release();

  std::shared_ptr<MongoPool> pool_;
  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* coll_ = nullptr;
};

// A database of a pool, by name. A cheap value: copies share one handle.
class MongoDatabase {
 public:
  MongoDatabase() = default;
  MongoDatabase(std::shared_ptr<MongoPool> pool, std::string name);

  const std::string& name() const;
  MongoCollection GetCollection(std::string_view name) const;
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

// The library's MongoDB record: the client pool and the database named in
// the DSN.
struct MongoDB {
  std::shared_ptr<MongoPool> Client;
  MongoDatabase Database;

  MongoCollection GetCollection(std::string_view name) const {
    return Database.GetCollection(name);
  }
};

// The default database name of a DSN: the text between its last "/" and
// its last "?"; empty when there is no "?" after the last "/".
std::string MongoDatabaseName(std::string_view dsn);

// The DSN with the password of its user information, and the value of any
// query option whose name holds "password", replaced by "******".
std::string MaskMongoDsn(std::string_view dsn);

// Connects: checks the database name, opens the pool and pings the server
// ("ping" on the named database, with the DSN's read preference and the
// pool's server-selection wait).
Result<MongoDB> createMongo(const std::string& dsn);

// Asks for `mongoConfKey` on "request.configer" / "request.configer.dev"
// (the options go to RequestConfig), lets MONGO replace the value, prints
// the DSN in use (masked) and connects.
Result<MongoDB> NewMongoDBFromConfig(NatsBus& bus, std::string_view mongoConfKey,
                                     const std::vector<std::any>& options = {});
Result<MongoDB> NewMongoDBFromConfigDev(NatsBus& bus, std::string_view mongoConfKey,
                                        const std::vector<std::any>& options = {});

}  // namespace tolva::comm
