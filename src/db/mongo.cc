#include "db/mongo.h"

#include "comm/nats.h"

namespace tolva::db {

std::shared_ptr<MongoDB> MongoClient;

MongoDB::MongoDB(comm::MongoDB lib) : lib_(std::move(lib)) {}

Collection MongoDB::GetCollection(std::string_view name) const {
  return lib_.Database.GetCollection(name);
}

Collection MongoDB::GetDbCollection(std::string_view dbname, std::string_view name) {
  if (dbname.empty()) return GetCollection(name);
  return GetOrCreateDatabase(std::string(dbname)).GetCollection(name);
}

Database MongoDB::GetOrCreateDatabase(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = Databases_.find(name);
  if (it == Databases_.end()) it = Databases_.emplace(name, Database(lib_.Client, name)).first;
  return it->second;
}

size_t MongoDB::cached_databases() const {
  std::lock_guard lk(mu_);
  return Databases_.size();
}

Result<std::shared_ptr<MongoDB>> MongoDB::Connect(const std::string& dsn) {
  auto lib = comm::createMongo(dsn);
  if (!lib) return lib.error();
  return std::make_shared<MongoDB>(std::move(*lib));
}

Result<std::shared_ptr<MongoDB>> NewMongoDB(comm::NatsBus& bus) {
  auto lib = comm::NewMongoDBFromConfigDev(bus, "tessary-mongo");
  if (!lib) return lib.error();
  MongoClient = std::make_shared<MongoDB>(std::move(*lib));
  return MongoClient;
}

}  // namespace tolva::db
