#include "api/pdf_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tolva::api {

namespace {

constexpr long kConversionMillis = 5000;

// libcurl's process-wide setup, done once before the first request.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer as it arrives, up to its limit. Its buffer never grows past
// the limit: it takes the declared length at once when there is one, and
// otherwise doubles up to the limit and no further (a plain append's
// doubling would hold twice the limit for an answer just over half of it).
struct Answer {
  CURL* handle;
  std::string body;
  uint64_t limit;
  bool too_long = false;
};

// Room for `more` bytes after the body, within the limit.
void MakeRoom(Answer& a, uint64_t more) {
  uint64_t need = a.body.size() + more;
  if (need <= a.body.capacity()) return;
  curl_off_t declared = -1;
  if (a.body.empty() &&
      curl_easy_getinfo(a.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared > 0 && static_cast<uint64_t>(declared) <= a.limit) {
    need = std::max(need, static_cast<uint64_t>(declared));
  } else {
    need = std::max(need, std::min<uint64_t>(a.limit, 2 * a.body.capacity()));
  }
  // Not body.reserve(need): it grows a string to at least twice what it
  // had, past the limit. A fresh string takes exactly what it is asked.
  std::string grown;
  grown.reserve(need);
  grown.append(a.body);
  a.body.swap(grown);
}

// Taking less than it is given makes libcurl stop the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  Answer& a = *static_cast<Answer*>(out);
  if (size * n > a.limit - a.body.size()) {
    a.too_long = true;
    std::string().swap(a.body);
    return 0;
  }
  MakeRoom(a, size * n);
  a.body.append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<std::string> excelToPdf(std::string_view workbook, std::string_view pdfHost,
                               int64_t maxBytes,
                               const std::function<void(std::string_view)>& print) {
  if (workbook.empty()) {
    print(" to pdf read data err:no workbook to convert");
    return Error("no workbook to convert");
  }
  CurlGlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("can not make the conversion request");
  std::unique_ptr<curl_mime, CurlDeleter> form(curl_mime_init(curl.get()));
  curl_mimepart* file = curl_mime_addpart(form.get());
  curl_mime_name(file, "files");
  curl_mime_filename(file, "foo.xlsx");
  curl_mime_data(file, workbook.data(), workbook.size());
  curl_mimepart* landscape = curl_mime_addpart(form.get());
  curl_mime_name(landscape, "landscape");
  curl_mime_data(landscape, "true", CURL_ZERO_TERMINATED);
  // No "Expect: 100-continue": the form goes at once.
  std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Expect:"));

  const std::string url = std::string(pdfHost) + "/convert/office";
  CURL* h = curl.get();
  Answer answer{
      .handle = h, .body = {}, .limit = static_cast<uint64_t>(std::max<int64_t>(maxBytes, 0))};
  char reason[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kConversionMillis);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  // An answer that declares a longer length is refused before its body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(answer.limit));
  // The handle, and with it its connection, goes when this returns: a
  // transfer stopped half-way leaves nothing open behind.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  CURLcode rc = curl_easy_perform(h);
  if (answer.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error("conversion server " + url + " answered more than " +
                 std::to_string(answer.limit) + " bytes");
  }
  if (rc != CURLE_OK) {
    return Error("conversion request to " + url +
                 " failed: " + (reason[0] ? reason : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return Error("conversion server " + url + " answered HTTP " + std::to_string(status));
  }
  return std::move(answer.body);
}

}  // namespace tolva::api
