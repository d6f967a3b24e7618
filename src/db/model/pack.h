// Packs (packaging designs, collection "pack") with their components and
// stages, and production plans ("product-plan"), which carry their own copy
// of a pack whose stages link to the bills raised for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"
#include "db/model/supplier.h"

namespace tolva::model {

// One production stage of a component: a copy of a catalogue item (material,
// craft or finished product) plus the order data chosen for it.
struct ComponentStage {
  std::string Id;   // chosen by the client
  ObjectId TypeId;  // the catalogue item, stored and sent as "_id"
  double OrderPrice = 0;
  double OrderCount = 0;
  double RealPrice = 0;
  int64_t RealCount = 0;  // "confirmCount"
  std::optional<Time> DeliveryTime;
  std::optional<Supplier> SupplierInfo;  // the chosen supplier, copied whole
  int64_t BatchCount = 0;
  int64_t BatchSizeWidth = 0;
  int64_t BatchSizeHeight = 0;
  std::string Remark;
  std::string Size;
  std::string Name;
  std::string Category;
  double Price = 0;
  std::string Unit;
  std::string Norm;
  Time CreateTime;
  Time UpdateTime;
  // 1 material to buy, 2 craft, 3 finished product to buy: the bill kind.
  int64_t Type = 0;
  std::string Group;
  std::string BillId;  // hex id of the bill raised for this stage, or empty

  bool operator==(const ComponentStage&) const = default;
  static const Table& Fields();
};

struct PackComponent {
  std::string Id;  // chosen by the client
  std::string Name;
  std::string Thumbnail;
  int64_t Count = 0;
  std::string Uv;
  std::string UvSize;
  std::optional<std::vector<ComponentStage>> Stages;
  std::string Remark;
  double TotalPrice = 0;

  bool operator==(const PackComponent&) const = default;
  static const Table& Fields();
};

struct Pack {
  ObjectId Id;
  std::string Name;
  std::string Thumbnail;
  int64_t CompCounts = 0;  // set from the components on create only
  std::string Designer;
  std::optional<std::vector<PackComponent>> Components;
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const Pack&) const = default;
  static constexpr Collection kCollection{"pack"};
  static const Table& Fields();
};

// The "status" a plan starts in.
inline constexpr std::string_view kPlanInProcess = "process";

struct ProductPlan {
  ObjectId Id;
  std::string Name;
  std::optional<model::Pack> Pack;  // the plan's own copy, bill links included
  std::string Thumbnail;
  std::string CreateUser;
  int64_t Total = 0;
  std::string Status;  // kPlanInProcess from create on
  double TotalPrice = 0;
  Time UpdateTime;  // stored under "updteTime", sent as "updateTime"
  Time CreateTime;

  bool operator==(const ProductPlan&) const = default;
  static constexpr Collection kCollection{"product-plan"};
  static const Table& Fields();
};

}  // namespace tolva::model
