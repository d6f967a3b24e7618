// The bill downloads of the bill routes (bill.h): one implementation
// shaped by what sets each kind's sheet apart.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/admission.h"
#include "api/pdf_client.h"
#include "api/routes/bill.h"
#include "api/service.h"
#include "bills/company.h"
#include "db/model/bill.h"
#include "db/model/signature.h"
#include "db/repo/repo.h"
#include "log/log.h"
#include "sheets/produce_bill.h"
#include "sheets/product_bill.h"
#include "sheets/purchase_bill.h"
#include "signatures/store.h"
#include "xlsx/workbook.h"
#include "xlsx/writer.h"

namespace tolva::api::routes {

namespace {

// What one kind's download does differently.
template <class Writer>
struct DownloadKind {
  Writer (*make)(xlsx::Workbook&);
  std::string_view title_word;
  bool needs_items;                // a bill without items is not printed
  bool prints_conversion_failure;  // on standard output
};

// An absent list and an empty one both count as no items. The template names this call for each
// bill type, so each needs an overload, even the kinds whose needs_items is false.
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

// The signers' pictures, read from the signature store before drawing, by
// each record's path. A path outside the folder or an image the store does
// not hold prints no picture; so does one that cannot be read (the store
// failing, an image with a chunk missing), which is written to the log.
std::map<std::string, std::string, std::less<>> SignersPictures(
    const ApiSession& s, const std::vector<model::Signature>& records) {
  std::map<std::string, std::string, std::less<>> pictures;
  for (const model::Signature& sig : records) {
    std::optional<std::string> name = signatures::NameOfPath(sig.Path);
    if (!name || pictures.count(sig.Path)) continue;
    Result<std::optional<signatures::Image>> image = s.Signatures().Read(*name);
    if (!image.ok()) {
      log::Error(image.error().message());
    } else if (*image) {
      pictures.emplace(sig.Path, std::move((*image)->bytes));
    }
  }
  return pictures;
}

// The written workbook converted to PDF, the lines of the conversion
// printed with the request's. A workbook that failed to write is not sent:
// its failure is the conversion's.
Result<std::string> ToPdf(Context& c, const ApiSession& s, const Result<std::string>& file) {
  if (!file.ok()) {
    c.PrintLine(" to pdf read data err:" + file.error().message());
    return file.error();
  }
  return excelToPdf(*file, s.Conf().PdfApiAddr, s.Conf().PdfLimit(),
                    [&c](std::string_view line) { c.PrintLine(line); });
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
  if (bill.Reviewed == model::kBillReviewed && bill.SignUsers && !bill.SignUsers->empty()) {
    sheet.Signatures = SignersSignatures(s, *bill.SignUsers);
    sheet.SignaturePictures = SignersPictures(s, sheet.Signatures);
  }
  sheet.Content = bill;
  sheet.Title = bills::getCompanyName(s.CreateRepoCtx(), sheets::kDefaultCompanyName) +
                std::string(kind.title_word);
  sheet.Draws();

  Result<std::string> file = xlsx::WriteXlsx(workbook);
  if (!pdf) {
    if (!file.ok()) return file.error();
    return SendAttachment(c, "bill.xlsx", std::move(*file));
  }
  // The conversion and its answer are the heavy part: they pass the gate.
  std::optional<AdmissionGate::Pass> pass = s.HeavyWork().Enter();
  if (!pass) return RefuseBusy(c);
  Result<std::string> converted = ToPdf(c, s, file);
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

}  // namespace tolva::api::routes
