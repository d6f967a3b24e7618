// Materials ("/material"): the raw materials and paper bought from
// suppliers. Create, detail, list, update and delete, none behind a token;
// a material needs a name and a category.
#pragma once

#include "api/router.h"

namespace tolva::api::routes {

void Material(ApiRouter& r);

}  // namespace tolva::api::routes
