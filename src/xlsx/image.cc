#include "xlsx/image.h"

namespace tolva::xlsx {
namespace {

uint32_t Be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) << 8 |
                               static_cast<unsigned char>(b[at + 1]));
}
uint8_t Byte(std::string_view b, size_t at) { return static_cast<unsigned char>(b[at]); }

Result<ImageInfo> Png(std::string_view b) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height.
  if (b.size() < 8 + 8 + 8 || b.substr(12, 4) != "IHDR") return Error("truncated PNG header");
  ImageInfo info;
  info.type = ImageType::kPng;
  info.width = Be32(b, 16);
  info.height = Be32(b, 20);
  // The resolution (pHYs) comes before the image data, if at all.
  size_t at = 8;
  while (at + 12 <= b.size()) {
    uint32_t length = Be32(b, at);
    std::string_view type = b.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "pHYs" && length >= 9 && at + 8 + 9 <= b.size()) {
      uint32_t x_ppu = Be32(b, at + 8), y_ppu = Be32(b, at + 12);
      if (Byte(b, at + 16) == 1) {  // pixels per metre
        info.x_dpi = x_ppu * 0.0254;
        info.y_dpi = y_ppu * 0.0254;
      }
    }
    if (length > b.size()) break;
    at += 12 + static_cast<size_t>(length);
  }
  return info;
}

bool IsFrameHeader(uint8_t marker) {
  // SOF0 to SOF15, but not DHT (C4), JPG (C8) or DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

Result<ImageInfo> Jpeg(std::string_view b) {
  ImageInfo info;
  info.type = ImageType::kJpeg;
  bool sized = false;
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (Byte(b, at) != 0xFF) return Error("malformed JPEG marker");
    uint8_t marker = Byte(b, at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;                 // end of image, start of scan
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      at += 2;
      continue;
    }
    uint16_t length = Be16(b, at + 2);
    if (length < 2 || at + 2 + length > b.size()) return Error("truncated JPEG segment");
    std::string_view seg = b.substr(at + 4, length - 2);
    if (IsFrameHeader(marker) && seg.size() >= 5) {
      info.height = Be16(seg, 1);
      info.width = Be16(seg, 3);
      sized = true;
    } else if (marker == 0xE0 && seg.size() >= 12 &&
               seg.substr(0, 5) == std::string_view("JFIF\0", 5)) {
      uint8_t units = Byte(seg, 7);
      double x = Be16(seg, 8), y = Be16(seg, 10);
      if (units == 1) {  // dots per inch
        info.x_dpi = x;
        info.y_dpi = y;
      } else if (units == 2) {  // dots per centimetre
        info.x_dpi = x * 2.54;
        info.y_dpi = y * 2.54;
      }
    }
    if (sized && marker != 0xE0) break;
    at += 2 + length;
  }
  if (!sized) return Error("JPEG without a frame header");
  return info;
}

}  // namespace

Result<ImageInfo> SniffImage(std::string_view bytes) {
  Result<ImageInfo> info = Error("not a PNG or JPEG image");
  if (bytes.size() >= 8 && bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n") {
    info = Png(bytes);
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") {
    info = Jpeg(bytes);
  }
  if (!info.ok()) return info;
  if (info->width == 0 || info->height == 0) return Error("image of zero size");
  // A resolution the file gives as 0 counts as none (as libxlsxwriter
  // reads it, so that a fitted picture is scaled from the size it places).
  if (info->x_dpi == 0) info->x_dpi = 96;
  if (info->y_dpi == 0) info->y_dpi = 96;
  return info;
}

}  // namespace tolva::xlsx
