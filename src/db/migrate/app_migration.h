// The migrations run first thing at start-up, named by the environment
// variable MONGO_MIGRATIONS: entries separated by "&&", each a script
// directory and the DSN of its target database (which must name the
// database) joined by "==":
//
//   MONGO_MIGRATIONS="./migrations==mongodb://127.0.0.1:27017/tessary?authSource=admin"
//
// Every line goes to standard output (the logger does not exist yet), with
// the credentials of DSNs masked.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tolva::migrate {

// Applies the migrations of every entry of `config`, in order. A malformed
// entry, a target that cannot be opened or a script directory that cannot
// be read stops the work and is returned as the line the process ends with
// ("mongo-migration config err=>...", "mongo-migration open err=>...",
// "mongo-migration new instance err=>..."). A failure of the scripts
// themselves, a dirty database, and nothing pending are printed as
// "mongo-migration up err=>..." and the next entry goes on; `failed`, when
// given, counts the entries whose scripts failed or whose database is
// dirty (nothing pending is no failure).
Status ApplyMongoMigrations(std::string_view config, int* failed = nullptr);

// ApplyMongoMigrations with MONGO_MIGRATIONS; nothing when it is unset or
// empty. On a failure that stops the work, prints it and ends the process
// with exit status 2, as a start-up that cannot go on.
void AppMongoMiration();

}  // namespace tolva::migrate
