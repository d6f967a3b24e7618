#include "api/router.h"

#include <execinfo.h>

#include <cstdio>
#include <stdexcept>

#include "api/service.h"
#include "api/session.h"

namespace tolva::api {

namespace {

// Empty segments are dropped, so "/a//b/" gives "a", "b", the same as "/a/b". Pattern routes
// therefore tolerate doubled and trailing slashes, while exact routes compare the path text as it
// stands.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (slash != 0) out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string ExactKey(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key += method;
  key += ' ';
  key += path;
  return key;
}

// The stack of the current thread, at most 64 KiB of text.
std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // backtrace_symbols returns null when it cannot allocate, which leaves the text empty. The names
  // lie in the same block as the array, so one free releases them all.
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && out.size() < 64 * 1024; ++i) {
      out += names[i];
      out += '\n';
    }
    std::free(names);
  }
  if (out.size() > 64 * 1024) out.resize(64 * 1024);
  return out;
}

// Turns a handler's Reply into the answer.
void Answer(Context& c, const Reply& r, bool print_failure) {
  if (r.is_failure()) {
    if (print_failure) c.PrintLine(r.message());
    if (const HTTPError* h = r.http_error()) {
      WriteResult(c, NewFailResultWithCode(h->Message, h->Code));
    } else {
      WriteResult(c, NewFailResult(r.message()));
    }
  } else if (r.is_value()) {
    WriteResult(c, NewOkResult(r.json()));
  }
  // Neither: the handler has answered by itself.
}

HandlerFunc Wrap(JWTHander handle, Service* svc, bool jwt) {
  auto shared = std::make_shared<const Handler>(std::move(handle));
  return [shared, svc, jwt](Context& c) {
    c.MarkAsync();
    svc->Post([shared, svc, jwt, cp = c.shared_from_this()] {
      Context& c = *cp;
      try {
        ApiSession session(*svc, std::nullopt);
        if (jwt) session.User = c.User();
        Reply r = (*shared)(c, session);
        Answer(c, r, jwt);
      } catch (...) {
        RecoverAbort(c, std::current_exception());
      }
      // A handler that wrote nothing gets an empty 200, as the engine would.
      if (!c.Written()) c.Respond(200, "text/plain; charset=utf-8", "");
    });
  };
}

}  // namespace

// Exactly one slash joins the parts: "/tolva/" and "pack" give "/tolva/pack". An empty path gives
// the prefix without its trailing slashes, or "/" if nothing is left.
std::string JoinPaths(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty()) return out.empty() ? "/" : out;
  if (path.front() != '/') out += '/';
  out += path;
  return out;
}

void RouteTable::Add(std::string_view method, std::string_view path, std::vector<HandlerFunc> chain,
                     bool token, RouteDoc doc, bool logged) {
  Route route{std::string(method), std::string(path), std::move(chain), logged,
              std::make_unique<RouteStats>(std::string(path))};
  std::vector<std::string> segments = SplitPath(path);
  bool has_param = false;
  for (const auto& s : segments) has_param |= !s.empty() && s[0] == ':';
  if (!has_param) {
    std::string key = ExactKey(method, path);
    if (!exact_.emplace(std::move(key), std::move(route)).second) {
      throw std::invalid_argument("route registered twice: " + std::string(method) + " " +
                                  std::string(path));
    }
  } else {
    for (const auto& p : patterns_) {
      // Parameter names count in this comparison: "/pack/:id" and "/pack/:key" are both accepted,
      // and the one registered first wins in Match.
      if (p.route.method == method && p.segments == segments) {
        throw std::invalid_argument("route registered twice: " + std::string(method) + " " +
                                    std::string(path));
      }
    }
    patterns_.push_back(Pattern{std::move(segments), std::move(route)});
  }
  // Reached only once the route is accepted, so a rejected duplicate leaves no entry in the
  // description.
  entries_.push_back(RouteEntry{std::string(method), std::string(path), token, std::move(doc)});
}

// A literal route wins over a pattern: "/pack/list" is found before "/pack/:id" is tried. An exact
// match leaves params as it was; patterns are tried in registration order.
const Route* RouteTable::Match(std::string_view method, std::string_view path,
                               std::map<std::string, std::string>* params) const {
  auto it = exact_.find(ExactKey(method, path));
  if (it != exact_.end()) return &it->second;
  if (patterns_.empty()) return nullptr;
  std::vector<std::string> segments = SplitPath(path);
  for (const auto& p : patterns_) {
    if (p.route.method != method || p.segments.size() != segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      const std::string& want = p.segments[i];
      ok = (!want.empty() && want[0] == ':') ? !segments[i].empty() : want == segments[i];
    }
    if (!ok) continue;
    // Parameters are matched on the raw path and handed over unescaped.
    params->clear();
    // Splitting before unescaping keeps an escaped slash inside its segment: "/pack/a%2Fb" fits
    // "/pack/:id" with id "a/b". A segment that cannot be unescaped is handed over raw.
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& want = p.segments[i];
      if (!want.empty() && want[0] == ':') {
        (*params)[want.substr(1)] = UnescapePercent(segments[i], false).value_or(segments[i]);
      }
    }
    return &p.route;
  }
  return nullptr;
}

void ApiRouter::Add(std::string_view method, std::string_view path, bool jwt, Handler handler,
                    RouteDoc doc) {
  std::vector<HandlerFunc> chain = middleware_;
  // Without a gateway in front (JwtAllRoutes), routes open by design need
  // the token too; their handlers still see no caller.
  const bool token = jwt || svc_->Conf().JwtAllRoutes;
  if (token) chain.push_back(svc_->Jwt().MiddleFunc());
  chain.push_back(Wrap(std::move(handler), svc_, jwt));
  svc_->routes().Add(method, JoinPaths(prefix_, path), std::move(chain), token, std::move(doc));
}

void ApiRouter::GET(std::string_view path, Handler handler, RouteDoc doc) {
  Add("GET", path, false, std::move(handler), std::move(doc));
}
void ApiRouter::POST(std::string_view path, Handler handler, RouteDoc doc) {
  Add("POST", path, false, std::move(handler), std::move(doc));
}
void ApiRouter::GETJWT(std::string_view path, JWTHander handler, RouteDoc doc) {
  Add("GET", path, true, std::move(handler), std::move(doc));
}
void ApiRouter::POSTJWT(std::string_view path, JWTHander handler, RouteDoc doc) {
  Add("POST", path, true, std::move(handler), std::move(doc));
}
void ApiRouter::DeleteJWT(std::string_view path, JWTHander handler, RouteDoc doc) {
  Add("DELETE", path, true, std::move(handler), std::move(doc));
}

HandlerFunc ResultWrapper(Handler handle, Service* svc) {
  return Wrap(std::move(handle), svc, false);
}
// Adds no token check of its own; it only fills the session's user from the context, so the check
// belongs earlier in the chain.
HandlerFunc ResultJWTWrapper(JWTHander handle, Service* svc) {
  return Wrap(std::move(handle), svc, true);
}

// Rethrowing is the way to learn the type behind an exception_ptr.
void RecoverAbort(Context& c, std::exception_ptr ex) {
  std::string value;
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    value = e.what();
  } catch (const std::string& s) {
    value = s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, hence the test.
    value = s ? s : "";
  } catch (...) {
    value = "unknown exception";
  }
  c.Print("recover success.\n");
  c.PrintLine(value);
  c.Print("buf " + StackText() + "\n");
  if (!c.Written()) WriteResult(c, NewFailResultWithData("系统异常", JsonText(value)));
}

}  // namespace tolva::api
