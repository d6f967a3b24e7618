// RepoSession: what one or more repository calls run against, the service's
// MongoDB handle. ApiSession's CreateRepoCtx makes one per store operation
// or per request; it is a shared pointer copy, so it is cheap. Store calls
// have no deadline in this system, so the session carries none.
#pragma once

#include <memory>
#include <utility>

#include "db/mongo.h"

namespace tolva::repo {

struct RepoSession {
  explicit RepoSession(std::shared_ptr<db::MongoDB> client) : Client(std::move(client)) {}

  std::shared_ptr<db::MongoDB> Client;
};

}  // namespace tolva::repo
