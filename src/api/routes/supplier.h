// Suppliers ("/supplier"): the firms that sell materials, perform crafts and
// deliver finished products. Create, detail, list (filtered by one of the
// categories a supplier offers), update and delete; and the planner's
// lookup "/plan/supplier/list" of the suppliers that can supply an item,
// worked out from their price lists. No route needs a token.
#pragma once

#include <cstdint>

#include "api/router.h"
#include "base/result.h"
#include "db/repo/options.h"
#include "db/repo/repo_session.h"

namespace tolva::api::routes {

void Supplier(ApiRouter& r);

// The lookup behind "/plan/supplier/list": one page, newest first, of the
// suppliers with a price for the item the query names by one of
//   "matId"      a material: the suppliers pricing it
//   "craftId"    a craft: the suppliers pricing any craft of its category
//   "productId"  a finished product: the suppliers pricing it
// each 24 hex digits. The keys are alternatives: when several are given
// the last of this order decides. With none of them, or when nobody prices
// the item, the answer is the empty page {"list": [], "total": 0, page,
// size}. A value that is not text throws (the request's abort).
Result<repo::PageResult> LookupPlanSuppliers(const repo::RepoSession& s, int64_t page, int64_t size,
                                             const repo::Map& query);

}  // namespace tolva::api::routes
