// Bills: the three kinds of supplier orders, each with its item rows
// (purchase "bill-purchase", processing "bill-produce", finished product
// "bill-product"), and the serial-number counters ("increment").
//
// The three kinds begin with one header of thirteen members (BillHeader).
// Reviewed is -1 until the first sign-off (a stored bill never holds 0,
// which the storage rule would leave out).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"

namespace tolva::model {

// One purchased item (raw material or paper).
struct PaperBill {
  std::string Name;
  std::string Norm;    // in grams
  std::string Width;   // millimetres
  std::string Height;  // length, millimetres
  double Price = 0;
  double Price2 = 0;
  std::string PriceUnit;
  std::string Price2Unit;
  int64_t OrderCount = 0;
  std::string Remark;
  Time DeliveryTime;

  bool operator==(const PaperBill&) const = default;
  static const Table& Fields();
};

// One processing item.
struct ProduceBillData {
  std::string Name;
  std::string Norm;
  double Price = 0;
  double Price2 = 0;  // stored and returned only
  int64_t OrderCount = 0;
  std::string Remark;
  std::string Paper;
  std::string PaperSize;
  std::string PrintSize;
  Time DeliveryTime;
  int64_t ConfirmCount = 0;
  int64_t BatchCount = 0;  // stored and returned only
  int64_t CraftNum = 0;    // stored and returned only

  bool operator==(const ProduceBillData&) const = default;
  static const Table& Fields();
};

// One finished product bought.
struct ProductBillData {
  std::string Name;
  std::string Norm;
  double Price = 0;
  int64_t OrderCount = 0;
  std::string Remark;
  Time DeliveryTime;
  int64_t ConfirmCount = 0;
  std::string Unit;

  bool operator==(const ProductBillData&) const = default;
  static const Table& Fields();
};

// The words a bill's "status" holds: set on create, and "complete" once
// an update says so (which stamps "completeTime").
inline constexpr std::string_view kBillCreated = "created";
inline constexpr std::string_view kBillComplete = "complete";
// A bill's "reviewed": not yet signed off, or signed off at least once.
inline constexpr int64_t kBillNotReviewed = -1;
inline constexpr int64_t kBillReviewed = 1;

// The thirteen members every kind of bill begins with, in this order.
// Serial numbers, sign-off and the sheets work on this header alone; each
// bill's table begins with the header's table.
struct BillHeader {
  ObjectId Id;
  ObjectId PackId;
  ObjectId PlanId;
  ObjectId SupplierId;
  ObjectId UserId;
  std::string UserName;
  std::string Type;                                // the name of a Category
  std::string Status;                              // kBillCreated or kBillComplete
  int64_t Reviewed = 0;                            // kBillNotReviewed or kBillReviewed
  std::optional<std::vector<ObjectId>> SignUsers;  // in the order of signing
  Time CreateTime;
  Time UpdateTime;
  Time CompleteTime;

  bool operator==(const BillHeader&) const = default;
  static const Table& Fields();
};

struct PurchaseBill : BillHeader {
  std::string Supplier;  // the supplier's name as printed
  std::string SendTo;
  std::string ProductName;
  std::optional<std::vector<PaperBill>> Paper;  // "papers"
  std::string SerialNumber;
  std::string Remark;
  double RealAmount = 0;
  double BudgetAmount = 0;
  int64_t ConfirmCount = 0;

  bool operator==(const PurchaseBill&) const = default;
  static constexpr Collection kCollection{"bill-purchase"};
  static const Table& Fields();
};

struct ProduceBill : BillHeader {
  int64_t ConfirmCount = 0;
  double RealAmount = 0;
  double BudgetAmount = 0;
  std::string Supplier;
  std::string SendTo;
  std::string ProductName;
  std::optional<std::vector<ProduceBillData>> Produces;
  std::string SerialNumber;

  bool operator==(const ProduceBill&) const = default;
  static constexpr Collection kCollection{"bill-produce"};
  static const Table& Fields();
};

struct ProductBill : BillHeader {
  int64_t ConfirmCount = 0;
  double RealAmount = 0;
  double BudgetAmount = 0;
  std::string Supplier;
  std::string SendTo;
  std::string ProductName;
  std::optional<std::vector<ProductBillData>> Products;
  std::string SerialNumber;
  std::string Remark;

  bool operator==(const ProductBill&) const = default;
  static constexpr Collection kCollection{"bill-product"};
  static const Table& Fields();
};

// One serial-number counter per letter code (not per category).
struct Increment {
  ObjectId Id;
  int32_t Index = 0;  // the last number handed out
  std::string Type;   // the letter code
  bool operator==(const Increment&) const = default;
  static constexpr Collection kCollection{"increment"};
  static const Table& Fields();
};

// One serial number handed out. Its id is the serial number itself
// ("CG-000001"), so the store holds each at most once: a request owns a
// number once it has inserted its claim, whatever the counter said.
struct SerialClaim {
  std::string Id;     // "_id", the serial number
  std::string Type;   // the letter code
  int64_t Index = 0;  // the number
  Time CreateTime;
  bool operator==(const SerialClaim&) const = default;
  static constexpr Collection kCollection{"serial-numbers"};
  static const Table& Fields();
};

// One entry of a bill's sign-off ledger, the Seq-th (from 1) under that bill
// id: a sign-off, with the signer list it leaves, or the clearing of the
// bill's sign-off (Cleared, no signers). Its id is
// "<bill collection>/<bill id>/<Seq>", so only one entry can take each place
// in the order; the bill's own "signUsers" is the copy the front end reads.
//
// A bill deleted and made again under its id is a bill of its own: each
// entry names the life of the bill it belongs to by that bill's
// "createTime" (Life). Entries written before they carried it have none.
struct BillSignOff {
  std::string Id;              // "_id"
  std::string BillCollection;  // "collection": the bill's collection
  ObjectId BillId;
  int64_t Seq = 0;
  ObjectId UserId;  // the manager who signed; for a clearing, who changed the bill
  // The bill's signers after this one (none after a clearing).
  std::optional<std::vector<ObjectId>> SignUsers{};
  // The "updateTime" it writes on the bill, and the bill's "updateTime"
  // when the list it extends was read.
  Time UpdateTime;
  Time BasedOn;
  Time Life{};                    // the bill's "createTime"
  std::optional<bool> Cleared{};  // true: the sign-off was cleared here
  bool operator==(const BillSignOff&) const = default;
  static constexpr Collection kCollection{"bill-signoffs"};
  static const Table& Fields();
};

}  // namespace tolva::model
