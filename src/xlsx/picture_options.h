// PictureOptions: how a picture is placed on the sheet, read from the
// option text a signature record carries ("format"): empty, or a JSON
// object with any of these members (names matched without regard to letter
// case; absent members keep the default):
//
//   "x_scale", "y_scale"     factor on the image's own size          1
//   "x_offset", "y_offset"   pixels from the cell's top-left corner  0
//   "autofit"                scaled down to fit its (merged) cell    false
//   "print_obj"              printed with the sheet                  true
//   "lock_aspect_ratio"      keeps its aspect ratio when resized     false
//   "locked"                 locked when the sheet is protected      false
//   "positioning"            "oncell" or "twoCell": moved and sized with
//                            its cells; "oneCell": moved only;
//                            "absolute": fixed; anything else: none
//                            written (moved and sized)
//   "hyperlink", "hyperlink_type"   accepted and ignored: pictures carry
//                            no links
//
// A scale of 0 or below is the default 1. A scale over 1000 or an offset
// beyond 100000 pixels would move the picture off the sheet and is refused.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace tolva::xlsx {

enum class Positioning : uint8_t {
  kNone,         // no anchoring mode written (moved and sized with cells)
  kMoveAndSize,  // "oncell", "twoCell"
  kMoveOnly,     // "oneCell"
  kFixed,        // "absolute"
};

struct PictureOptions {
  double x_scale = 1;
  double y_scale = 1;
  int32_t x_offset = 0;
  int32_t y_offset = 0;
  bool autofit = false;
  bool print_obj = true;
  bool lock_aspect_ratio = false;
  bool locked = false;
  Positioning positioning = Positioning::kNone;

  // The options of an option text; a failure when it is neither empty nor a
  // JSON object, or a member has a value of the wrong type or out of range.
  static Result<PictureOptions> Parse(std::string_view text);

  bool operator==(const PictureOptions&) const = default;
};

}  // namespace tolva::xlsx
