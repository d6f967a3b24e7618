#include "api/routes/setting.h"

#include "api/crud.h"
#include "db/model/setting.h"
#include "db/repo/repo.h"

namespace tolva::api::routes {

namespace {

// One default scheme per category: a scheme updated with isDefault true
// first clears the flag on every scheme of the category the body names.
void DefaultRule(Context&, ApiSession& s, codec::AnyRecord& record) {
  const model::PriceCalc* calc = record.As<model::PriceCalc>();
  if (!calc || !calc->IsDefault.value_or(false)) return;
  // The category text is matched whole: one holding a NUL must not match
  // the category named by the text before it.
  repo::DocFilterOptions opts{.CollectName = std::string(model::PriceCalc::kCollection.name),
                              .Query = repo::Doc("category", calc->Category)};
  // The update of the scheme itself runs whatever this one gives.
  (void)repo::RepoUpdateSetDocsProps(s.CreateRepoCtx(), opts, repo::Doc("isDefault", false));
}

}  // namespace

void Setting(ApiRouter& r) {
  CreateCRUD(r, "/units", CRUDFor<model::Unit>({.CreateStamps = kStampCreateTime}));
  CreateCRUD(r, "/cates", CRUDFor<model::Category>({.CreateStamps = kStampCreateTime}));
  CreateCRUD(r, "/info", CRUDFor<model::Setting>({.CreateStamps = kStampUpdateTime}));
  CreateCRUD(r, "/calc",
             CRUDFor<model::PriceCalc>({.CreateStamps = kStampCreateTime | kStampUpdateTime,
                                        .UpdateStamps = kStampUpdateTime,
                                        .ListOmits = {"createTime"},
                                        .OnUpdate = DefaultRule}));
}

}  // namespace tolva::api::routes
