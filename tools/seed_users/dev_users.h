// The users of the dev stack: tolva-seed-users writes them into the user
// database, and tolva-token signs tokens for them by login. Development
// only: the ids, names and phones are made up.
#pragma once

#include <string_view>

namespace tolva::dev {

struct DevUser {
  const char* id;  // the record's ObjectID, also the token's "id" and "parent"
  const char* name;
  const char* login;
  const char* role;
  const char* phone;
};

// Two managers (who may sign bills off; a bill signed by both shows the
// two-signature layout) and a clerk (who may not).
inline constexpr DevUser kUsers[] = {
    {"66a0000000000000000000a1", "开发经理", "dev-manager", "manager", "13800000001"},
    {"66a0000000000000000000b2", "开发文员", "dev-clerk", "staff", "13800000002"},
    {"66a0000000000000000000a3", "开发副经理", "dev-manager2", "manager", "13800000003"},
};

inline const DevUser* FindDevUser(std::string_view login) {
  for (const DevUser& u : kUsers) {
    if (login == u.login) return &u;
  }
  return nullptr;
}

}  // namespace tolva::dev
