// The client of the PDF conversion server: the one outgoing HTTP exchange
// of the service, made with libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolva::api {

// Has the conversion server at `pdfHost` (scheme, host and port) turn the
// workbook into a PDF: a multipart POST to pdfHost + "/convert/office" with
// the file part "files" named "foo.xlsx" and the field "landscape" "true",
// five seconds for the whole exchange. Answers the PDF; fails when there
// is no workbook (an empty text, which is not sent; `print` is given the
// line that says so), the server cannot be reached in time, it answers
// with a status other than 2xx (its page is then an error, not a PDF), or
// its answer is longer than `maxBytes` (what came is dropped and the
// connection closed as soon as the answer passes the limit). The answer is
// read into a buffer of at most `maxBytes`: a conversion holds no more
// than that of PDF, however the server sends it.
Result<std::string> excelToPdf(std::string_view workbook, std::string_view pdfHost,
                               int64_t maxBytes,
                               const std::function<void(std::string_view)>& print);

}  // namespace tolva::api
