// Fuzzes the query text of list routes on its way to a store filter
// (codec::ParseQuery). Whatever the text: no crash, the filter is valid BSON,
// and no member that makes the store run caller-sent code survives at any
// depth, inside arrays included.
#include <bson/bson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/query.h"
#include "fuzz_oracle.h"

namespace {

// The store's operators that run script code, listed here on their own so
// the check does not lean on the code under test.
bool RunsScript(std::string_view key) {
  return key == "$where" || key == "$function" || key == "$accumulator";
}

// Walks every document and array of the filter without recursion.
void ExpectNoScript(const bson_t* filter) {
  bson_iter_t root;
  if (!bson_iter_init(&root, filter)) tolva::fuzz::Finding("filter cannot be iterated");
  std::vector<bson_iter_t> open{root};
  while (!open.empty()) {
    bson_iter_t& it = open.back();
    if (!bson_iter_next(&it)) {
      open.pop_back();
      continue;
    }
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (RunsScript(key))
      tolva::fuzz::Finding("script operator " + std::string(key) + " survives in the filter");
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) tolva::fuzz::Finding("nested value cannot be iterated");
      open.push_back(child);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tolva::codec::Document filter = tolva::codec::ParseQuery(text);
  tolva::fuzz::ExpectValidBson(filter.get(), "the filter");
  ExpectNoScript(filter.get());
  return 0;
}
