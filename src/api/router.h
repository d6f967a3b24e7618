// Routing: the route table of the service, the route groups handlers are
// registered on, and the result wrappers that turn a handler's Reply into
// the envelope.
//
//   ApiRouter r = svc.NewApiRouter("/tolva");
//   r.POSTJWT("/units/create", CreateUnit);
//
// A handler reads the request, calls the store and returns a Reply. It runs
// on the service's worker pool, never on the engine's threads, because it
// may wait on the store. An exception escaping a handler is an abort: it is
// printed with a stack trace and answered with errorNo 500 "系统异常"; the
// service goes on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/controller.h"
#include "api/jwt.h"
#include "api/metrics.h"
#include "api/route_doc.h"
#include "api/session.h"

namespace tolva::api {

class Service;

using Handler = std::function<Reply(Context& c, ApiSession& s)>;
using JWTHander = Handler;

// One registered route as its registration described it, for the API
// description.
struct RouteEntry {
  std::string method;  // "GET"
  std::string path;    // the pattern, "/tolva/units/delete/:id"
  bool token = false;  // behind the token verifier
  RouteDoc doc;
};

// One registered route: its method and path pattern, its chain, and the
// figures of its requests.
struct Route {
  std::string method;
  std::string pattern;  // as registered, ":name" for a parameter
  std::vector<HandlerFunc> chain;
  // False for the operations routes (health, readiness, metrics), which
  // probes and scrapers call every few seconds: no access line each.
  bool logged = true;
  std::unique_ptr<RouteStats> stats;
};

// Path-matching table: literal segments and ":name" parameters. It also
// keeps every route's entry, in registration order, for the API
// description.
class RouteTable {
 public:
  // Fails (throws std::invalid_argument) on a route registered twice.
  void Add(std::string_view method, std::string_view path, std::vector<HandlerFunc> chain,
           bool token = false, RouteDoc doc = {}, bool logged = true);
  // The matching route, its parameters put in `params`; nullptr for none.
  const Route* Match(std::string_view method, std::string_view path,
                     std::map<std::string, std::string>* params) const;
  size_t size() const { return exact_.size() + patterns_.size(); }
  // Every route, the literal ones first.
  template <class F>
  void ForEach(F&& each) const {
    for (const auto& [key, route] : exact_) each(route);
    for (const auto& p : patterns_) each(p.route);
  }
  const std::vector<RouteEntry>& entries() const { return entries_; }

 private:
  struct Pattern {
    std::vector<std::string> segments;  // ":name" for a parameter
    Route route;
  };
  std::map<std::string, Route, std::less<>> exact_;  // "GET /a/b"
  std::vector<Pattern> patterns_;
  std::vector<RouteEntry> entries_;
};

// Joins a group prefix and a route path with exactly one "/" between them.
std::string JoinPaths(std::string_view prefix, std::string_view path);

// A route group bound to the service. Middleware added with Use applies to
// routes registered on the group afterwards. Each route may carry its
// description (route_doc.h); the service's own groups describe every one.
class ApiRouter {
 public:
  ApiRouter(Service* svc, std::string prefix) : svc_(svc), prefix_(std::move(prefix)) {}

  void Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

  void GET(std::string_view path, Handler handler, RouteDoc doc = {});
  void POST(std::string_view path, Handler handler, RouteDoc doc = {});
  void GETJWT(std::string_view path, JWTHander handler, RouteDoc doc = {});
  void POSTJWT(std::string_view path, JWTHander handler, RouteDoc doc = {});
  void DeleteJWT(std::string_view path, JWTHander handler, RouteDoc doc = {});

  Service& svc() const { return *svc_; }
  const std::string& prefix() const { return prefix_; }

 private:
  void Add(std::string_view method, std::string_view path, bool jwt, Handler handler, RouteDoc doc);

  Service* svc_;
  std::string prefix_;
  std::vector<HandlerFunc> middleware_;
};

HandlerFunc ResultWrapper(Handler handle, Service* svc);
HandlerFunc ResultJWTWrapper(JWTHander handle, Service* svc);

// The abort answer for an exception caught around a handler: prints
// "recover success.", the value, "buf " and the current stack, then answers
// errorNo 500 "系统异常" with the value as result.
void RecoverAbort(Context& c, std::exception_ptr ex);

}  // namespace tolva::api
