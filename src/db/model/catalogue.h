// Materials, crafts and finished products: the three basic catalogue lists
// (collections "material", "craft", "product"). The three records have the
// same members and differ only in the collection they live in.
#pragma once

#include <string>

#include "base/object_id.h"
#include "base/time.h"
#include "db/model/table.h"

namespace tolva::model {

struct Material {
  ObjectId Id;
  std::string Name;
  std::string Unit;  // a name from the units list, not checked
  double Price = 0;
  std::string Norm;
  std::string Category;
  std::string Remark;
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const Material&) const = default;
  static const Table& Fields();
};

struct Craft {
  ObjectId Id;
  std::string Name;
  std::string Unit;
  double Price = 0;
  std::string Norm;
  std::string Category;
  std::string Remark;
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const Craft&) const = default;
  static const Table& Fields();
};

struct Product {
  ObjectId Id;
  std::string Name;
  std::string Unit;
  double Price = 0;
  std::string Norm;
  std::string Category;
  std::string Remark;
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const Product&) const = default;
  static const Table& Fields();
};

}  // namespace tolva::model
