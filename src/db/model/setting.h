// Reference data kept by staff: units of measure ("units"), bill categories
// ("cates"), the company's own information ("infos") and pricing schemes
// ("calcs"; also embedded whole in a supplier's scheme entry).
#pragma once

#include <optional>
#include <string>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"

namespace tolva::model {

struct Unit {
  ObjectId Id;
  std::string Name;
  Time CreateTime;

  bool operator==(const Unit&) const = default;
  static constexpr Collection kCollection{"units"};
  static const Table& Fields();
};

struct Category {
  ObjectId Id;
  std::string Name;        // bills name their category by it
  std::string LetterName;  // prefix of the serial numbers of its bills
  Time CreateTime;

  bool operator==(const Category&) const = default;
  static constexpr Collection kCollection{"cates"};
  static const Table& Fields();
};

struct Setting {
  ObjectId Id;
  Time UpdateTime;
  std::string Address;
  std::string CompanyName;  // heads every printed sheet
  std::string Phone;

  bool operator==(const Setting&) const = default;
  static constexpr Collection kCollection{"infos"};
  static const Table& Fields();
};

struct PriceCalc {
  ObjectId Id;
  std::string Category;
  std::string Name;
  std::string Remark;
  // Parameters of the scheme, stored unchanged and not interpreted here.
  std::string Param1;
  std::string Param2;
  std::string Param3;
  std::string Param4;
  std::string Param5;
  Time CreateTime;
  Time UpdateTime;
  // The category's default scheme; absent is not stored, false is.
  std::optional<bool> IsDefault;

  bool operator==(const PriceCalc&) const = default;
  static constexpr Collection kCollection{"calcs"};
  static const Table& Fields();
};

}  // namespace tolva::model
