#include "db/migrate/app_migration.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "comm/nats_config_mongo.h"
#include "db/migrate/migrate.h"

namespace tolva::migrate {
namespace {

// Exit status of a start-up that cannot go on.
constexpr int kAbortStatus = 2;

// A text without the separator gives one part, and a trailing separator adds an empty last one:
// "a&&" gives "a" and "". When nothing more is found, npos - start exceeds what is left and substr
// cuts it at the end.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + sep.size();
  }
}

// An entry as it is printed: every DSN in it with its credentials masked.
std::string shown(std::string_view entry) {
  std::string out;
  std::vector<std::string_view> parts = split(entry, "==");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "==";
    out += parts[i].find("://") == std::string_view::npos ? std::string(parts[i])
                                                          : comm::MaskMongoDsn(parts[i]);
  }
  return out;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

Status ApplyMongoMigrations(std::string_view config, int* failed) {
  if (failed) *failed = 0;
  if (config.empty()) return {};
  std::vector<std::string_view> entries = split(config, "&&");
  std::string list = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) list += ' ';
    list += shown(entries[i]);
  }
  printLine("mongo_migrations_dbs:  " + list + "]");

  for (std::string_view entry : entries) {
    std::vector<std::string_view> parts = split(entry, "==");
    if (parts.size() != 2) return Error("mongo-migration config err=>" + shown(entry));
    auto target = MongoTarget::Open(parts[1]);
    if (!target) return Error("mongo-migration open err=>" + target.error().message());
    const std::string source = "file://" + std::string(parts[0]);
    printLine("mongo_migrations_file_source:  " + source);
    auto runner = Migrate::New(source, std::move(*target));
    if (!runner) return Error("mongo-migration new instance err=>" + runner.error().message());
    if (auto up = (*runner)->Up(); !up) {
      printLine("mongo-migration up err=>" + up.error().message());
      if (failed && up.error().message() != kNoChange) ++*failed;
    }
  }
  return {};
}

void AppMongoMiration() {
  const char* config = std::getenv("MONGO_MIGRATIONS");
  if (!config || !*config) return;
  if (auto st = ApplyMongoMigrations(config); !st) {
    printLine(st.error().message());
    std::exit(kAbortStatus);
  }
}

}  // namespace tolva::migrate
