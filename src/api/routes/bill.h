// The bill groups: purchase bills ("/bill/purchase"), processing bills
// ("/bill/produce") and finished-product bills ("/bill/product"), all three
// one implementation shaped by a small description of the kind (BillKind).
// Detail, list, update and delete are the record routes (record_group.h)
// with the bills' list filter and update steps. Each kind registers, in
// this order:
//   POST create        token; the body as a new bill with a fresh serial
//                      number, status "created", the caller as its maker;
//                      the new id as hex text
//   GET  detail/:id    the bill with every key
//   GET  list          a page of stored bills, newest first; "packId" and
//                      "planId" of the query read as ids, "startTime" and
//                      "endTime" (both or neither) as a range of days
//   GET  download      the bill as a workbook or PDF (when the kind has one)
//   POST update        the body's non-empty members onto the bill of its
//                      "_id"; a new serial number when its category changes
//   POST delete/:id    the store's delete result
//   POST review/:id    token; a manager's sign-off (bills/sign_off.h)
//   GET  history       token; a page of the bill's changes, oldest first
//                      (bills/history.h)
// Every change the routes write (create, update, sign-off, delete) is
// recorded once it stands (bills/bill_change.h): a history entry and an
// event on the bus.
// The download and the sign-off handlers are kept in files of their own
// (bill_download.cc, bill_review.cc).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_doc.h"
#include "api/router.h"
#include "bills/bill_change.h"

namespace tolva::api::routes {

// What sets one kind of bill apart; the record type T names its collection.
template <class T>
struct BillKind {
  std::string_view Prefix;            // "/bill/purchase"
  std::string_view UnreadCreateBody;  // create's answer to a body it cannot read
  std::string_view AlreadySigned;     // sign-off's answer to a manager who signed it already
  // Changes the record read from an update body before it is written.
  void (*BeforeUpdate)(T&) = nullptr;
  // GET <Prefix>/download; no download route when empty.
  Handler Download{};
};

template <class T>
void AddBillRoutes(ApiRouter& r, const BillKind<T>& kind);

void Bill(ApiRouter& r);         // purchase bills
void BillProduce(ApiRouter& r);  // processing bills
void BillProduct(ApiRouter& r);  // finished-product bills

// GET <kind>/download?id=<bill id>[&isPdf=true] answers the bill drawn as a
// one-sheet workbook (bill.xlsx), or that workbook converted to PDF by the
// conversion server (bill.pdf), as the file itself with no envelope.
// Signature pictures are printed once the bill is signed off; the title is
// the company name followed by the kind's word. Failures are answered in
// the envelope: "id不能为空", "非法id", "数据未找到" (no such bill, the store
// failing, a purchase bill without items) and "转化pdf失败". No download
// changes stored data.
Reply DownLoadBills(Context& c, ApiSession& s);    // purchase bills
Reply DownProduceBill(Context& c, ApiSession& s);  // processing bills
Reply DownProductBill(Context& c, ApiSession& s);  // finished-product bills

// POST <prefix>/review/:id of the bills kept in `collectName`: the caller,
// a manager, signs the bill off. The answer is the update result of the
// bill's sign-off fields ("MatchedCount" 0 for an id no bill has);
// `alreadySigned` refuses a manager who is on the list already.
Reply ReviewBill(Context& c, ApiSession& s, std::string_view collectName,
                 std::string_view alreadySigned);
// Its refusals, for the API description.
std::vector<RouteDoc::Refusal> ReviewRefusals(std::string_view alreadySigned);

// Who makes a change of a bill: the caller of a verified token (the one
// the route verified or, on a route open to all, the token the request
// carries, when it verifies), named by the user database unless the route
// has read the name already (`knownName`), and always the client's
// address. A token that does not verify names no one; it refuses nothing.
bills::BillCaller BillCallerOf(Context& c, const ApiSession& s,
                               const std::optional<std::string>& knownName = std::nullopt);
// The refusals of numbering a bill (create, and an update that changes the
// category), for the API description.
std::vector<RouteDoc::Refusal> SerialRefusals();

}  // namespace tolva::api::routes
