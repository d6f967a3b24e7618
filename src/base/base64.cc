/*
 * Converts between bytes and base64 text, with one encoder and one decoder serving both alphabets.
 * The form picks the alphabet and whether padding is written or required. Decoding looks each
 * character up in a table built at compile time, collects six bits at a time and writes a byte
 * whenever eight are ready. Checks that need the whole text, on its length, padding and leftover
 * bits, run after the loop.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tolva {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using ValueTable = std::array<int8_t, 256>;

constexpr ValueTable MakeValues(const char* alphabet) {
  ValueTable t{};
  for (auto& v : t) v = -1;
  // Inverts the alphabet: 'A' maps to 0 and '-' to 62 in the URL table, while '-' stays -1 in the
  // standard one.
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr ValueTable kStdValues = MakeValues(kStdAlphabet);
constexpr ValueTable kUrlValues = MakeValues(kUrlAlphabet);

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  const char* alphabet = form == Base64Form::kStd ? kStdAlphabet : kUrlAlphabet;
  const bool padded = form == Base64Form::kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=": "A" becomes "QQ==", or
  // "QQ" without padding.
  if (size_t rest = bytes.size() - i) {
    uint32_t v =
        uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Form form,
                                        Base64Reading reading, size_t* bad_at) {
  const ValueTable& values = form == Base64Form::kStd ? kStdValues : kUrlValues;
  const bool padded = form == Base64Form::kStd;
  const bool lenient = reading == Base64Reading::kLenient;
  auto fail = [bad_at](size_t at) -> std::optional<std::string> {
    if (bad_at) *bad_at = at;
    return std::nullopt;
  };

  std::string out;
  out.reserve(text.size() * 3 / 4 + 2);
  uint32_t acc = 0;
  int bits = 0;      // bits of acc not yet written out
  size_t chars = 0;  // characters of the alphabet read
  size_t last = 0;   // offset of the last of them
  size_t pads = 0;
  size_t first_pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (lenient && (c == '\r' || c == '\n')) continue;
    if (padded && c == '=') {
      if (pads++ == 0) first_pad = i;
      continue;
    }
    int v = values[static_cast<uint8_t>(c)];
    // The cast to uint8_t keeps bytes above 127 from indexing below the table. Data after padding
    // is refused too, so "QQ==QQ==" fails at offset 4.
    if (v < 0 || pads > 0) return fail(i);
    // Old bits shift out of the top harmlessly, since at most 12 are ever pending.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    ++chars;
    last = i;
  }
  // One lone character of a group cannot hold a byte.
  if (chars % 4 == 1) return fail(last);
  if (padded) {
    // Two characters in the last group need two pads, three need one. "QQ=" fails at its length,
    // 3, and "QQ===" at offset 4, the first pad too many.
    size_t want = chars % 4 == 0 ? 0 : 4 - chars % 4;
    if (pads < want) return fail(text.size());
    if (pads > want) return fail(first_pad + want);
  }
  // "QR==" leaves the bits 0001 over after the byte 'A', so the canonical reading refuses it at
  // offset 1; only "QQ==" stands for that byte.
  if (!lenient && (acc & ((1u << bits) - 1)) != 0) return fail(last);
  return out;
}

}  // namespace tolva
