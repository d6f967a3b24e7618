// Finished products ("/product"): what the business delivers. The detail
// route is open; create, update, list and delete are the generic CRUD
// routes and need a token. The list shows each product without its times.
#pragma once

#include "api/router.h"

namespace tolva::api::routes {

void Product(ApiRouter& r);

}  // namespace tolva::api::routes
