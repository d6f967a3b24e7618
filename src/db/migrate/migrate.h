// The migration runner: applies the pending "up" scripts of a directory to
// a MongoDB database, in version order, recording each step the way the
// widely used Go migration tool does (see mongo_target.h), so that either
// runner continues where the other stopped.
//
// Each script runs between two version records: first the script's version
// marked dirty, then, once every command has succeeded, the same version
// clean. A script that fails leaves the database dirty, and Up refuses a
// dirty database until it has been repaired and its version forced (with
// the Go tool's "force").
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "db/migrate/mongo_target.h"
#include "db/migrate/source.h"

namespace tolva::migrate {

// What Up answers when nothing is pending.
inline constexpr std::string_view kNoChange = "no change";

class Migrate {
 public:
  // Reads the source ("file://<dir>") for the target.
  static Result<std::unique_ptr<Migrate>> New(std::string_view sourceUrl,
                                              std::unique_ptr<MongoTarget> target);

  // Applies every version above the recorded one, under the advisory lock.
  // Fails with "no change" when there is none, with "Dirty database version
  // N. Fix and force version." on a dirty database, or with the failure of
  // the script that could not run.
  Status Up();

  MongoTarget& target() { return *target_; }
  const FileSource& source() const { return source_; }

 private:
  Migrate(FileSource source, std::unique_ptr<MongoTarget> target)
      : source_(std::move(source)), target_(std::move(target)) {}
  Status upLocked();
  Status apply(uint64_t version);

  FileSource source_;
  std::unique_ptr<MongoTarget> target_;
};

}  // namespace tolva::migrate
