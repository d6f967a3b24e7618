#include "api/routes/report.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/admission.h"
#include "api/query_members.h"
#include "api/utils.h"
#include "bills/company.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/supplier.h"
#include "db/repo/ids.h"
#include "db/repo/repo.h"
#include "log/text.h"
#include "sheets/report_produce.h"
#include "sheets/report_purchase.h"
#include "sheets/report_summary.h"
#include "xlsx/workbook.h"
#include "xlsx/writer.h"

namespace tolva::api::routes {

namespace {

// The report filter made from a caller's query, rule by rule in this
// order; the members a rule reads are removed as it reads them, other keys
// pass on unchanged. A "supplierId" that is not text, a "timeRange" of two
// with a day that is not text, or a "planIds" that is not a list of texts
// is a fault of the request (the abort answer).
repo::Map handleReportQuery(Context& c, const repo::Map& query) {
  const QueryMembers member(query);
  // Only completed bills are reported.
  repo::Map filter = repo::Merge(query, repo::Doc("status", model::kBillComplete));
  // "supplierId", printed: a text read as an id, no supplier condition at
  // all when it is not one.
  filter = repo::Without(filter, {"supplierId"});
  if (std::optional<std::string> supplier = member.Text("supplierId")) {
    c.PrintLine("id::::" + log::QuotedText(*supplier));
    ObjectId id = repo::IdFromText(*supplier);
    if (!id.IsZero()) filter = repo::Merge(filter, repo::Doc("supplierId", id));
  }
  // "timeRange" [first day, last day]: completed from the first day's
  // 00:00:00 to the last day's 23:59:59, local time; any other value or
  // length adds nothing.
  filter = repo::Without(filter, {"timeRange"});
  if (auto days = member.DayRange("timeRange")) {
    filter =
        repo::Merge(filter, repo::Doc("completeTime", repo::Between(days->first, days->second)));
  }
  // "planIds": the bills of any of these plans; an empty list adds nothing.
  filter = repo::Without(filter, {"planIds"});
  if (std::optional<std::vector<ObjectId>> plans = member.Ids("planIds");
      plans && !plans->empty()) {
    repo::Array either;
    for (const ObjectId& plan : *plans) either.Add(repo::Doc("planId", plan));
    filter = repo::Merge(filter, repo::Doc("$or", either));
  }
  return filter;
}

template <class Bill>
Reply ReportList(Context& c, ApiSession& s) {
  PageQuery q = UtilQueryPageSize(c);
  auto page = repo::RepoPageSearch<Bill>(
      s.CreateRepoCtx(), {.Page = q.page, .Size = q.size, .Query = handleReportQuery(c, q.query)});
  if (!page.ok()) return page.error();
  return Reply::Json(page->ToJson());
}

// What one kind's downloads do differently.
template <class Bill>
struct ReportKind {
  sheets::ReportTotals (*draw)(xlsx::Workbook&, const std::vector<Bill>&, std::string_view);
  std::string_view file_name;
  bool prints_found;  // the report's search failure and bills found, on standard output
  std::string_view summary_title;  // after the company name
  double font_size;                // the blocks' table font, 0 for the default
};

// The bills by id: a report may hold thousands of them.
template <class Bill>
void PrintFound(Context& c, const Status& found, const std::vector<Bill>& bills) {
  if (!found.ok()) c.PrintLine(found.error().message());
  std::string line = std::to_string(bills.size()) + " bills found:";
  for (const Bill& b : bills) line += " " + b.Id.Hex();
  c.Print(line + "\n");
}

// The workbook as the file `file_name` of the answer.
Reply SendWorkbook(Context& c, std::string_view file_name, const xlsx::Workbook& workbook) {
  Result<std::string> file = xlsx::WriteXlsx(workbook);
  if (!file.ok()) return file.error();
  return SendAttachment(c, file_name, std::move(*file));
}

// A download's filter, read from the caller's query before it waits, and
// its heavy-work pass.
struct DownloadTurn {
  repo::Map filter;
  AdmissionGate::Pass pass;
};

// Nothing when the gate refuses the download its turn.
std::optional<DownloadTurn> TakeDownloadTurn(Context& c, ApiSession& s) {
  PageQuery q = UtilQueryPageSize(c);
  repo::Map filter = handleReportQuery(c, q.query);
  std::optional<AdmissionGate::Pass> pass = s.HeavyWork().Enter();
  if (!pass) return std::nullopt;
  return DownloadTurn{std::move(filter), std::move(*pass)};
}

// The downloads (this one and ReportSummaryDownload) build their whole
// workbook in memory before sending it: the heavy work of the service,
// each in one handler from its search to its answer.
template <class Bill>
Reply ReportDownload(Context& c, ApiSession& s, const ReportKind<Bill>& kind) {
  // Held until the file is handed to the engine: the bills, the drawn
  // workbook and the file are this request's memory.
  std::optional<DownloadTurn> turn = TakeDownloadTurn(c, s);
  if (!turn) return RefuseBusy(c);
  const repo::Map& filter = turn->filter;
  xlsx::Workbook workbook;  // "Sheet1", active, default font 宋体
  {
    std::vector<Bill> bills;
    Status found = repo::RepoDocsSearch(s.CreateRepoCtx(), {.Query = filter}, bills);
    if (kind.prints_found) PrintFound(c, found, bills);
    if (!found.ok() || bills.empty()) return Error("数据不存在");
    kind.draw(workbook, bills,
              bills::getCompanyName(s.CreateRepoCtx(), sheets::kDefaultCompanyName));
  }  // the bills are drawn: only the workbook is kept for writing
  return SendWorkbook(c, kind.file_name, workbook);
}

// The names of the suppliers of `ids` that exist; those that do not are
// missing from the map.
Result<std::map<ObjectId, std::string>> SupplierNames(ApiSession& s,
                                                      const std::set<ObjectId>& ids) {
  std::map<ObjectId, std::string> names;
  if (ids.empty()) return names;
  std::vector<model::Supplier> found;
  Status st = repo::RepoDocsSearch(
      s.CreateRepoCtx(),
      {.Query = repo::Doc("_id", repo::In(std::vector<ObjectId>(ids.begin(), ids.end())))}, found);
  if (!st.ok()) return st.error();
  for (model::Supplier& supplier : found) names[supplier.Id] = std::move(supplier.Name);
  return names;
}

constexpr std::string_view kSummaryFile = "reportSummary.xlsx";

// The same bills as the report download, each kept only as the figures
// the summary adds up: a summary of thousands of bills holds no more than
// their amounts.
template <class Bill>
Reply ReportSummaryDownload(Context& c, ApiSession& s, const ReportKind<Bill>& kind) {
  // It reads every matching bill as the report does, and takes its turn
  // with the other report downloads.
  std::optional<DownloadTurn> turn = TakeDownloadTurn(c, s);
  if (!turn) return RefuseBusy(c);
  const repo::Map& filter = turn->filter;
  std::vector<sheets::SummaryBill> rows;
  std::set<ObjectId> suppliers;
  auto take = [&](const bson_t* doc) -> Status {
    Bill bill{};
    Status read = codec::FromBson(doc, bill);
    if (!read.ok()) return read;
    rows.push_back(sheets::SummaryBillOf(bill));
    if (!bill.SupplierId.IsZero()) suppliers.insert(bill.SupplierId);
    return {};
  };
  Status found = repo::RepoDocsSearch(s.CreateRepoCtx(),
                                      {.Db = std::string(Bill::kCollection.db),
                                       .CollectName = std::string(Bill::kCollection.name),
                                       .Query = filter},
                                      take);
  if (!found.ok() || rows.empty()) return Error("数据不存在");
  Result<std::map<ObjectId, std::string>> names = SupplierNames(s, suppliers);
  if (!names.ok()) return names.error();
  const std::string company = bills::getCompanyName(s.CreateRepoCtx(), sheets::kDefaultCompanyName);
  xlsx::Workbook workbook;
  sheets::DrawReportSummary(
      workbook, sheets::SummarizeReport(rows, *names),
      {.title = company + std::string(kind.summary_title), .font_size = kind.font_size});
  return SendWorkbook(c, kSummaryFile, workbook);
}

const ReportKind<model::ProduceBill> kProduceReport{sheets::DrawProduceReport, "reportProduce.xlsx",
                                                    true, "加工单汇总", 0};
const ReportKind<model::PurchaseBill> kPurchaseReport{
    sheets::DrawPurchaseReport, "reportPurchase.xlsx", false, "原材料采购单汇总", 10};

constexpr std::string_view kReportQuery =
    "a JSON object of filter entries; only completed bills are reported. \"supplierId\" is "
    "matched as an id (dropped when it is not one), \"timeRange\" [first day, last day] "
    "(YYYY-MM-DD, local time) selects the bills completed on those days, \"planIds\" "
    "(ids) any of those plans; other members are matched as they are";

template <class Bill>
RouteDoc ReportListDoc() {
  RouteDoc d = RouteDoc::Lists<Bill>();
  d.summary = "Lists a page of the completed " + std::string(Bill::Fields().name()) +
              " records a report would hold";
  // Lists has already described the parameters; only the text of "query" is replaced, and the
  // others keep theirs.
  for (RouteDoc::Param& p : d.query) {
    if (p.name == "query") p.description = kReportQuery;
  }
  return d;
}

template <class Bill>
RouteDoc ReportDownloadDoc(std::string_view file) {
  RouteDoc d;
  d.summary = "Every completed " + std::string(Bill::Fields().name()) +
              " matching the query, drawn as one report workbook with a totals row";
  d.answer = RouteDoc::Answer::kFile;
  d.files = file;
  d.query = {{"query", RouteDoc::Param::Type::kJsonObject, false, kReportQuery}};
  d.refusals = {{std::string(kBusyMessage), kBusyRefusal},
                {"数据不存在", "no completed bill matches the query (or the store failed)"}};
  return d;
}

template <class Bill>
RouteDoc ReportSummaryDoc() {
  RouteDoc d = ReportDownloadDoc<Bill>(kSummaryFile);
  d.summary = "The completed " + std::string(Bill::Fields().name()) +
              " records matching the query, added up per supplier and per month";
  d.description =
      "The workbook's one sheet holds a table per supplier and one per month of completion "
      "(local time): the bills, their budget and actual amounts (numbers shown with three "
      "decimals) and the grand total, which agrees with the totals row of the report download "
      "over the same query (the report leaves its totals empty when no actual amount was "
      "spent; the summary shows them); beside the tables a clustered column chart of budget "
      "against actual per supplier. A supplier that no longer exists is named by its id.";
  return d;
}

}  // namespace

void Report(ApiRouter& r) {
  r.GET("/report/produce/list", ReportList<model::ProduceBill>,
        ReportListDoc<model::ProduceBill>());
  r.GET("/report/purchase/list", ReportList<model::PurchaseBill>,
        ReportListDoc<model::PurchaseBill>());
  r.GET(
      "/report/produce/download",
      [](Context& c, ApiSession& s) { return ReportDownload(c, s, kProduceReport); },
      ReportDownloadDoc<model::ProduceBill>(kProduceReport.file_name));
  r.GET(
      "/report/purchase/download",
      [](Context& c, ApiSession& s) { return ReportDownload(c, s, kPurchaseReport); },
      ReportDownloadDoc<model::PurchaseBill>(kPurchaseReport.file_name));
  r.GET(
      "/report/produce/summary/download",
      [](Context& c, ApiSession& s) { return ReportSummaryDownload(c, s, kProduceReport); },
      ReportSummaryDoc<model::ProduceBill>());
  r.GET(
      "/report/purchase/summary/download",
      [](Context& c, ApiSession& s) { return ReportSummaryDownload(c, s, kPurchaseReport); },
      ReportSummaryDoc<model::PurchaseBill>());
}

}  // namespace tolva::api::routes
