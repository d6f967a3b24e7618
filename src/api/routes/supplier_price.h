// Suppliers' price lists and pricing schemes: what each supplier charges for
// a material ("/supplier/mat"), a craft ("/supplier/craft") and a finished
// product ("/supplier/process"), and the pricing scheme it applies per
// category ("/supplier/calc"). Each prefix has create, update, list and
// delete routes, all protected by token; the lists can be filtered by
// supplier, and the three price lists show each entry with the record of
// the item it prices.
#pragma once

#include "api/router.h"

namespace tolva::api::routes {

void SupplierPrice(ApiRouter& r);

}  // namespace tolva::api::routes
