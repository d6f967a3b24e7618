#include "bills/users.h"

#include <algorithm>
#include <utility>

#include "db/repo/filter.h"
#include "db/repo/repo.h"

namespace tolva::bills {

Result<model::UserSmaple> getUserById(const repo::RepoSession& s, const ObjectId& id) {
  auto found = repo::RepoSeachDoc<model::UserSmaple>(
      s, {.Query = repo::Doc("_id", id),
          .Project = repo::AllKeysBut<model::UserSmaple>({"createTime", "updateTime"})});
  if (!found.ok()) return found.error();
  return std::move(*found).value_or(model::UserSmaple{});
}

bool isManager(const std::optional<std::vector<std::string>>& roles) {
  return roles && std::find(roles->begin(), roles->end(), model::kManagerRole) != roles->end();
}

}  // namespace tolva::bills
