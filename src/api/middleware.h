// The engine-wide steps every request passes before its route: the access
// log, the cookie session layer, the static files of "/tessary/public/",
// CORS, and the API group's request logger.
#pragma once

#include <string>
#include <string_view>

#include "api/context.h"

namespace tolva::api {

// One access line per request on standard output, written once the answer
// has gone: time, status, latency, client, method and path (its control
// characters escaped, as on every printed line that holds client text).
void AccessLog(Context& c);

// The cookie session layer "dcsession". No handler keeps values in a
// session, so it never issues a cookie; a session cookie that comes in is
// accepted only when its signature under the session key holds.
class SessionLayer {
 public:
  SessionLayer(std::string name, std::string key) : name_(std::move(name)), key_(std::move(key)) {}
  void operator()(Context& c) const;
  // The signed form of a session value, and its check ("value|mac", the mac
  // being HMAC-SHA256 of name|value in base64url).
  std::string Sign(std::string_view value) const;
  bool Valid(std::string_view cookie) const;

 private:
  std::string name_;
  std::string key_;
};

// Files of a local folder under a URL prefix (GET and HEAD). Nothing
// outside the folder is reachable: ".." segments, NUL bytes and symbolic
// links leading out of it are answered 404. A folder is answered 404 like a
// missing file, so nobody learns the names it holds, unless `listing` is
// on: then it gets its index.html or a listing of its entries.
class StaticFiles {
 public:
  StaticFiles(std::string url_prefix, std::string root, bool listing)
      : prefix_(std::move(url_prefix)), root_(std::move(root)), listing_(listing) {}
  // True when the request is for this prefix: a GET or HEAD under it.
  bool Claims(const Context& c) const;
  // True when the request is for this prefix (and answered).
  bool Serve(Context& c) const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;  // ends with "/"
  std::string root_;
  bool listing_;
};

// Any origin may call; a cross-origin request gets
// "Access-Control-Allow-Origin: *", and a cross-origin OPTIONS is answered at
// once with 204 and the allowed methods and headers. Same-origin requests
// (Origin equal to http:// or https:// and the Host) pass untouched. True
// when the request has been answered.
bool Cors(Context& c);
// True for the requests Cors answers by itself: a cross-origin OPTIONS.
bool IsPreflight(const Context& c);

// The API group's request line: "%15s=> %s" with the client address and the
// URL path (escapes decoded, control characters escaped again), printed
// once the rest of the chain is done.
void Logger(Context& c);

// The content type of a file name by its extension.
std::string_view ContentTypeOf(std::string_view name);

}  // namespace tolva::api
