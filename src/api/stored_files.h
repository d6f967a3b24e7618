// The signature images of a shared store (signatures::Store) under the
// public prefix "/tessary/public/", for SignatureStore: mongo; the folder
// of SignatureStore: dir is served by StaticFiles (api/middleware.h).
//
// GET and HEAD of "/tessary/public/<name>" answer the image with its
// content type (by the name's extension), an ETag (the SHA-256 of its
// bytes) and Last-Modified (its upload time); If-None-Match, or without it
// If-Modified-Since, answers 304 when the image is unchanged. A name the
// store does not hold, or one that would lead out of the folder, is 404; an
// image the store cannot read whole (a missing chunk, the store down) is
// 500 "500 Internal Server Error", never a shorter picture, with the reason
// in the log only. No folder is listed.
#pragma once

#include <memory>
#include <string>

#include "api/context.h"
#include "signatures/store.h"

namespace tolva::api {

class StoredFiles {
 public:
  StoredFiles(std::string url_prefix, std::shared_ptr<signatures::Store> store)
      : prefix_(std::move(url_prefix)), store_(std::move(store)) {}
  // Answers the request for an image under the prefix (StaticFiles::Claims
  // tells which requests are); it waits on the store, so it runs on a
  // worker, never on the engine's threads.
  void Serve(Context& c) const;

 private:
  std::string prefix_;  // ends with "/"
  std::shared_ptr<signatures::Store> store_;
};

// The validators of a stored image: its ETag and its Last-Modified text.
std::string ETagOf(const signatures::StoredImage& image);
std::string HttpDate(Time t);
// Whether a request with these If-None-Match and If-Modified-Since values
// already holds `image`: If-None-Match decides when present (weak
// comparison, "*" for any), else If-Modified-Since at whole seconds.
bool NotModified(const signatures::StoredImage& image, std::string_view if_none_match,
                 std::string_view if_modified_since);

}  // namespace tolva::api
