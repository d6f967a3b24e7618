#include "api/routes/product.h"

#include "api/crud.h"
#include "api/routes/record_group.h"
#include "db/model/catalogue.h"

namespace tolva::api::routes {

void Product(ApiRouter& r) {
  r.GET("/product/detail/:id",
        RecordRoute(RecordGroup<model::Product>{.Prefix = "/product"},
                    &RecordRoutes<model::Product>::Detail),
        RouteDoc::Details<model::Product>().Refusing(DetailRefusals()));
  CreateCRUD(r, "/product",
             CRUDFor<model::Product>({.CreateStamps = kStampCreateTime | kStampUpdateTime,
                                      .UpdateStamps = kStampUpdateTime,
                                      .ListOmits = {"createTime", "updateTime"}}));
}

}  // namespace tolva::api::routes
