// Production plans ("/plan"): orders to make a number of one pack. A plan
// carries its own copy of the pack, whose stages name the bills raised for
// them; the detail reports the current status of each linked bill. Create,
// detail, list, update and delete, none behind a token. A plan needs a name
// and a number of packs, and starts in status "process".
#pragma once

#include "api/router.h"

namespace tolva::api::routes {

void ProductPlan(ApiRouter& r);

}  // namespace tolva::api::routes
