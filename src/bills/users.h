// The users of the sibling service's user database ("users" of
// "tessary-user"), as bill creation (the maker) and sign-off (the manager)
// read them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/object_id.h"
#include "base/result.h"
#include "db/model/user.h"
#include "db/repo/repo_session.h"

namespace tolva::bills {

// The user with that id (name, avatar, city, login name and roles only). No
// such user gives an empty record; the failure is the store's only.
Result<model::UserSmaple> getUserById(const repo::RepoSession& s, const ObjectId& id);

// Whether one of the roles is exactly "manager".
bool isManager(const std::optional<std::vector<std::string>>& roles);

}  // namespace tolva::bills
