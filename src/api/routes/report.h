// Cost reports ("/report"): the completed processing and purchase bills
// that match a filter, as pages of a list or downloaded all together as
// one workbook (a block per bill, then the summed budget and actual
// amounts). There is no report of finished-product bills. No route needs
// a token, and none changes stored data.
//
//   GET /report/produce/list       a page of completed processing bills
//   GET /report/purchase/list      a page of completed purchase bills
//   GET /report/produce/download   reportProduce.xlsx, every matching bill
//   GET /report/purchase/download  reportPurchase.xlsx, every matching bill
//
// All take "page", "size" (the downloads ignore both) and "query", the
// filter as a JSON object (handleReportQuery). A download that matches no
// bill, or whose search fails, answers "数据不存在".
#pragma once

#include "api/router.h"
#include "db/repo/doc.h"

namespace tolva::api::routes {

void Report(ApiRouter& r);

// The report filter made from a caller's query, in this order:
//   "status"      always "complete";
//   "supplierId"  printed ("id::::" and the value quoted); a text read as
//                 an id, kept when it is not all zeros, dropped otherwise;
//   "timeRange"   two day texts "YYYY-MM-DD": "completeTime" from the
//                 first day's 00:00:00 to the last day's 23:59:59, local
//                 time; any other value or length adds nothing;
//   "planIds"     a list of id texts: bills of any of these plans ("$or");
//                 an empty list adds nothing.
// The three are removed as they are read; other keys pass on unchanged.
// A "supplierId" that is not text, a "timeRange" of two with an element
// that is not text, or a "planIds" that is not a list of texts is a fault
// of the request: it throws std::invalid_argument (the abort answer).
repo::Map handleReportQuery(Context& c, const repo::Map& query);

}  // namespace tolva::api::routes
