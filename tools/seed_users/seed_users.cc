// tolva-seed-users: puts the dev users into the user database the sibling
// service would own ("users" of "tessary-user", on the server of the DSN),
// so that bills can be raised and signed off by hand on the dev stack:
//
//   tolva-seed-users -mongo <dsn> [-conf <app.yaml>]
//
// the users of dev_users.h (two managers, role "manager", who may sign
// bills off, and a clerk, role "staff", who may not), each under a fixed id,
// written again on every run. With -conf it also prints, for each, a bearer
// token signed with that configuration's Jwt.Key and valid for
// Jwt.TimeoutHour hours (tolva-token prints the same one by login).
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "api/jwt.h"
#include "base/object_id.h"
#include "base/time.h"
#include "codec/record.h"
#include "conf/conf.h"
#include "db/model/user.h"
#include "db/mongo.h"
#include "db/repo/repo.h"
#include "flags.h"
#include "seed_users/dev_users.h"

namespace {

using namespace tolva;

struct Args {
  std::string mongo;
  std::string conf;
};

using dev::DevUser;
using dev::kUsers;

void usage() { std::fprintf(stderr, "usage: tolva-seed-users -mongo <dsn> [-conf <app.yaml>]\n"); }

std::optional<Args> parseArgs(int argc, char** argv) {
  std::string error;
  auto flags = tools::ReadFlags(argc, argv, {}, error);
  if (!flags) return std::nullopt;
  Args a;
  for (const tools::Flag& f : *flags) {
    if (f.name == "mongo") {
      a.mongo = f.value;
    } else if (f.name == "conf") {
      a.conf = f.value;
    } else {
      return std::nullopt;
    }
  }
  if (a.mongo.empty()) return std::nullopt;
  return a;
}

// Writes the user under its id, creating it when absent.
Status putUser(const repo::RepoSession& s, const DevUser& u) {
  model::UserSmaple user;
  user.Name = u.name;
  user.LoginName = u.login;
  user.Roles = std::vector<std::string>{u.role};
  user.UpdateTime = Time::Now();
  auto written = repo::RepoFindAndModify<model::UserSmaple>(
      s, {.Query = repo::Doc("_id", *ObjectId::FromHex(u.id)),
          .Update = repo::Doc("$set", codec::ToBson(user)),
          .Upsert = true});
  if (!written.ok()) return written.error();
  return {};
}

// A token the service takes for this user, as tolva-token signs it.
std::string tokenFor(const DevUser& u, const api::UtilsJwt& jwt) {
  api::JWTUser user;
  user.ID = user.Parent = u.id;
  user.Phone = u.phone;
  user.Role = u.role;
  user.State = 1;
  return jwt.TokenFor(user, std::time(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Args> args = parseArgs(argc, argv);
  if (!args) {
    usage();
    return 2;
  }
  std::optional<api::UtilsJwt> jwt;
  if (!args->conf.empty()) {
    auto loaded = conf::LoadConfFile(args->conf);
    if (!loaded.ok()) {
      std::fprintf(stderr, "tolva-seed-users: %s\n", loaded.error().message().c_str());
      return 1;
    }
    auto verifier = api::NewUitlsJwt(*loaded);
    if (!verifier.ok()) {
      std::fprintf(stderr, "tolva-seed-users: Jwt.Key: %s\n", verifier.error().message().c_str());
      return 1;
    }
    jwt = std::move(*verifier);
  }
  auto mongo = db::MongoDB::Connect(args->mongo);
  if (!mongo.ok()) {
    std::fprintf(stderr, "tolva-seed-users: %s\n", mongo.error().message().c_str());
    return 1;
  }
  repo::RepoSession s(*mongo);
  for (const DevUser& u : kUsers) {
    Status put = putUser(s, u);
    if (!put) {
      std::fprintf(stderr, "tolva-seed-users: user %s: %s\n", u.login,
                   put.error().message().c_str());
      return 1;
    }
    std::printf("user %s (%s, role %s): id %s\n", u.login, u.name, u.role, u.id);
    if (jwt) std::printf("  Authorization: Bearer %s\n", tokenFor(u, *jwt).c_str());
  }
  return 0;
}
