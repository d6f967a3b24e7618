#include "api/routes/plan.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/query_members.h"
#include "api/routes/record_group.h"
#include "base/object_id.h"
#include "base/time.h"
#include "codec/json_writer.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/pack.h"
#include "db/repo/doc.h"
#include "db/repo/ids.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::api::routes {

namespace {

// Where the bill a stage links is kept, by the stage's "type".
struct BillKind {
  int64_t stage_type;
  model::Collection bills;
};
constexpr std::array<BillKind, 3> kBillKinds{{
    {1, model::PurchaseBill::kCollection},
    {2, model::ProduceBill::kCollection},
    {3, model::ProductBill::kCollection},
}};

// The index in kBillKinds of a stage's bill kind; nothing for a stage of
// any other type.
std::optional<size_t> BillKindOf(const model::ComponentStage& stage) {
  for (size_t k = 0; k < kBillKinds.size(); ++k) {
    if (kBillKinds[k].stage_type == stage.Type) return k;
  }
  return std::nullopt;
}

// The "status" of each bill of these ids kept in `bills`, read with one
// query. Bills the store does not give (gone, or the store failing, which
// goes to the log) are not there. A bill stored without a text status is
// a fault of the stored data the request does not survive.
std::map<ObjectId, std::string> BillStatuses(const ApiSession& s, model::Collection bills,
                                             const std::vector<ObjectId>& ids) {
  std::vector<repo::Map> found;
  Status st = repo::RepoDocsSearch(s.CreateRepoCtx(),
                                   {.Db = std::string(bills.db),
                                    .CollectName = std::string(bills.name),
                                    .Query = repo::Doc("_id", repo::In(ids)),
                                    .Project = {"status"}},
                                   found);
  if (!st.ok()) log::Info(st.error().message());
  std::map<ObjectId, std::string> statuses;
  for (const repo::Map& bill : found) {
    std::optional<ObjectId> id = repo::IdAt(bill.get(), "_id");
    if (!id) continue;
    repo::TextEntry status = repo::TextAt(bill, "status");  // an empty text is a status too
    if (status.kind != repo::TextEntry::kText) {
      throw std::runtime_error("bill " + id->Hex() + " in " + std::string(bills.name) +
                               " has no text \"status\"");
    }
    statuses.emplace(*id, std::move(status.text));
  }
  return statuses;
}

// Bill id (as the stage names it) -> the bill's status, for every stage of
// the plan's pack that links a bill of a known kind which can still be
// found. The bills of one kind are read with one query.
std::map<std::string, std::string> BillStates(const ApiSession& s, const model::ProductPlan& plan) {
  struct Link {
    const model::ComponentStage* stage;
    size_t kind;  // in kBillKinds
  };
  std::vector<Link> linked;
  std::array<std::vector<ObjectId>, kBillKinds.size()> wanted;
  if (plan.Pack && plan.Pack->Components) {
    for (const model::PackComponent& component : *plan.Pack->Components) {
      if (!component.Stages) continue;
      for (const model::ComponentStage& stage : *component.Stages) {
        std::optional<size_t> kind = BillKindOf(stage);
        if (stage.BillId.empty() || !kind) continue;
        linked.push_back({&stage, *kind});
        ObjectId id = repo::IdFromText(stage.BillId);
        if (!id.IsZero()) wanted[*kind].push_back(id);
      }
    }
  }

  std::array<std::map<ObjectId, std::string>, kBillKinds.size()> statuses;
  for (size_t k = 0; k < kBillKinds.size(); ++k) {
    std::vector<ObjectId>& ids = wanted[k];
    if (ids.empty()) continue;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    statuses[k] = BillStatuses(s, kBillKinds[k].bills, ids);
  }

  std::map<std::string, std::string> states;
  for (const Link& link : linked) {
    const auto& found = statuses[link.kind];
    auto it = found.find(repo::IdFromText(link.stage->BillId));
    if (it != found.end()) states[link.stage->BillId] = it->second;
  }
  return states;
}

std::optional<std::string_view> PlanRules(const model::ProductPlan& plan) {
  if (plan.Name.empty()) return "生产计划名为空";
  if (plan.Total == 0) return "生产计划数应不为0";
  return std::nullopt;
}

void StartInProcess(model::ProductPlan& plan) { plan.Status = std::string(model::kPlanInProcess); }

// {"plan": the plan, "billStates": {bill id: status, ...}}.
Reply PlanWithBillStates(ApiSession& s, const model::ProductPlan& plan) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  w.Key("plan");
  codec::WriteJson(w, plan);
  w.Key("billStates");
  w.BeginObject();
  for (const auto& [bill, status] : BillStates(s, plan)) {
    w.Key(bill);
    w.String(status);
  }
  w.EndObject();
  w.EndObject();
  return Reply::Json(std::move(out));
}

RouteDoc PlanDetailDoc() {
  RouteDoc d;
  d.summary = "The plan of the path's id, with the status of each bill its stages name";
  d.answer = RouteDoc::Answer::kObject;
  d.members = {{"plan", RouteDoc::Member::Type::kRecord, &model::ProductPlan::Fields()},
               {"billStates", RouteDoc::Member::Type::kTextMap}};
  return d;
}

// A "packId" text in the caller's query selects the plans made from that
// pack: it is matched, as the id it spells, against the id of the plan's
// own copy ("pack._id").
repo::Map PlanListQuery(const repo::Map& query) {
  std::optional<ObjectId> pack = QueryMembers(query).Id("packId");
  if (!pack) return query;
  return repo::Merge(repo::Without(query, {"packId"}), repo::Doc("pack._id", *pack));
}

}  // namespace

// The list is newest first, without the pack copy and without the update
// time. An update's pack replaces the stored copy whole, bill links
// included.
void ProductPlan(ApiRouter& r) {
  AddRecordGroup<model::ProductPlan>(
      r, {.Prefix = "/plan",
          .CreateCheck = PlanRules,
          .CreateRefusals = {{"生产计划名为空", "\"name\" is empty"},
                             {"生产计划数应不为0", "\"total\" is 0 or missing"}},
          .CreateRequired = {"name", "total"},
          .PrintUnreadBody = true,
          .BeforeCreate = StartInProcess,
          .DetailAnswer = PlanWithBillStates,
          .DetailDoc = PlanDetailDoc,
          .ListQuery = PlanListQuery,
          .ListOmits = {"pack", "updteTime"}});
}

}  // namespace tolva::api::routes
