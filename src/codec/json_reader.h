// The one reader of JSON text that comes from outside the process: request
// bodies, query texts and token segments. It fills a RapidJSON document, but
// scans the text itself, so every number and every string escape is read by
// the rules below and no text can crash, hang or exhaust the stack.
//
// Guarantees:
//  - Grammar: RFC 8259 JSON, any value at the top, whitespace around it and
//    nothing else (no comments, no trailing commas, no NaN/Infinity, no bytes
//    after the value). A refused text leaves the document null.
//  - No recursion: nesting is kept in a heap-backed stack of container
//    states, so depth costs memory, never the call stack. `max_depth` (when
//    > 0) refuses objects and arrays nested deeper than that many levels,
//    the outermost one being level 1.
//  - Numbers are converted from their own text with std::from_chars, so a
//    double is the correctly rounded value of the literal (as Go's
//    strconv.ParseFloat gives it): `0e40` and `1e-400` are 0, `-1e-400` and
//    `-0.0` are -0. With JsonNumbers::kExact an integer literal (no fraction,
//    no exponent) that fits int64 or uint64 becomes that integer exactly
//    ("-0" is the integer 0); every other number is a double. With
//    JsonNumbers::kDoubles every number is a double ("-0" is -0).
//  - A number beyond the double range (`1e400`, 400 digits) refuses the text
//    (kParseErrorNumberTooBig), unless `out_of_range` is given: then each
//    such number becomes an infinite double of its sign in the document and
//    its literal is appended to `*out_of_range` in text order (views into
//    `text`). JSON cannot spell an infinity, so an infinite number in the
//    document always is such a literal.
//  - Strings: escapes are decoded; a UTF-16 surrogate escape that is not
//    half of a valid pair (`"\uDDD4"`, a high one not followed by a low one)
//    becomes U+FFFD, as Go's decoder does; a pair decodes to its character,
//    including a pair split over two escapes written back to back. Raw bytes
//    are copied as they are unless `validate_utf8` is set, which refuses text
//    holding invalid UTF-8 (kParseErrorStringInvalidEncoding). Strings may
//    hold NUL characters (from "\u0000"); use their length.
//  - Keys and strings are copied into the document's allocator: the
//    document does not point into `text`.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolva::codec {

// A document whose values and parse stack both live in memory pools, so a
// caller can seed both pools with stack buffers and read small texts
// without touching the heap:
//   char values[8192], stack[2048];
//   rapidjson::MemoryPoolAllocator<> va(values, sizeof values), sa(stack, sizeof stack);
//   PooledJsonDocument doc(&va, sizeof stack, &sa);
using PooledJsonDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                               rapidjson::MemoryPoolAllocator<>>;

enum class JsonNumbers {
  kExact,    // integers within 64 bits stay integers, other numbers are doubles
  kDoubles,  // every number is a double
};

struct JsonReadOptions {
  // Deepest nesting of objects and arrays allowed; 0 for no limit.
  int max_depth = 0;
  JsonNumbers numbers = JsonNumbers::kExact;
  // Refuse text with invalid UTF-8 instead of passing its bytes through.
  bool validate_utf8 = false;
  // When set, numbers beyond the double range are kept (see above) instead
  // of refusing the text.
  std::vector<std::string_view>* out_of_range = nullptr;
};

// The outcome of ParseJson: ok, or why and where the text was refused. The
// codes are RapidJSON's, so their English texts are the library's own.
class [[nodiscard]] JsonReadResult {
 public:
  // Nesting past JsonReadOptions::max_depth.
  static constexpr rapidjson::ParseErrorCode kTooDeep = rapidjson::kParseErrorTermination;
  // A text of 4 GiB or more, which the document's 32-bit lengths cannot hold.
  static constexpr rapidjson::ParseErrorCode kTooLong = rapidjson::kParseErrorUnspecificSyntaxError;

  JsonReadResult() = default;
  JsonReadResult(rapidjson::ParseErrorCode code, size_t offset) : code_(code), offset_(offset) {}

  bool ok() const { return code_ == rapidjson::kParseErrorNone; }
  explicit operator bool() const { return ok(); }
  rapidjson::ParseErrorCode code() const { return code_; }
  // Byte offset in the text where the refused part starts.
  size_t offset() const { return offset_; }
  // What is wrong, in English ("Invalid value.", "Number too big to be
  // stored in double.", "Nesting too deep.", "Text too long.").
  const char* what() const;
  // As request decoding reports it: "unexpected end of JSON input" for an
  // empty text, otherwise "json: <what> (at offset N)".
  Status status() const;

 private:
  rapidjson::ParseErrorCode code_ = rapidjson::kParseErrorNone;
  size_t offset_ = 0;
};

// Parses `text` into `doc` (replacing what it held) by the rules above.
JsonReadResult ParseJson(std::string_view text, rapidjson::Document& doc,
                         const JsonReadOptions& options = {});
JsonReadResult ParseJson(std::string_view text, PooledJsonDocument& doc,
                         const JsonReadOptions& options = {});

}  // namespace tolva::codec
