// Settings: units of measure ("/units"), bill categories ("/cates"), the
// company's own information ("/info") and pricing schemes ("/calc"), each
// with create, update, list and delete routes, all protected by token.
#pragma once

#include "api/router.h"

namespace tolva::api::routes {

void Setting(ApiRouter& r);

}  // namespace tolva::api::routes
