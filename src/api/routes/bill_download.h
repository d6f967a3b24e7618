// Bill downloads: GET <kind>/download?id=<bill id>[&isPdf=true] answers the
// bill drawn as a one-sheet workbook (bill.xlsx), or that workbook
// converted to PDF by the conversion server (bill.pdf), as the file itself
// with no envelope. Signature pictures are printed once the bill is signed
// off; the title is the company name followed by the kind's word. Failures
// are answered in the envelope: "id不能为空", "非法id", "数据未找到" (no such
// bill, the store failing, a purchase bill without items) and
// "转化pdf失败". No download changes stored data.
#pragma once

#include <string>
#include <string_view>

#include "api/router.h"
#include "base/result.h"

namespace tolva::api::routes {

Reply DownLoadBills(Context& c, ApiSession& s);    // purchase bills
Reply DownProduceBill(Context& c, ApiSession& s);  // processing bills
Reply DownProductBill(Context& c, ApiSession& s);  // finished-product bills

// Answers `body` as the file `name` itself (HTTP 200, no envelope):
// "application/octet-stream", "attachment; filename=<name>", binary.
Reply SendAttachment(Context& c, std::string_view name, std::string body);

// The name sheet titles start with: the "companyName" of the first company
// information record the store gives, or "Veldmark" when there is none,
// its name is empty or the store fails.
std::string getCompanyName(const ApiSession& apictx);

// Has the conversion server at `pdfHost` (scheme, host and port) turn the
// workbook into a PDF: a multipart POST to pdfHost + "/convert/office" with
// the file part "files" named "foo.xlsx" and the field "landscape" "true",
// five seconds for the whole exchange. Answers the PDF; fails when there
// is no workbook, the server cannot be reached in time, or it answers with
// a status other than 2xx (its page is then an error, not a PDF).
Result<std::string> excelToPdf(std::string_view formBody, std::string_view pdfHost);

}  // namespace tolva::api::routes
