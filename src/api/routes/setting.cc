#include "api/routes/setting.h"

#include "api/crud.h"
#include "db/model/setting.h"
#include "db/repo/repo.h"

namespace tolva::api::routes {

namespace {

using codec::AnyRecord;

// Reads the body into a fresh record; a body that cannot be read is not
// refused: what was read is kept and the rest stays empty.
template <class T>
std::unique_ptr<AnyRecord> FromBody(Context& c) {
  auto record = AnyRecord::Of<T>();
  (void)record->FromJson(c.Body());
  return record;
}

template <class T>
std::unique_ptr<AnyRecord> Empty(Context&, ApiSession&) {
  return AnyRecord::Of<T>();
}

Result<std::unique_ptr<AnyRecord>> NewUnit(Context& c, ApiSession&) {
  auto r = FromBody<model::Unit>(c);
  r->As<model::Unit>()->CreateTime = Time::Now();
  return r;
}

Result<std::unique_ptr<AnyRecord>> NewCategory(Context& c, ApiSession&) {
  auto r = FromBody<model::Category>(c);
  r->As<model::Category>()->CreateTime = Time::Now();
  return r;
}

Result<std::unique_ptr<AnyRecord>> NewSetting(Context& c, ApiSession&) {
  auto r = FromBody<model::Setting>(c);
  r->As<model::Setting>()->UpdateTime = Time::Now();
  return r;
}

Result<std::unique_ptr<AnyRecord>> NewPriceCalc(Context& c, ApiSession&) {
  auto r = FromBody<model::PriceCalc>(c);
  model::PriceCalc* calc = r->As<model::PriceCalc>();
  calc->CreateTime = Time::Now();
  calc->UpdateTime = Time::Now();
  return r;
}

// One default scheme per category: a scheme updated with isDefault true
// first clears the flag on every scheme of the category the body names.
void DefaultRule(Context&, ApiSession& s, AnyRecord& record) {
  model::PriceCalc* calc = record.As<model::PriceCalc>();
  if (!calc) return;
  calc->UpdateTime = Time::Now();
  if (!calc->IsDefault.value_or(false)) return;
  repo::DocFilterOptions opts;
  opts.CollectName = "calcs";
  // With its length: a category text may hold a NUL, and must not match the
  // category named by the text before it.
  bson_append_utf8(opts.Query.get(), "category", -1, calc->Category.data(),
                   static_cast<int>(calc->Category.size()));
  repo::Map reset;
  BSON_APPEND_BOOL(reset.get(), "isDefault", false);
  // The update of the scheme itself runs whatever this one gives.
  (void)repo::RepoUpdateSetDocsProps(s.CreateRepoCtx(), opts, reset);
}

}  // namespace

void Setting(ApiRouter& r) {
  CRUDOption units;
  units.Collection = "units";
  units.NewModel = NewUnit;
  units.EmtyModel = Empty<model::Unit>;
  units.JWT = true;
  units.SearchProject = {"name", "createTime"};
  CreateCRUD(r, "/units", std::move(units));

  CRUDOption cates;
  cates.Collection = "cates";
  cates.NewModel = NewCategory;
  cates.EmtyModel = Empty<model::Category>;
  cates.JWT = true;
  cates.SearchProject = {"name", "createTime", "letterName"};
  CreateCRUD(r, "/cates", std::move(cates));

  CRUDOption info;
  info.Collection = "infos";
  info.NewModel = NewSetting;
  info.EmtyModel = Empty<model::Setting>;
  info.JWT = true;
  info.SearchProject = {"companyName", "updateTime", "address", "phone"};
  CreateCRUD(r, "/info", std::move(info));

  CRUDOption calc;
  calc.Collection = "calcs";
  calc.NewModel = NewPriceCalc;
  calc.EmtyModel = Empty<model::PriceCalc>;
  calc.OnUpdate = DefaultRule;
  calc.JWT = true;
  calc.SearchProject = {"name", "updateTime", "isDefault", "category", "remark",
                        "param1", "param2", "param3", "param4", "param5"};
  CreateCRUD(r, "/calc", std::move(calc));
}

}  // namespace tolva::api::routes
