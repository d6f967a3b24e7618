// The body of a create route, read into the record to insert. One rule for
// every create of the service: the body must be one JSON object. A body
// that is not one at all (empty, cut short, not JSON, an array, a number,
// null, a form) is refused, so no record nobody asked for is stored, and
// the decoder's reason goes to the request's printed lines. An object with
// a member of the wrong type is a matter of each route's own rule.
#pragma once

#include "api/context.h"
#include "base/result.h"
#include "codec/record.h"
#include "codec/table.h"

namespace tolva::api {

// What a create does with an object whose member has the wrong type.
enum class WrongMember {
  kKeepWhatWasRead,  // the members before it are kept, it and the rest stay empty
  kRefuse,           // refused
  kRefuseAndPrint,   // refused, the decoder's reason printed
};

// Reads the body into `record`. Fails with the decoder's reason when the
// body is not a JSON object, or under kRefuse* when a member has the wrong
// type.
template <model::Record T>
Status ReadCreateBody(Context& c, T& record, WrongMember rule) {
  codec::ObjectRead read = codec::DecodeJsonObject(c.Body(), record);
  if (!read.object.ok()) {
    c.PrintLine(read.object.error().message());
    return read.object;
  }
  if (read.members.ok() || rule == WrongMember::kKeepWhatWasRead) return {};
  if (rule == WrongMember::kRefuseAndPrint) c.PrintLine(read.members.error().message());
  return read.members;
}

}  // namespace tolva::api
