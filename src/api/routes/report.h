// Cost reports ("/report"): the completed processing and purchase bills
// that match a filter, as pages of a list, downloaded all together as
// one workbook (a block per bill, then the summed budget and actual
// amounts), or added up per supplier and per month with a chart. There is
// no report of finished-product bills. No route needs a token, and none
// changes stored data.
//
//   GET /report/produce/list               a page of completed processing bills
//   GET /report/purchase/list              a page of completed purchase bills
//   GET /report/produce/download           reportProduce.xlsx, every matching bill
//   GET /report/purchase/download          reportPurchase.xlsx, every matching bill
//   GET /report/produce/summary/download   reportSummary.xlsx, the matching bills added up
//   GET /report/purchase/summary/download  reportSummary.xlsx, the same of purchase bills
//
// All take "page", "size" (the downloads ignore both) and "query", the
// filter as a JSON object (handleReportQuery, in report.cc). A download that matches no
// bill, or whose search fails, answers "数据不存在".
#pragma once

#include "api/router.h"

namespace tolva::api::routes {

void Report(ApiRouter& r);

}  // namespace tolva::api::routes
