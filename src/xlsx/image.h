// What an image file is, read from its first bytes: the pictures a
// workbook takes are PNG or JPEG, and their size decides how a fitted
// picture is scaled.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace tolva::xlsx {

enum class ImageType : uint8_t { kPng, kJpeg };

struct ImageInfo {
  ImageType type = ImageType::kPng;
  uint32_t width = 0;  // pixels
  uint32_t height = 0;
  // Resolution; 96 when the file gives none. A picture's natural size on
  // the sheet is width * 96 / x_dpi by height * 96 / y_dpi pixels.
  double x_dpi = 96;
  double y_dpi = 96;

  double NaturalWidth() const { return width * 96.0 / x_dpi; }
  double NaturalHeight() const { return height * 96.0 / y_dpi; }
};

// The type, size and resolution of a PNG or JPEG held in `bytes`; a failure
// for anything else, a truncated header, or a zero size.
Result<ImageInfo> SniffImage(std::string_view bytes);

}  // namespace tolva::xlsx
