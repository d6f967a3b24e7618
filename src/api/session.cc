/*
 * Opens a request's repository context on the service's shared Mongo handle; Svc must be set.
 */
#include "api/session.h"

#include "api/service.h"

namespace tolva::api {

repo::RepoSession ApiSession::CreateRepoCtx() const { return repo::RepoSession(Svc->Mongo); }

}  // namespace tolva::api
