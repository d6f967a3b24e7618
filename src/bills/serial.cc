#include "bills/serial.h"

#include <cstdio>
#include <optional>

#include "base/crypto.h"
#include "base/time.h"
#include "bills/claim.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/repo/repo.h"

namespace tolva::bills {

namespace {

// Each try advances the counter by at least one, so this is also how far
// the counter may lag behind the claimed numbers before a request gives up
// (the next one goes on from there).
constexpr int kMaxTries = 1000;

// The next number of the letter code's counter, creating the counter with
// number 1 on first use; nothing when another request created it meanwhile
// (advance it then).
Result<std::optional<int64_t>> NextNumber(const repo::RepoSession& s, const std::string& letter) {
  auto advanced = repo::RepoFindAndModify<model::Increment>(
      s, {.Query = repo::Doc("type", letter),
          .Sort = repo::Doc("_id", -1),
          .Update = repo::Doc("$inc", repo::Doc("index", 1)),
          .ReturnNew = true});
  if (!advanced.ok()) return advanced.error();
  if (*advanced) return std::optional<int64_t>((*advanced)->Index);
  model::Increment first{.Id = CounterIdFor(letter), .Index = 1, .Type = letter};
  auto created =
      repo::RepoInsertUnique(s, model::Increment::kCollection.name, codec::ToBson(first));
  if (!created.ok()) return created.error();
  if (*created) return std::optional<int64_t>(1);
  return std::optional<int64_t>();
}

// The next number of the letter code's counter, claimed: the serial number,
// or nothing when another request holds that number already (or created
// the counter meanwhile), which a new try advances past.
Result<std::optional<std::string>> ClaimNextNumber(const repo::RepoSession& s,
                                                   const std::string& letter) {
  auto number = NextNumber(s, letter);
  if (!number.ok()) return number.error();
  if (!*number) return std::optional<std::string>();
  model::SerialClaim claim{.Id = SerialText(letter, **number),
                           .Type = letter,
                           .Index = **number,
                           .CreateTime = Time::Now()};
  auto claimed =
      repo::RepoInsertUnique(s, model::SerialClaim::kCollection.name, codec::ToBson(claim));
  if (!claimed.ok()) return claimed.error();
  if (!*claimed) return std::optional<std::string>();
  return std::optional<std::string>(std::move(claim.Id));
}

}  // namespace

std::string SerialText(std::string_view letterCode, int64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(number));
  std::string out(letterCode);
  out += '-';
  out += digits;
  return out;
}

ObjectId CounterIdFor(std::string_view letterCode) {
  std::string digest = HmacSha256("tolva serial counter", letterCode);
  ObjectId id;
  for (size_t i = 4; i < 12; ++i) id.bytes()[i] = static_cast<uint8_t>(digest[i]);
  return id;
}

Result<std::string> generateSerial(const repo::RepoSession& s, std::string_view typeName) {
  auto category = repo::RepoSeachDoc<model::Category>(s, {.Query = repo::Doc("name", typeName),
                                                          .Project = {"letterName"},
                                                          .Sort = repo::Doc("_id", -1)});
  if (!category.ok() || !*category) return Error(std::string(kNoCategory));
  const std::string& letter = (*category)->LetterName;
  // Stored without a "type", its counter would never be found again and
  // its numbers would start over at 1 on every bill.
  if (letter.empty()) return Error(std::string(kNoLetterCode));

  int lost = 0;
  for (int tries = 0; tries < kMaxTries; ++tries) {
    Result<std::optional<std::string>> serial = [&] {
      std::lock_guard turn(ClaimTurn(letter));
      return ClaimNextNumber(s, letter);
    }();
    if (!serial.ok()) return serial.error();
    if (*serial) return std::move(**serial);
    PauseAfterLostClaim(++lost);
  }
  return Error(std::string(kSerialBusy));
}

Result<std::string> searchBillTypeById(const repo::RepoSession& s, std::string_view collectName,
                                       const ObjectId& id) {
  auto bill = repo::RepoSeachDoc<model::BillHeader>(s, {.CollectName = std::string(collectName),
                                                        .Query = repo::Doc("_id", id),
                                                        .Project = {"type"},
                                                        .Sort = repo::Doc("_id", -1)});
  if (!bill.ok() || !*bill) return Error(std::string(kNoCategory));
  return std::move((*bill)->Type);
}

}  // namespace tolva::bills
