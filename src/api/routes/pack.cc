#include "api/routes/pack.h"

#include <optional>
#include <string_view>

#include "api/routes/record_group.h"
#include "db/model/pack.h"

namespace tolva::api::routes {

namespace {

std::optional<std::string_view> PackRules(const model::Pack& pack) {
  if (pack.Name.empty()) return "包装名为空";
  return std::nullopt;
}

void CountComponents(model::Pack& pack) {
  pack.CompCounts = pack.Components ? static_cast<int64_t>(pack.Components->size()) : 0;
}

}  // namespace

// The list is newest first, without the components. An update's
// components replace the stored ones whole, and the component count stays
// as stored unless the body sends one. Plans keep their own copy of a pack,
// so a delete leaves them as they are.
void Pack(ApiRouter& r) {
  AddRecordGroup<model::Pack>(r, {.Prefix = "/pack",
                                  .CreateCheck = PackRules,
                                  .CreateRefusals = {{"包装名为空", "\"name\" is empty"}},
                                  .PrintUnreadBody = true,
                                  .BeforeCreate = CountComponents,
                                  .ListOmits = {"components", "createTime"}});
}

}  // namespace tolva::api::routes
