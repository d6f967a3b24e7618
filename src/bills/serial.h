// Serial numbers of bills: the category's letter code, "-", and the next
// number of that letter code, padded to six digits ("CG-000001"). Two
// categories with one letter code share one numbering.
//
// Each number is claimed by inserting the serial number as the id of a
// document of "serial-numbers": only one insert of an id succeeds, so a
// number goes to one bill only, whatever any process believed. Around the
// claims, per store and letter code:
//  - this process takes numbers from a counter of its own, one after the
//    other, seeded on first use from the code's counter in the store
//    ("increment": {"_id", "index", "type"}, the newest one when an older
//    deployment left several);
//  - a claim that finds its number taken (another process, an older
//    deployment, or a counter left behind by a process that stopped)
//    re-seeds from the greatest of the counter and the claims, and tries
//    the next number;
//  - the stored counter is raised to the greatest claimed number after the
//    claims, by one writer in the background: at once after a quiet
//    spell, then at most once a second while numbers are claimed. A
//    restart, or an older deployment, continues from it.
// A create thus writes twice (the claim, the bill). A number taken but
// never claimed (a store failure in between) is skipped, never handed out
// again.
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
// claimed by others meanwhile. A store failure after the category was found is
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
