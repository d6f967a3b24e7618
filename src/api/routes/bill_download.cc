#include "api/routes/bill_download.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/service.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/model/signature.h"
#include "db/repo/repo.h"
#include "log/log.h"
#include "sheets/produce_bill.h"
#include "sheets/product_bill.h"
#include "sheets/purchase_bill.h"
#include "xlsx/workbook.h"
#include "xlsx/writer.h"

namespace tolva::api::routes {

namespace {

constexpr long kConversionMillis = 5000;

// What one kind's download does differently.
template <class Writer>
struct DownloadKind {
  Writer (*make)(xlsx::Workbook&);
  std::string_view title_word;
  bool needs_items;                // a bill without items is not printed
  bool prints_conversion_failure;  // on standard output
};

bool HasItems(const model::PurchaseBill& b) { return b.Paper && !b.Paper->empty(); }
bool HasItems(const model::ProduceBill& b) { return b.Produces && !b.Produces->empty(); }
bool HasItems(const model::ProductBill& b) { return b.Products && !b.Products->empty(); }

// The signatures of the bill's signers, by "sort"; signers without a
// record are left out, and a failing lookup prints the bill without them.
std::vector<model::Signature> SignersSignatures(const ApiSession& s,
                                                const std::vector<ObjectId>& signers) {
  std::vector<model::Signature> found;
  Status st = repo::RepoDocsSearch(
      s.CreateRepoCtx(),
      {.Query = repo::Doc("_id", repo::In(signers)), .Sort = repo::Doc("sort", 1)}, found);
  if (!st.ok()) log::Info(st.error().message());
  return found;
}

template <class Bill, class Writer>
Reply Download(Context& c, ApiSession& s, const DownloadKind<Writer>& kind) {
  const std::string id_text = c.Query("id");
  const bool pdf = c.Query("isPdf") == "true";
  if (id_text.empty()) return Error("id不能为空");
  std::optional<ObjectId> id = ObjectId::FromHex(id_text);
  if (!id) return Error("非法id");
  auto found = repo::RepoSeachDoc<Bill>(s.CreateRepoCtx(), {.Query = repo::Doc("_id", *id)});
  if (!found.ok()) log::Info(found.error().message());
  if (!found.ok() || !*found) return Error("数据未找到");
  const Bill& bill = **found;

  xlsx::Workbook workbook;  // "Sheet1", active, default font 宋体
  if (kind.needs_items && !HasItems(bill)) return Error("数据未找到");
  Writer sheet = kind.make(workbook);
  if (bill.Reviewed == 1 && bill.SignUsers && !bill.SignUsers->empty()) {
    sheet.Signatures = SignersSignatures(s, *bill.SignUsers);
  }
  sheet.Content = bill;
  sheet.Title = getCompanyName(s) + std::string(kind.title_word);
  sheet.Draws();

  Result<std::string> file = xlsx::WriteXlsx(workbook);
  if (!pdf) {
    if (!file.ok()) return file.error();
    return SendAttachment(c, "bill.xlsx", std::move(*file));
  }
  Result<std::string> converted =
      excelToPdf(file.ok() ? *file : std::string(), s.Conf().PdfApiAddr);
  if (!converted.ok()) {
    if (kind.prints_conversion_failure) c.PrintLine(converted.error().message());
    return Error("转化pdf失败");
  }
  return SendAttachment(c, "bill.pdf", std::move(*converted));
}

const DownloadKind<sheets::PurchaseBillExcel> kPurchase{sheets::NewPurchaseBill, "原材料采购单",
                                                        true, true};
const DownloadKind<sheets::ProduceBillExcel> kProduce{sheets::NewProduceBill, "加工单", false,
                                                      false};
const DownloadKind<sheets::ProductBillExcel> kProduct{sheets::NewProductBill, "成品采购单", false,
                                                      false};

// libcurl's process-wide setup, done once before the first request.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Reply DownLoadBills(Context& c, ApiSession& s) {
  return Download<model::PurchaseBill>(c, s, kPurchase);
}
Reply DownProduceBill(Context& c, ApiSession& s) {
  return Download<model::ProduceBill>(c, s, kProduce);
}
Reply DownProductBill(Context& c, ApiSession& s) {
  return Download<model::ProductBill>(c, s, kProduct);
}

Reply SendAttachment(Context& c, std::string_view name, std::string body) {
  c.AddHeader("Content-Disposition", "attachment; filename=" + std::string(name));
  c.AddHeader("Content-Transfer-Encoding", "binary");
  c.Respond(200, "application/octet-stream", std::move(body));
  return Reply();
}

std::string getCompanyName(const ApiSession& apictx) {
  auto found = repo::RepoSeachDoc<model::Setting>(apictx.CreateRepoCtx(), {});
  if (found.ok() && *found && !(*found)->CompanyName.empty()) return (*found)->CompanyName;
  return std::string(sheets::kDefaultCompanyName);
}

Result<std::string> excelToPdf(std::string_view formBody, std::string_view pdfHost) {
  if (formBody.empty()) {
    std::printf(" to pdf read data err:%s\n", "no workbook to convert");
    std::fflush(stdout);
    return Error("no workbook to convert");
  }
  CurlGlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("can not make the conversion request");
  std::unique_ptr<curl_mime, CurlDeleter> form(curl_mime_init(curl.get()));
  curl_mimepart* file = curl_mime_addpart(form.get());
  curl_mime_name(file, "files");
  curl_mime_filename(file, "foo.xlsx");
  curl_mime_data(file, formBody.data(), formBody.size());
  curl_mimepart* landscape = curl_mime_addpart(form.get());
  curl_mime_name(landscape, "landscape");
  curl_mime_data(landscape, "true", CURL_ZERO_TERMINATED);
  // No "Expect: 100-continue": the form goes at once.
  std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Expect:"));

  const std::string url = std::string(pdfHost) + "/convert/office";
  std::string answer;
  char reason[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kConversionMillis);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    return Error("conversion request to " + url +
                 " failed: " + (reason[0] ? reason : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return Error("conversion server " + url + " answered HTTP " + std::to_string(status));
  }
  return answer;
}

}  // namespace tolva::api::routes
