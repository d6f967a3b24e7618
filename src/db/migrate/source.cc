/*
 * Turns a directory of migration scripts into a sorted map from version to file names and answers
 * lookups on it. Open goes through the directory once and lets ParseScriptName decide for each
 * file whether it counts and where it belongs. First, Next and UpPath then work from that map
 * alone, so files added later are not seen. ReadScript stands apart and loads the text at a path
 * such as UpPath returns.
 */
#include "db/migrate/source.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace tolva::migrate {

namespace fs = std::filesystem;

std::optional<ScriptName> ParseScriptName(std::string_view name) {
  // <digits> "_" <title> "." ("up"|"down") "." <extension>, the title taking
  // as much as it can: of several ".up." or ".down.", the last one counts.
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits >= name.size() || name[digits] != '_') return std::nullopt;
  std::string_view rest = name.substr(digits + 1);
  size_t best = std::string_view::npos;
  bool up = false;
  // In "1_a.up.b.down.json" the text after "1_" has ".up." at 1 and ".down." at 6, so the later
  // one wins: title "a.up.b", direction down.
  for (std::string_view dir : {std::string_view(".up."), std::string_view(".down.")}) {
    size_t at = rest.rfind(dir);
    if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) {
      best = at;
      up = dir == ".up.";
    }
  }
  if (best == std::string_view::npos) return std::nullopt;
  // Versions beyond 64 bits name no migration; those beyond the signed range
  // could not be recorded.
  uint64_t version = 0;
  for (size_t i = 0; i < digits; ++i) {
    unsigned d = static_cast<unsigned>(name[i] - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 still fits exactly, while a 6 is refused.
    if (version > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    version = version * 10 + d;
  }
  if (version > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return ScriptName{version, std::string(rest.substr(0, best)), up};
}

Result<FileSource> FileSource::Open(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return Error("not a file source: " + std::string(url));
  }
  std::string path(url.substr(kScheme.size()));
  if (path.empty()) path = ".";
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  FileSource src;
  src.dir_ = ec ? path : abs.lexically_normal().string();
  fs::directory_iterator it(src.dir_, ec);
  if (ec) return Error("open " + src.dir_ + ": " + ec.message());
  for (const fs::directory_entry& e : it) {
    std::error_code dir_ec;
    if (e.is_directory(dir_ec)) continue;
    const std::string name = e.path().filename().string();
    auto parsed = ParseScriptName(name);
    if (!parsed) continue;
    // Keyed by number, so "1_a.up.sql" and "01_b.up.sql" meet in one slot and the second to arrive
    // is the duplicate.
    Scripts& s = src.scripts_[parsed->version];
    std::string& slot = parsed->up ? s.up : s.down;
    if (!slot.empty()) return Error("duplicate migration file: " + name);
    slot = name;
  }
  return src;
}

std::optional<uint64_t> FileSource::First() const {
  if (scripts_.empty()) return std::nullopt;
  return scripts_.begin()->first;
}

std::optional<uint64_t> FileSource::Next(uint64_t version) const {
  // Strictly greater, so the version passed in need not exist itself: with 1 and 5 present,
  // Next(3) gives 5.
  auto it = scripts_.upper_bound(version);
  if (it == scripts_.end()) return std::nullopt;
  return it->first;
}

std::optional<std::string> FileSource::UpPath(uint64_t version) const {
  auto it = scripts_.find(version);
  // A version with only a "down" script is found by Has and Next, yet has no path here.
  if (it == scripts_.end() || it->second.up.empty()) return std::nullopt;
  return dir_ + "/" + it->second.up;
}

Result<std::string> ReadScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return text.str();
}

}  // namespace tolva::migrate
