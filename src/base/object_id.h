// ObjectId: the 12-byte store identifier, written as 24 lowercase hex
// characters in JSON, URLs and query texts. The all-zero id is "not set" and
// matches no stored record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

class ObjectId {
 public:
  ObjectId() { bytes_.fill(0); }
  explicit ObjectId(const std::array<uint8_t, 12>& bytes) : bytes_(bytes) {}

  // The id of 24 hex digits (either case); nothing for any other text.
  static std::optional<ObjectId> FromHex(std::string_view hex) {
    if (hex.size() != 24) return std::nullopt;
    ObjectId id;
    for (size_t i = 0; i < 12; ++i) {
      int hi = Nibble(hex[2 * i]), lo = Nibble(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      id.bytes_[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
  }
  // The id of the text, or the zero id when the text is not one.
  static ObjectId FromHexOrZero(std::string_view hex) { return FromHex(hex).value_or(ObjectId()); }

  std::string Hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(24, '0');
    for (size_t i = 0; i < 12; ++i) {
      out[2 * i] = kHex[bytes_[i] >> 4];
      out[2 * i + 1] = kHex[bytes_[i] & 0xF];
    }
    return out;
  }
  bool IsZero() const {
    for (uint8_t b : bytes_) {
      if (b) return false;
    }
    return true;
  }
  const std::array<uint8_t, 12>& bytes() const { return bytes_; }
  std::array<uint8_t, 12>& bytes() { return bytes_; }

  bool operator==(const ObjectId&) const = default;
  auto operator<=>(const ObjectId&) const = default;

 private:
  static int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::array<uint8_t, 12> bytes_;
};

}  // namespace tolva
