// A user as read from the sibling service's user database ("tessary-user",
// collection "users"); read only here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"

namespace tolva::model {

// The role of a user who may sign bills off.
inline constexpr std::string_view kManagerRole = "manager";

struct UserSmaple {
  ObjectId Id;
  std::string Name;
  std::string Avatar;
  std::string LoginName;
  std::string City;
  std::optional<std::vector<std::string>> Roles;  // kManagerRole may sign bills off
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const UserSmaple&) const = default;
  // Read from the sibling service's user database.
  static constexpr Collection kCollection{"users", "tessary-user"};
  static const Table& Fields();
};

}  // namespace tolva::model
