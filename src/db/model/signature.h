// Signature images of the users who sign bills off (collection "signature").
// A signature that is to appear on bills carries its user's id as Id.
#pragma once

#include <cstdint>
#include <string>

#include "base/object_id.h"
#include "base/time.h"
#include "codec/table.h"

namespace tolva::model {

struct Signature {
  ObjectId Id;
  std::string Url;     // public address of the image
  std::string Path;    // image file, relative to the working directory
  std::string Format;  // placement options handed to the sheet writer
  int64_t Sort = 0;    // lists and sheets order by it, ascending
  Time CreateTime;
  Time UpdateTime;

  bool operator==(const Signature&) const = default;
  static constexpr Collection kCollection{"signature"};
  static const Table& Fields();
};

}  // namespace tolva::model
