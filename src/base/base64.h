// Base64 in the two forms the system speaks: the standard alphabet padded
// with "=" (binary values in stored documents and bus messages) and the URL
// alphabet without padding (tokens, signed cookies).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

enum class Base64Form {
  kStd,     // A-Z a-z 0-9 + /, padded with "=" to whole groups of four
  kRawUrl,  // A-Z a-z 0-9 - _, no padding
};

// How a text is read.
enum class Base64Reading {
  // Only the canonical text of the bytes: nothing outside the alphabet and
  // the padding the form needs, and the bits of the last character that
  // hold no byte zero, so that a byte string has exactly one text.
  kCanonical,
  // The way common decoders read it: line breaks (CR, LF) are skipped and
  // the bits of the last character that hold no byte are ignored.
  kLenient,
};

std::string Base64Encode(std::string_view bytes, Base64Form form);

// The bytes of `text`; nothing when it is not base64 of that form, and then
// `*bad_at` (when given) is the offset of the first byte that is not part of
// a valid encoding (the text's length when padding is missing).
std::optional<std::string> Base64Decode(std::string_view text, Base64Form form,
                                        Base64Reading reading = Base64Reading::kCanonical,
                                        size_t* bad_at = nullptr);

}  // namespace tolva
