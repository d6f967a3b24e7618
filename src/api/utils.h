// Paging parameters of list routes, read from the URL query.
#pragma once

#include <cstdint>

#include "api/context.h"
#include "codec/document.h"

namespace tolva::api {

struct PageQuery {
  int64_t page = 1;
  int64_t size = 10;
  codec::Document query;  // the caller's filter, script operators removed
};

// "page" (absent or empty: 1) and "size" (absent or empty: 10) as decimal
// integers, 0 when they are not one; "query" as a JSON object filter, empty
// when absent or not an object. No range check: the store refuses what it
// cannot page.
PageQuery UtilQueryPageSize(const Context& c);

// A decimal integer with an optional sign; 0 for anything else (out of range
// included).
int64_t ParseIntOrZero(std::string_view s);

}  // namespace tolva::api
