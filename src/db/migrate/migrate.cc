/*
 * Brings a database from its recorded version to the last one its script directory offers. Up
 * holds the target's lock around the whole run; inside it the recorded version decides the
 * starting point, and the scripts are then applied one by one, each between a dirty and a clean
 * version record.
 */
#include "db/migrate/migrate.h"

#include <filesystem>

namespace tolva::migrate {

Result<std::unique_ptr<Migrate>> Migrate::New(std::string_view sourceUrl,
                                              std::unique_ptr<MongoTarget> target) {
  auto source = FileSource::Open(sourceUrl);
  if (!source) return source.error();
  return std::unique_ptr<Migrate>(new Migrate(std::move(*source), std::move(target)));
}

Status Migrate::Up() {
  if (auto locked = target_->Lock(); !locked) return locked;
  Status result = upLocked();
  Status unlocked = target_->Unlock();
  // The lock is released whatever the run gave; when both fail, the message joins the two with ";
  // " so that neither is lost.
  if (!result) {
    return unlocked ? result : Error(result.error().message() + "; " + unlocked.error().message());
  }
  return unlocked;
}

Status Migrate::upLocked() {
  auto current = target_->Version();
  if (!current) return current.error();
  if (current->dirty) {
    return Error("Dirty database version " + std::to_string(current->version) +
                 ". Fix and force version.");
  }
  std::optional<uint64_t> next;
  if (current->version < 0) {
    next = source_.First();
    if (!next) return Error("first " + source_.dir() + ": file does not exist");
  } else {
    const auto version = static_cast<uint64_t>(current->version);
    // The recorded version must be one this directory knows, or its scripts
    // were not written for this database.
    if (!source_.Has(version)) {
      return Error("no migration found for version " + std::to_string(version) + " in " +
                   source_.dir());
    }
    next = source_.Next(version);
    if (!next) return Error(std::string(kNoChange));
  }
  // With 3 recorded and 4 and 5 pending, a failing script 5 leaves 4 applied and 5 recorded as
  // dirty, so the next Up stops at the dirty check.
  for (; next; next = source_.Next(*next)) {
    if (auto st = apply(*next); !st) return st;
  }
  return {};
}

Status Migrate::apply(uint64_t version) {
  const auto v = static_cast<int64_t>(version);
  // Written before the script is read, so a script that cannot be read leaves its version dirty
  // too.
  if (auto st = target_->SetVersion(v, true); !st) return st;
  // A version with only a "down" script is passed with nothing to run.
  if (auto path = source_.UpPath(version)) {
    auto script = ReadScript(*path);
    if (!script) return script.error();
    const std::string name = std::filesystem::path(*path).filename().string();
    if (auto st = target_->Run(*script, name); !st) return st;
  }
  return target_->SetVersion(v, false);
}

}  // namespace tolva::migrate
