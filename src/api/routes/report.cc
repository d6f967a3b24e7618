#include "api/routes/report.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "api/routes/bill.h"
#include "api/routes/bill_download.h"
#include "api/utils.h"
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
    kind.draw(workbook, bills, getCompanyName(s));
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

void Report(ApiRouter& r) {
  r.GET("/report/produce/list", ReportList<model::ProduceBill>);
  r.GET("/report/purchase/list", ReportList<model::PurchaseBill>);
  r.GET("/report/produce/download",
        [](Context& c, ApiSession& s) { return ReportDownload(c, s, kProduceReport); });
  r.GET("/report/purchase/download",
        [](Context& c, ApiSession& s) { return ReportDownload(c, s, kPurchaseReport); });
}

}  // namespace tolva::api::routes
