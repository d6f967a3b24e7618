// The "query" text of list routes: a JSON object the caller sends as its
// own filter, turned into the BSON filter handed to the store.
//
//  - numbers become doubles (as Go reads JSON into a map), each the
//    correctly rounded value of its literal (`0e40` and `1e-400` are 0);
//    objects become nested documents, arrays arrays; strings, true/false and
//    null stay as they are, a lone UTF-16 surrogate escape reading as U+FFFD;
//  - every member, at any depth and inside arrays too, whose key makes the
//    store run code sent by the caller ($where, $function, $accumulator)
//    is removed with its whole value;
//  - when a key appears twice in one object the last value is kept;
//    members whose key holds a NUL character (which BSON cannot carry) are
//    dropped;
//  - anything else gives an empty filter: text that is not a JSON object
//    (an array, a number, malformed or non-UTF-8 text), text holding a
//    number beyond the double range (`1e400`), text longer than
//    kMaxQueryBytes, and objects nested deeper than kMaxQueryDepth. So a
//    refused text never fails the request; it just filters nothing, exactly
//    like an absent "query". The parse does not recurse on the input, so no
//    text can exhaust the stack.
#pragma once

#include <cstddef>
#include <string_view>

#include "codec/document.h"

namespace tolva::codec {

inline constexpr size_t kMaxQueryBytes = 64 * 1024;
// Levels of objects and arrays, the outer object being level 1.
inline constexpr int kMaxQueryDepth = 32;

Document ParseQuery(std::string_view text);

// True for the query operators that run caller-sent script code.
bool IsScriptOperator(std::string_view key);

}  // namespace tolva::codec
