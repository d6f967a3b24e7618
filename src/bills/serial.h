// Serial numbers of bills: the category's letter code, "-", and the next
// number of that letter code, padded to six digits ("CG-000001"). Two
// categories with one letter code share one numbering.
//
// The numbering lives in the store only, so any number of requests and of
// service processes on one database may number at once:
//  - the counter of a letter code ("increment": {"_id", "index", "type"},
//    the newest one when an older deployment left several) is advanced by
//    one findAndModify "$inc"; its first use creates it by an insert under
//    an id made from the letter code, so two first uses cannot make two;
//  - the number the counter gives is then claimed by inserting the serial
//    number as the id of a document of "serial-numbers". Only one insert of
//    an id succeeds; a request that loses advances the counter again.
// On MongoDB the "$inc" alone hands out each number once, and each claim
// succeeds at its first try. On a store whose updates of one document may
// interleave (FerretDB), two requests may be handed the same number, or
// the counter may fall behind: the claims still let each number go to one
// request only, and the counter catches up as requests advance it past
// numbers already claimed. A number the counter gave but no request
// claimed (a store failure in between) is skipped, never handed out again.
// Inside one process, the requests numbering one letter code take turns
// (bills/claim.h), so only requests of different processes ever race.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/object_id.h"
#include "base/result.h"
#include "db/repo/repo_session.h"

namespace tolva::bills {

// The refusals of numbering a bill, answered as the failure's message.
inline constexpr std::string_view kNoCategory = "未找到该类型";
inline constexpr std::string_view kNoLetterCode = "该类型没有字母代码";
inline constexpr std::string_view kSerialBusy = "流水号生成冲突，请重试";

// The serial number for a bill of category `typeName` (the newest category
// of that name). kNoCategory when no category has the name (or the store
// fails reading it), and nothing is numbered; kNoLetterCode for a category
// without a letter code, whose numbers could not be told apart from
// another's; kSerialBusy when too many numbers of the letter code were
// claimed at once. A store failure after the category was found is
// answered with the store's message; the numbering then neither restarts
// nor repeats.
Result<std::string> generateSerial(const repo::RepoSession& s, std::string_view typeName);

// The category ("type") of the bill with that id in collection
// `collectName`: kNoCategory when no bill has it or the store fails.
Result<std::string> searchBillTypeById(const repo::RepoSession& s, std::string_view collectName,
                                       const ObjectId& id);

// "CG-000001": the letter code, "-", the number with at least six digits.
std::string SerialText(std::string_view letterCode, int64_t number);

// The id of the counter that the first serial number of a letter code
// creates: the code's own (a keyed digest of it), with a zero time part so
// that it sorts before every id the store makes, and a counter that an
// older deployment makes for the code is the newer one.
ObjectId CounterIdFor(std::string_view letterCode);

}  // namespace tolva::bills
