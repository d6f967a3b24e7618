#include "api/routes/material.h"

#include "api/routes/record_group.h"
#include "db/model/catalogue.h"

namespace tolva::api::routes {

namespace {

std::optional<std::string_view> MaterialRules(const model::Material& m) {
  if (m.Name.empty()) return "材料名为空";
  if (m.Category.empty()) return "材料类型为空";
  return std::nullopt;
}

}  // namespace

void Material(ApiRouter& r) {
  AddRecordGroup<model::Material>(r, {.Prefix = "/material",
                                      .CreateCheck = MaterialRules,
                                      .CreateRefusals = {{"材料名为空", "\"name\" is empty"},
                                                         {"材料类型为空", "\"category\" is empty"}},
                                      .CreateRequired = {"name", "category"}});
}

}  // namespace tolva::api::routes
