#include "api/routes/craft.h"

#include "api/routes/record_group.h"
#include "db/model/catalogue.h"

namespace tolva::api::routes {

namespace {

std::optional<std::string_view> CraftRules(const model::Craft& craft) {
  if (craft.Name.empty()) return "工艺名为空";
  return std::nullopt;
}

// Every update writes the remark: one sent without it overwrites the
// stored remark with a single blank (an empty text would be left out of
// the write and keep the old remark).
void RemarkAlwaysWritten(model::Craft& craft) {
  if (craft.Remark.empty()) craft.Remark.assign(1, ' ');
}

}  // namespace

void Craft(ApiRouter& r) {
  AddRecordGroup<model::Craft>(r, {.Prefix = "/craft",
                                   .CreateCheck = CraftRules,
                                   .CreateRefusals = {{"工艺名为空", "\"name\" is empty"}},
                                   .PrintUnreadBody = true,
                                   .BeforeUpdate = RemarkAlwaysWritten});
}

}  // namespace tolva::api::routes
