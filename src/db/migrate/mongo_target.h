// The MongoDB side of a migration run, kept the way the widely used Go
// migration tool's MongoDB driver keeps it, so a database migrated by one
// runner is continued by the other:
//
// - the applied version is one document {"version": integer, "dirty":
//   boolean} in the collection "schema_migrations", rewritten whole (the
//   collection dropped, the document inserted) at each step;
// - while migrating, the runner holds an advisory lock: the document
//   {"locking_key": 0, "pid", "hostname", "created_at"} in the collection
//   "migrate_advisory_lock", whose unique index "lock_unique_key" on
//   locking_key lets only one runner in;
// - a script is a JSON array (MongoDB extended JSON) of command documents,
//   each run in order as a database command on the target database.
//
// DSN query options read here (and taken out before the DSN reaches the
// client): x-migrations-collection, x-advisory-locking (true by default),
// x-advisory-lock-collection, x-advisory-lock-timeout (seconds, 15),
// x-advisory-lock-timeout-interval (seconds, 10; also under its old
// misspelling x-advisory-lock-timout-interval). x-transaction-mode=true is
// refused: this runner has no transactions to offer.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolva::db {
class MongoPool;
}

namespace tolva::migrate {

// No version recorded yet.
inline constexpr int64_t kNilVersion = -1;

struct TargetSettings {
  std::string database;  // from the DSN's path
  std::string migrationsCollection = "schema_migrations";
  bool locking = true;
  std::string lockCollection = "migrate_advisory_lock";
  int lockTimeoutSeconds = 15;   // how long Lock keeps trying
  int lockIntervalSeconds = 10;  // longest wait between two tries
};

// Reads the runner's settings from the DSN and returns them with the DSN
// the client is given (the same without the x- options).
Result<std::pair<TargetSettings, std::string>> ReadTargetDsn(std::string_view dsn);

struct VersionRecord {
  int64_t version = kNilVersion;
  bool dirty = false;
};

class MongoTarget {
 public:
  // Connects and pings; with locking, makes sure of the lock's unique
  // index; then reads the recorded version once under the lock, as the Go
  // driver does when it opens a database.
  static Result<std::unique_ptr<MongoTarget>> Open(std::string_view dsn);
  ~MongoTarget();
  MongoTarget(const MongoTarget&) = delete;
  MongoTarget& operator=(const MongoTarget&) = delete;

  const TargetSettings& settings() const { return settings_; }

  Result<VersionRecord> Version();
  Status SetVersion(int64_t version, bool dirty);
  // Runs one script; `name` appears in its failures.
  Status Run(std::string_view script, std::string_view name);

  // The advisory lock; both do nothing when locking is off. Lock keeps
  // trying (waits growing from half a second) until the lock timeout, then
  // fails with "can't acquire lock".
  Status Lock();
  Status Unlock();

 private:
  MongoTarget(TargetSettings settings, std::shared_ptr<db::MongoPool> pool);
  Status ensureLockIndex();

  TargetSettings settings_;
  std::shared_ptr<db::MongoPool> pool_;
  mongoc_client_t* client_;  // popped from pool_ for the target's life
  mongoc_database_t* db_;
  bool locked_ = false;
};

}  // namespace tolva::migrate
