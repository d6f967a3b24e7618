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
//   POST review/:id    token; a manager's sign-off (bill_review.h)
#pragma once

#include <string_view>

#include "api/router.h"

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

}  // namespace tolva::api::routes
