// The routes the service and token tests share, under "/tolva/t"
// (service_test.cc): one per kind of handler outcome, and the protected
// "/who" that answers the caller it was given.
#pragma once

#include "api/service.h"

namespace tolva::testing {

void TestRoutes(api::Service& svc);

}  // namespace tolva::testing
