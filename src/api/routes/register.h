// The registration of every route group, handed to the service when it is
// built: NewHttpService(app, mongo, redis, routes::RegRouters).
#pragma once

namespace tolva::api {
class Service;
}

namespace tolva::api::routes {

// Registers every route group under "/" + Name, each after the request
// logger.
void RegRouters(Service& svc);

}  // namespace tolva::api::routes
