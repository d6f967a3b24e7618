// tolva-migrate: applies the pending migrations named by MONGO_MIGRATIONS
// (the same entries, runner and printed lines as the service's start) and
// ends, so that a deployment can bring its databases up to date before any
// instance starts:
//
//   MONGO_MIGRATIONS="/usr/share/tolva/migrations==mongodb://..." tolva-migrate
//
// Exit status 0 when every entry is up to date (nothing pending counts), 1
// when an entry's scripts failed or its database is dirty, 2 when the
// variable is unset or an entry cannot be read, opened or run at all.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "db/migrate/app_migration.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    const bool help = arg == "-h" || arg == "-help" || arg == "--help";
    std::fputs(
        "usage: MONGO_MIGRATIONS=<dir>==<dsn>[&&<dir>==<dsn>...] tolva-migrate\n"
        "  applies the pending migrations of each entry, as tolva does at start, and ends:\n"
        "  0 up to date, 1 a script failed or a database is dirty, 2 nothing could run\n",
        help ? stdout : stderr);
    return help ? 0 : 2;
  }
  const char* config = std::getenv("MONGO_MIGRATIONS");
  if (!config || !*config) {
    std::fputs("tolva-migrate: MONGO_MIGRATIONS is not set\n", stderr);
    return 2;
  }
  int failed = 0;
  if (tolva::Status st = tolva::migrate::ApplyMongoMigrations(config, &failed); !st) {
    std::printf("%s\n", st.error().message().c_str());
    return 2;
  }
  if (failed > 0) {
    std::printf("tolva-migrate: %d of the databases did not migrate\n", failed);
    return 1;
  }
  return 0;
}
