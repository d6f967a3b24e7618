#include "api/middleware.h"
#include "api/routes/setting.h"
#include "api/routes/supplier_price.h"
#include "api/service.h"

namespace tolva::api {

void RegRouters(Service& svc) {
  ApiRouter r = svc.NewApiRouter("/" + svc.Conf.Name);
  r.Use(Logger);
  routes::SupplierPrice(r);
  routes::Setting(r);
}

}  // namespace tolva::api
