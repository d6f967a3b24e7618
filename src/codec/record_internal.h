// Pieces shared by the record codec's JSON and BSON halves.
#pragma once

#include <string>
#include <string_view>

#include "codec/table.h"

namespace tolva::codec::internal {

// The Go type a member has, as decoding errors name it ("int64",
// "[]model.PaperBill").
std::string GoTypeName(const model::Field& f);

// Assigns text to `out`, replacing each invalid UTF-8 byte by U+FFFD, as Go
// does when it decodes text.
void AssignUtf8(std::string& out, std::string_view text);

}  // namespace tolva::codec::internal
