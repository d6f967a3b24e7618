// What every harness checks and how it reports a finding: a broken
// property aborts with a line saying which, so libFuzzer keeps the input as
// a crash artifact.
#pragma once

#include <bson/bson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolva::fuzz {

[[noreturn]] inline void Finding(std::string_view what) {
  std::fprintf(stderr, "FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// BSON the store can be handed: well-formed, every text valid UTF-8 (texts
// may hold NUL characters, which BSON strings carry by length).
inline void ExpectValidBson(const bson_t* doc, std::string_view whose) {
  size_t offset = 0;
  if (!bson_validate(
          doc,
          static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL),
          &offset)) {
    Finding(std::string(whose) + " is not valid BSON (at byte " + std::to_string(offset) + ")");
  }
}

}  // namespace tolva::fuzz
