#include "api/routes/register.h"

#include "api/middleware.h"
#include "api/openapi.h"
#include "api/routes/bill.h"
#include "api/routes/craft.h"
#include "api/routes/material.h"
#include "api/routes/obs.h"
#include "api/routes/pack.h"
#include "api/routes/plan.h"
#include "api/routes/product.h"
#include "api/routes/report.h"
#include "api/routes/setting.h"
#include "api/routes/signature.h"
#include "api/routes/supplier.h"
#include "api/routes/supplier_price.h"
#include "api/service.h"

namespace tolva::api::routes {

void RegRouters(Service& svc) {
  ApiRouter r = svc.NewApiRouter("/" + svc.Conf().Name);
  r.Use(Logger);
  r.POST("/save/policy", ServiceObsUploadPolicy, ObsUploadPolicyDoc());
  routes::Material(r);
  routes::Craft(r);
  routes::Supplier(r);
  routes::SupplierPrice(r);
  routes::Pack(r);
  routes::ProductPlan(r);
  routes::Bill(r);
  routes::BillProduce(r);
  routes::BillProduct(r);
  routes::Setting(r);
  routes::Signature(r);
  routes::Report(r);
  routes::Product(r);
  r.GET("/openapi.json", OpenApiRoute(), OpenApiRouteDoc());
}

}  // namespace tolva::api::routes
