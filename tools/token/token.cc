// tolva-token: prints a bearer token the service accepts, signed HS256
// with the Jwt.Key of an app.yaml and valid for its Jwt.TimeoutHour hours
// (one hour when unset):
//
//   tolva-token [-conf app.yaml] [-user dev-manager|dev-manager2|dev-clerk]
//               [-id ID] [-phone PHONE] [-role ROLE] [-parent OBJECTID] [-state N]
//
// The claims start from a user of the dev stack (-user, the manager by
// default; tolva-seed-users puts both into the user database) and each
// option replaces one of them. "parent" is the user's record id in the user
// database: bills name the user they find there. The token alone goes to
// standard output, so that `-H "Authorization: Bearer $(tolva-token)"` works;
// everything else, failures first of all, goes to standard error, and a
// failure ends with a status other than 0, so that a script never takes an
// error text for a token.
//
// Without -conf it reads ./app.yaml, or else the dev stack's .dev/app.yaml
// of the checkout it runs in (the working folder or one above it), and says
// which on standard error.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/jwt.h"
#include "conf/conf.h"
#include "flags.h"
#include "seed_users/dev_users.h"

namespace {

using namespace tolva;

constexpr const char* kUsage =
    "usage: tolva-token [-conf app.yaml] [-user dev-manager|dev-manager2|dev-clerk]\n"
    "                   [-id ID] [-phone PHONE] [-role ROLE] [-parent OBJECTID] [-state N]\n"
    "  -conf    configuration file with Jwt.Key and Jwt.TimeoutHour (default ./app.yaml,\n"
    "           else the checkout's .dev/app.yaml)\n"
    "  -user    dev stack user whose claims to start from (default dev-manager)\n"
    "  -id, -phone, -role, -parent, -state\n"
    "           replace that claim (state must be above 0 to be let through)\n";

constexpr const char* kDefaultConf = "./app.yaml";
constexpr const char* kDevConf = ".dev/app.yaml";

struct Args {
  std::string conf;  // empty: not given
  std::string user = "dev-manager";
  std::map<std::string, std::string, std::less<>> claims;  // the options given
};

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "tolva-token: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

Args parseArgs(int argc, char** argv) {
  std::string error;
  auto flags = tools::ReadFlags(argc, argv, {"h", "help"}, error);
  if (!flags) refuse(error);
  Args a;
  for (const tools::Flag& f : *flags) {
    if (f.name == "h" || f.name == "help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (f.name == "conf") {
      a.conf = f.value;
    } else if (f.name == "user") {
      a.user = f.value;
    } else if (f.name == "id" || f.name == "phone" || f.name == "role" || f.name == "parent" ||
               f.name == "state") {
      a.claims[f.name] = f.value;
    } else {
      refuse("flag provided but not defined: -" + f.name);
    }
  }
  return a;
}

std::optional<int32_t> parseState(std::string_view s) {
  int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The claims: the dev user's, then each option given.
api::JWTUser userFrom(const Args& a) {
  const dev::DevUser* base = dev::FindDevUser(a.user);
  if (!base) refuse("no dev user \"" + a.user + "\" (dev-manager, dev-manager2 or dev-clerk)");
  api::JWTUser u;
  u.ID = u.Parent = base->id;
  u.Phone = base->phone;
  u.Role = base->role;
  u.State = 1;
  for (const auto& [name, value] : a.claims) {
    if (name == "id") u.ID = value;
    if (name == "phone") u.Phone = value;
    if (name == "role") u.Role = value;
    if (name == "parent") u.Parent = value;
    if (name == "state") {
      std::optional<int32_t> state = parseState(value);
      if (!state) refuse("-state wants a 32-bit integer, not \"" + value + "\"");
      u.State = *state;
    }
  }
  return u;
}

bool isFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The configuration to read when no -conf is given: ./app.yaml, or else the
// dev stack's .dev/app.yaml in the working folder or the nearest folder
// above it that has one. Nothing when neither exists.
std::optional<std::string> defaultConf() {
  if (isFile(kDefaultConf)) return kDefaultConf;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  for (;;) {
    std::filesystem::path candidate = dir / kDevConf;
    if (isFile(candidate)) {
      // Relative to the working folder when it is inside it, as a user
      // would write it.
      std::filesystem::path shown = candidate.lexically_relative(std::filesystem::current_path(ec));
      return ec || shown.empty() ? candidate.string() : shown.string();
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  api::JWTUser user = userFrom(args);
  if (args.conf.empty()) {
    std::optional<std::string> found = defaultConf();
    if (!found) {
      std::fprintf(stderr,
                   "tolva-token: no -conf given, and neither %s nor a checkout's %s (in this "
                   "folder or one above it) exists: name the service's configuration with "
                   "-conf app.yaml\n",
                   kDefaultConf, kDevConf);
      return 1;
    }
    args.conf = *found;
    if (args.conf != kDefaultConf) {
      std::fprintf(stderr, "tolva-token: no -conf given: using %s\n", args.conf.c_str());
    }
  }
  auto app = conf::ReadConfFile(args.conf);
  if (!app.ok()) {
    std::fprintf(stderr, "tolva-token: %s\n", app.error().message().c_str());
    return 1;
  }
  auto jwt = api::NewUitlsJwt(*app);
  if (!jwt.ok()) {
    std::fprintf(stderr, "tolva-token: %s: Jwt.Key: %s\n", args.conf.c_str(),
                 jwt.error().message().c_str());
    return 1;
  }
  if (user.State <= 0) {
    std::fprintf(stderr, "tolva-token: note: state %d is refused by the service (403)\n",
                 user.State);
  }
  std::printf("%s\n", jwt->TokenFor(user, std::time(nullptr)).c_str());
  return 0;
}
