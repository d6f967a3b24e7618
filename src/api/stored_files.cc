#include "api/stored_files.h"

#include <ctime>

#include "api/middleware.h"
#include "base/time.h"
#include "log/log.h"

namespace tolva::api {

namespace {

void NotFound(Context& c) { c.Respond(404, "text/plain; charset=utf-8", "404 page not found"); }

// The route is public: the reason (it names the database and how the
// images are kept) goes to the log, the client learns only that it failed.
void Unreadable(Context& c, const Error& why) {
  log::Error(why.message());
  c.Respond(500, "text/plain; charset=utf-8", "500 Internal Server Error");
}

// The opaque tag of an entity tag, without its weakness mark.
std::string_view OpaqueTag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

int64_t FloorSeconds(Time t) {
  int64_t ms = t.millis();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// An HTTP date in any of its three forms, as Unix seconds.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string s(TrimSpace(text));
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

std::string ETagOf(const signatures::StoredImage& image) {
  if (!image.sha256.empty()) return "\"" + image.sha256 + "\"";
  // An image stored without its digest (by another GridFS client): its
  // length and upload time tell versions apart.
  return "W/\"" + std::to_string(image.length) + "-" + std::to_string(image.uploaded.millis()) +
         "\"";
}

std::string HttpDate(Time t) {
  return FormatSeconds(FloorSeconds(t), "%a, %d %b %Y %H:%M:%S GMT", Zone::kUtc);
}

bool NotModified(const signatures::StoredImage& image, std::string_view if_none_match,
                 std::string_view if_modified_since) {
  if (!TrimSpace(if_none_match).empty()) {
    const std::string etag = ETagOf(image);
    std::string_view list = if_none_match;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view tag = TrimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (tag == "*" || (!tag.empty() && OpaqueTag(tag) == OpaqueTag(etag))) return true;
    }
    return false;
  }
  if (TrimSpace(if_modified_since).empty()) return false;
  std::optional<int64_t> since = ParseHttpDate(if_modified_since);
  return since && FloorSeconds(image.uploaded) <= *since;
}

void StoredFiles::Serve(Context& c) const {
  std::optional<std::string> rest = UnescapePercent(c.Path().substr(prefix_.size()), false);
  std::optional<std::string> name = rest ? signatures::CleanName(*rest) : std::nullopt;
  if (!name) return NotFound(c);

  std::string_view if_none_match = c.Header("If-None-Match");
  std::string_view if_modified_since = c.Header("If-Modified-Since");
  auto answer_validators = [&c](const signatures::StoredImage& info) {
    c.AddHeader("ETag", ETagOf(info));
    c.AddHeader("Last-Modified", HttpDate(info.uploaded));
  };
  // A conditional request looks at the image's facts first: an unchanged
  // image is answered without reading its chunks.
  if (!if_none_match.empty() || !if_modified_since.empty()) {
    Result<std::optional<signatures::StoredImage>> info = store_->Stat(*name);
    if (!info.ok()) return Unreadable(c, info.error());
    if (!*info) return NotFound(c);
    if (NotModified(**info, if_none_match, if_modified_since)) {
      answer_validators(**info);
      c.Status(304);
      return;
    }
  }
  Result<std::optional<signatures::Image>> image = store_->Read(*name);
  if (!image.ok()) return Unreadable(c, image.error());
  if (!*image) return NotFound(c);
  answer_validators((*image)->info);
  c.Respond(200, ContentTypeOf(*name), std::move((*image)->bytes));
}

}  // namespace tolva::api
