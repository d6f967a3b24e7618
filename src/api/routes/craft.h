// Crafts ("/craft"): the work done on a pack's components (printing,
// laminating, die-cutting, ...). Create, detail, list, update and delete,
// none behind a token; a craft needs a name, and an update always writes
// its remark.
#pragma once

#include "api/router.h"

namespace tolva::api::routes {

void Craft(ApiRouter& r);

}  // namespace tolva::api::routes
