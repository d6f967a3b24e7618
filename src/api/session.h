// ApiSession: what a handler gets besides the request: the service and, on
// protected routes, the caller. Made by the result wrapper for one request
// and never kept.
#pragma once

#include <optional>

#include "api/jwt.h"
#include "db/repo/repo_session.h"

namespace tolva::api {

class Service;

struct ApiSession {
  Service* Svc = nullptr;
  std::optional<JWTUser> User;  // absent on unprotected routes

  // The repository context of this request's store calls.
  repo::RepoSession CreateRepoCtx() const;
};

}  // namespace tolva::api
