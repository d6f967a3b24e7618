#include "api/routes/report.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "api/routes/bill.h"
#include "api/utils.h"
#include "bills/company.h"
#include "db/model/bill.h"
#include "db/repo/ids.h"
#include "db/repo/repo.h"
#include "log/text.h"
#include "sheets/report_produce.h"
#include "sheets/report_purchase.h"
#include "xlsx/workbook.h"
#include "xlsx/writer.h"

namespace tolva::api::routes {

namespace {

[[noreturn]] void BadMember(std::string_view key, std::string_view what) {
  throw std::invalid_argument("query member \"" + std::string(key) + "\" " + std::string(what));
}

repo::Map WithSupplier(Context& c, const repo::Map& query) {
  repo::TextEntry supplier = repo::TextAt(query, "supplierId");
  if (supplier.kind == repo::TextEntry::kAbsent) return query;
  repo::Map out = repo::Without(query, {"supplierId"});
  if (supplier.kind != repo::TextEntry::kText) BadMember("supplierId", "is not text");
  c.PrintLine("id::::" + log::QuotedText(supplier.text));
  ObjectId id = repo::IdFromText(supplier.text);
  if (id.IsZero()) return out;  // no supplier condition at all
  return repo::Merge(out, repo::Doc("supplierId", id));
}

repo::Map WithTimeRange(const repo::Map& query) {
  repo::TextListEntry range = repo::TextListAt(query, "timeRange");
  if (range.kind == repo::TextListEntry::kAbsent) return query;
  repo::Map out = repo::Without(query, {"timeRange"});
  if (range.kind != repo::TextListEntry::kList || range.elements.size() != 2) return out;
  const std::optional<std::string>& first = range.elements[0];
  const std::optional<std::string>& last = range.elements[1];
  if (!first || !last) BadMember("timeRange", "holds a day that is not text");
  auto [start, end] = getTimeRange(*first, *last);
  return repo::Merge(out, repo::Doc("completeTime", repo::Between(start, end)));
}

repo::Map WithPlans(const repo::Map& query) {
  repo::TextListEntry plans = repo::TextListAt(query, "planIds");
  if (plans.kind == repo::TextListEntry::kAbsent) return query;
  repo::Map out = repo::Without(query, {"planIds"});
  if (plans.kind != repo::TextListEntry::kList) BadMember("planIds", "is not a list");
  if (plans.elements.empty()) return out;
  repo::Array either;
  for (const std::optional<std::string>& plan : plans.elements) {
    if (!plan) BadMember("planIds", "holds an id that is not text");
    either.Add(repo::Doc("planId", repo::IdFromText(*plan)));
  }
  return repo::Merge(out, repo::Doc("$or", either));
}

template <class Bill>
Reply ReportList(Context& c, ApiSession& s) {
  PageQuery q = UtilQueryPageSize(c);
  auto page = repo::RepoPageSearch<Bill>(
      s.CreateRepoCtx(), {.Page = q.page, .Size = q.size, .Query = handleReportQuery(c, q.query)});
  if (!page.ok()) return page.error();
  return Reply::Json(page->ToJson());
}

// What one kind's report download does differently.
template <class Bill>
struct ReportKind {
  sheets::ReportTotals (*draw)(xlsx::Workbook&, const std::vector<Bill>&, std::string_view);
  std::string_view file_name;
  bool prints_found;  // the search's failure and the bills found, on standard output
};

// The bills by id: a report may hold thousands of them.
template <class Bill>
void PrintFound(Context& c, const Status& found, const std::vector<Bill>& bills) {
  if (!found.ok()) c.PrintLine(found.error().message());
  std::string line = std::to_string(bills.size()) + " bills found:";
  for (const Bill& b : bills) line += " " + b.Id.Hex();
  c.Print(line + "\n");
}

template <class Bill>
Reply ReportDownload(Context& c, ApiSession& s, const ReportKind<Bill>& kind) {
  PageQuery q = UtilQueryPageSize(c);
  repo::Map filter = handleReportQuery(c, q.query);
  xlsx::Workbook workbook;  // "Sheet1", active, default font 宋体
  {
    std::vector<Bill> bills;
    Status found = repo::RepoDocsSearch(s.CreateRepoCtx(), {.Query = filter}, bills);
    if (kind.prints_found) PrintFound(c, found, bills);
    if (!found.ok() || bills.empty()) return Error("数据不存在");
    kind.draw(workbook, bills,
              bills::getCompanyName(s.CreateRepoCtx(), sheets::kDefaultCompanyName));
  }  // the bills are drawn: only the workbook is kept for writing
  Result<std::string> file = xlsx::WriteXlsx(workbook);
  if (!file.ok()) return file.error();
  return SendAttachment(c, kind.file_name, std::move(*file));
}

const ReportKind<model::ProduceBill> kProduceReport{sheets::DrawProduceReport, "reportProduce.xlsx",
                                                    true};
const ReportKind<model::PurchaseBill> kPurchaseReport{sheets::DrawPurchaseReport,
                                                      "reportPurchase.xlsx", false};

}  // namespace

repo::Map handleReportQuery(Context& c, const repo::Map& query) {
  repo::Map out = repo::Merge(query, repo::Doc("status", "complete"));
  return WithPlans(WithTimeRange(WithSupplier(c, out)));
}

namespace {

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
  d.refusals = {{"数据不存在", "no completed bill matches the query (or the store failed)"}};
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
}

}  // namespace tolva::api::routes
