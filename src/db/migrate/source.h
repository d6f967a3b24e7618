// The scripts of one migration directory, read the way the widely used Go
// migration tool reads them, so that both runners agree on every directory.
//
// A script's file name is a version (decimal digits), "_", a free title, a
// dot, the direction "up" or "down", a dot and an extension:
// "1_counters.up.json". Other names are not migrations and are skipped, as
// are folders. Versions order the scripts; a version may have an "up"
// script, a "down" script or both, and two scripts of one version and
// direction are an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolva::migrate {

// What a file name says, or nothing when it names no migration.
struct ScriptName {
  uint64_t version = 0;
  std::string title;
  bool up = false;
};
std::optional<ScriptName> ParseScriptName(std::string_view file_name);

class FileSource {
 public:
  // Reads the directory of a "file://<path>" source; a relative path is
  // taken from the working directory. A directory that cannot be read, or
  // two scripts for one version and direction, fail.
  static Result<FileSource> Open(std::string_view url);

  const std::string& dir() const { return dir_; }
  // The lowest version, or nothing for a directory without migrations.
  std::optional<uint64_t> First() const;
  // The version after `version`, or nothing at the end.
  std::optional<uint64_t> Next(uint64_t version) const;
  // Whether the version has a script (in either direction).
  bool Has(uint64_t version) const { return scripts_.count(version) != 0; }
  // The path of the version's "up" script; nothing when it has none.
  std::optional<std::string> UpPath(uint64_t version) const;

 private:
  struct Scripts {
    std::string up, down;  // file names; empty when absent
  };
  std::string dir_;
  std::map<uint64_t, Scripts> scripts_;
};

// Reads a whole file.
Result<std::string> ReadScript(const std::string& path);

}  // namespace tolva::migrate
