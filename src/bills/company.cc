#include "bills/company.h"

#include "db/model/setting.h"
#include "db/repo/repo.h"

namespace tolva::bills {

std::string getCompanyName(const repo::RepoSession& s, std::string_view fallback) {
  auto found = repo::RepoSeachDoc<model::Setting>(s, {});
  if (found.ok() && *found && !(*found)->CompanyName.empty()) return (*found)->CompanyName;
  return std::string(fallback);
}

}  // namespace tolva::bills
