#include "api/middleware.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"

namespace tolva::api {

namespace {

// "2006/01/02 - 15:04:05" of now, made once a second per thread.
const char* AccessTime() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = FormatSeconds(now, "%Y/%m/%d - %H:%M:%S", Zone::kLocal);
    last = now;
  }
  return text.c_str();
}

// Works byte by byte: a space (0x20) gives the digits 2 and 0, so "%20". "/" stays as it is
// because Listing ends folder names with it.
std::string UrlEscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void NotFound(Context& c) { c.Respond(404, "text/plain; charset=utf-8", "404 page not found"); }

// The real path of `p`, or "" when it does not exist.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  // Symbolic links are resolved as well, which is what lets Serve compare the result with the
  // root.
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

void Listing(Context& c, const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += "/";
      names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& n : names) {
    body += "<a href=\"" + UrlEscapePath(n) + "\">" + EscapeHtml(n) + "</a>\n";
  }
  body += "</pre>\n";
  c.Respond(200, "text/html; charset=utf-8", std::move(body));
}

}  // namespace

void AccessLog(Context& c) {
  // The callback holds the Context by reference, so it must run before the Context is gone.
  c.Defer([&c] {
    auto took = std::chrono::steady_clock::now() - c.Started();
    double ms = std::chrono::duration<double, std::milli>(took).count();
    std::string_view method = c.Method();
    char head[256];
    int n = std::snprintf(head, sizeof head, "[HTTP] %s | %3d | %10.3fms | %15s | %-7.*s \"",
                          AccessTime(), c.WrittenStatus(), ms, c.ClientIP().c_str(),
                          static_cast<int>(method.size()), method.data());
    // snprintf returns the length the full text would have had, so the copy below is capped at the
    // 255 characters the buffer can hold.
    if (n <= 0) return;
    // The path as sent, cut at 300 bytes.
    std::string line(head, std::min<size_t>(static_cast<size_t>(n), sizeof head - 1));
    line += c.Path().substr(0, 300);
    line.push_back('"');
    c.PrintLine(line);
  });
}

// The name is part of what is signed, so a value signed for one cookie name fails under another.
std::string SessionLayer::Sign(std::string_view value) const {
  std::string mac = HmacSha256(key_, name_ + "|" + std::string(value));
  return std::string(value) + "|" + Base64Encode(mac, Base64Form::kRawUrl);
}

bool SessionLayer::Valid(std::string_view cookie) const {
  // The last bar is the separator, since the value may hold bars itself: "a|b|mac" splits into
  // "a|b" and "mac". An empty key accepts nothing, as anybody could compute that signature.
  size_t bar = cookie.rfind('|');
  if (bar == std::string_view::npos || key_.empty()) return false;
  std::string want = Sign(cookie.substr(0, bar));
  // Compared in constant time, so that the timing does not tell how much of a guessed signature
  // matched.
  return ConstantTimeEqual(want, cookie);
}

void SessionLayer::operator()(Context& c) const {
  std::string cookie = c.Cookie(name_);
  if (!cookie.empty() && Valid(cookie)) c.SetSessionValue(cookie.substr(0, cookie.rfind('|')));
}

bool StaticFiles::Claims(const Context& c) const {
  return c.Path().substr(0, prefix_.size()) == prefix_ &&
         (c.Method() == "GET" || c.Method() == "HEAD");
}

bool StaticFiles::Serve(Context& c) const {
  if (!Claims(c)) return false;
  std::string_view path = c.Path();
  bool head = c.Method() == "HEAD";

  auto rest = UnescapePercent(path.substr(prefix_.size()), false);
  if (!rest || rest->find('\0') != std::string::npos) {
    NotFound(c);
    return true;
  }
  // No segment may climb out of the folder.
  std::vector<std::string_view> segments;
  std::string_view r = *rest;
  while (!r.empty()) {
    size_t slash = r.find('/');
    std::string_view seg = r.substr(0, slash);
    r = slash == std::string_view::npos ? std::string_view() : r.substr(slash + 1);
    if (seg == "..") {
      NotFound(c);
      return true;
    }
    if (!seg.empty() && seg != ".") segments.push_back(seg);
  }
  std::string root = RealPath(root_);
  if (root.empty()) {
    NotFound(c);
    return true;
  }
  std::string target = root;
  for (auto seg : segments) target += "/" + std::string(seg);
  std::string real = RealPath(target);
  if (real.empty() || (real != root && real.compare(0, root.size() + 1, root + "/") != 0)) {
    NotFound(c);
    return true;
  }
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) {
    NotFound(c);
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!listing_) {
      NotFound(c);
      return true;
    }
    if (path.back() != '/') {
      // Relative links of a listing need the folder's URL to end in "/".
      size_t last = path.rfind('/');
      c.AddHeader("Location", std::string(path.substr(last + 1)) + "/");
      c.Respond(301, "text/html; charset=utf-8", "");
      return true;
    }
    struct stat ist;
    std::string index = real + "/index.html";
    if (::lstat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      c.File(200, "text/html; charset=utf-8", index, static_cast<uint64_t>(ist.st_size), head);
      return true;
    }
    Listing(c, real);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    NotFound(c);
    return true;
  }
  c.File(200, ContentTypeOf(real), real, static_cast<uint64_t>(st.st_size), head);
  return true;
}

namespace {

bool IsCrossOrigin(const Context& c) {
  std::string_view origin = c.Header("Origin");
  if (origin.empty()) return false;
  std::string_view host = c.Header("Host");
  // The rest of the Origin must equal the Host exactly, port included.
  if (origin.substr(0, 7) == "http://" && origin.substr(7) == host) return false;
  if (origin.substr(0, 8) == "https://" && origin.substr(8) == host) return false;
  return true;
}

}  // namespace

bool IsPreflight(const Context& c) { return c.Method() == "OPTIONS" && IsCrossOrigin(c); }

bool Cors(Context& c) {
  if (!IsCrossOrigin(c)) return false;
  if (c.Method() == "OPTIONS") {
    c.AddHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD");
    c.AddHeader("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type,Authorization");
    c.AddHeader("Access-Control-Max-Age", "43200");
    c.AddHeader("Access-Control-Allow-Origin", "*");
    c.Status(204);
    return true;
  }
  c.AddHeader("Access-Control-Allow-Origin", "*");
  // False although a header was added: the route still has to answer.
  return false;
}

void Logger(Context& c) {
  c.Defer([&c] {
    char head[64];
    int n = std::snprintf(head, sizeof head, "%15s=> ", c.ClientIP().c_str());
    if (n <= 0) return;
    // The path as the URL means it, escapes decoded (a decoded line break
    // is printed as an escape again).
    std::string_view raw = c.Path();
    std::string line(head, std::min<size_t>(static_cast<size_t>(n), sizeof head - 1));
    // A path whose escapes cannot be decoded is printed as it was sent.
    line += UnescapePercent(raw, false).value_or(std::string(raw));
    c.PrintLine(line);
  });
}

std::string_view ContentTypeOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = LowerAscii(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"xml", "text/xml; charset=utf-8"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

}  // namespace tolva::api
