// The company name that bill and report sheets are titled with: a read of
// the stored company information ("info", model::Setting).
#pragma once

#include <string>
#include <string_view>

#include "db/repo/repo_session.h"

namespace tolva::bills {

// The "companyName" of the first company information record the store
// gives; `fallback` when there is none, its name is empty or the store
// fails.
std::string getCompanyName(const repo::RepoSession& s, std::string_view fallback);

}  // namespace tolva::bills
