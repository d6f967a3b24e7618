// ApiSession: what a handler gets besides the request: on protected routes
// the caller, and what it reads of the service (the configuration, the
// store, the route table). Made by the result wrapper for one request and
// never kept.
#pragma once

#include <optional>

#include "api/jwt.h"
#include "base/object_id.h"
#include "db/repo/repo_session.h"

namespace tolva::conf {
struct AppConf;
}
namespace tolva::bills {
class BillChanges;
}
namespace tolva::signatures {
class Store;
}

namespace tolva::api {

class AdmissionGate;
class RouteTable;
class Service;

struct ApiSession {
  ApiSession(const Service& svc, std::optional<JWTUser> user) : User(std::move(user)), svc_(&svc) {}

  std::optional<JWTUser> User;  // absent on unprotected routes
  // The id the record a create stores takes when its body names none:
  // chosen when the request's idempotency key was claimed
  // (api/idempotency.h), so that every attempt of that create writes one
  // record; absent otherwise (a fresh id).
  std::optional<ObjectId> NewRecordId;

  // The configuration the service was built from.
  const conf::AppConf& Conf() const;
  // Every route of the service (what the API description is made from).
  const RouteTable& Routes() const;
  // The gate heavy work passes (api/admission.h).
  AdmissionGate& HeavyWork() const;
  // The repository context of this request's store calls.
  repo::RepoSession CreateRepoCtx() const;
  // The token verifier, for a route open to all that still names a caller
  // who sent a token.
  const UtilsJwt& Jwt() const;
  // Where the bill routes record each change of a bill.
  bills::BillChanges& BillChanges() const;
  // Where the signature images are kept.
  signatures::Store& Signatures() const;

 private:
  const Service* svc_;
};

}  // namespace tolva::api
