// Packs ("/pack"): packaging designs, each a named product made of
// components that pass through material, craft and product stages. Create,
// detail, list, update and delete, none behind a token. A pack needs a
// name; its component count is taken from the components when it is
// created and never recomputed.
#pragma once

#include "api/router.h"

namespace tolva::api::routes {

void Pack(ApiRouter& r);

}  // namespace tolva::api::routes
