#include "api/session.h"

#include "api/service.h"

namespace tolva::api {

const conf::AppConf& ApiSession::Conf() const { return svc_->Conf(); }

const RouteTable& ApiSession::Routes() const { return svc_->routes(); }

AdmissionGate& ApiSession::HeavyWork() const { return svc_->HeavyWork(); }

repo::RepoSession ApiSession::CreateRepoCtx() const { return repo::RepoSession(svc_->Mongo()); }

const UtilsJwt& ApiSession::Jwt() const { return svc_->Jwt(); }

bills::BillChanges& ApiSession::BillChanges() const { return svc_->BillChanges(); }

signatures::Store& ApiSession::Signatures() const { return *svc_->Signatures(); }

}  // namespace tolva::api
