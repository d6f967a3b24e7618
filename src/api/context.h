// Context: one HTTP request on its way through the middleware chain and the
// handler. It wraps the engine's request, carries the route parameters, what
// middleware finds for later steps (the verified caller, a valid session
// value), the headers to add to the answer, and the answer's status once
// written.
//
// Middleware runs as a chain: each step calls Next() to run the rest, or
// Abort() to stop it. Steps that act after the answer (the access log, the
// request logger) register a Defer() action; deferred actions run, last
// registered first, once the answer has been written, which may be on
// another thread than the one that started the request.
//
// A Context is shared (std::shared_ptr) between the engine thread and the
// worker that runs the handler; only one of them touches it at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <restinio/all.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/jwt_user.h"

namespace tolva::api {

class Context;
class RouteStats;
using ContextPtr = std::shared_ptr<Context>;
using HandlerFunc = std::function<void(Context&)>;

// Query parameters in the order sent; the first value of a name wins.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and "+" as a blank when `plus_is_space`); nothing
// when an escape is malformed.
std::optional<std::string> UnescapePercent(std::string_view s, bool plus_is_space);
// Splits a raw query string the way browsers and Go servers do: pairs
// separated by "&", a pair whose escapes are malformed is dropped.
QueryParams ParseQueryString(std::string_view raw);
// Removes blanks and tabs at both ends.
std::string_view TrimSpace(std::string_view s);

// A request whose method the engine's parser does not know is read with the
// stand-in method (which no route serves) and its own token in the header
// field kUnknownMethodField; Method() gives that token back. The engine
// puts the field first, before the client's own fields.
inline constexpr std::string_view kStandInMethod = "UNLINK";
inline constexpr std::string_view kUnknownMethodField = "Tolva-Unknown-Method";
inline constexpr size_t kMethodTokenMax = 32;
// True for a method token (RFC 9110's token characters, at most
// kMethodTokenMax of them) that is none of the methods the parser knows.
bool IsUnknownMethodToken(std::string_view token);

class Context : public std::enable_shared_from_this<Context> {
 public:
  explicit Context(restinio::request_handle_t req);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const restinio::request_handle_t& request() const { return req_; }
  // The request's method token as sent (see kStandInMethod).
  std::string_view Method() const;
  int MethodId() const { return req_->header().method().raw_id(); }
  // True when the method token is none the parser knows (MethodId is then
  // the stand-in's).
  bool UnknownMethod() const;
  std::string_view Path() const;  // without the query part
  const std::string& ClientIP() const;
  const std::string& Body() const { return req_->body(); }

  // A request header (first of its name, blanks trimmed); "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A query parameter's first value; "" when absent.
  std::string Query(std::string_view name) const;
  std::optional<std::string> QueryOpt(std::string_view name) const;
  // A cookie's value (URL-unescaped); "" when absent.
  std::string Cookie(std::string_view name) const;
  // A path parameter (":id"); "" when absent.
  std::string Param(std::string_view name) const;
  void SetParams(std::map<std::string, std::string> params) { params_ = std::move(params); }

  // The caller, once the token verifier has taken the request's token;
  // absent on unprotected routes.
  const std::optional<JWTUser>& User() const { return user_; }
  void SetUser(JWTUser user) { user_ = std::move(user); }
  // The value of a session cookie whose signature holds; absent without one.
  const std::optional<std::string>& SessionValue() const { return session_value_; }
  void SetSessionValue(std::string value) { session_value_ = std::move(value); }

  // The chain.
  // The route's chain; the route table outlives every request.
  void SetChain(const std::vector<HandlerFunc>* chain) { chain_ = chain, index_ = 0; }
  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  // Set by a step that hands the request to another thread, which then
  // answers it; the engine thread no longer touches the request after that.
  void MarkAsync() { async_ = true; }
  bool IsAsync() const { return async_; }
  void Defer(std::function<void()> action) { deferred_.push_back(std::move(action)); }

  // The answer. A header added before the answer is written goes with it.
  void AddHeader(std::string name, std::string value);
  void Respond(int status, std::string_view content_type, std::string body);
  void JSON(int status, std::string body) {
    Respond(status, "application/json; charset=utf-8", std::move(body));
  }
  // Answers with no body (204, a bare 500).
  void Status(int status);
  // Sends a file through the engine (sendfile); HEAD sends only its headers.
  void File(int status, std::string_view content_type, const std::string& path, uint64_t size,
            bool head_only);
  bool Written() const { return status_ != 0; }
  int WrittenStatus() const { return status_; }
  // Once `*flag` is set, the answer closes the connection after it
  // ("Connection: close"); read when the answer is written.
  void CloseConnectionOnceSet(const std::atomic<bool>* flag) { close_once_set_ = flag; }
  // The errorNo of the envelope answered (0 when the answer is none).
  void SetEnvelopeErrorNo(int error_no) { envelope_error_no_ = error_no; }
  int EnvelopeErrorNo() const { return envelope_error_no_; }
  // Where the request's answer is counted once it has gone: the figures
  // of its route, or of what answered it before any route did.
  void CountIn(RouteStats* stats) { stats_ = stats; }
  RouteStats* CountedIn() const { return stats_; }
  std::chrono::steady_clock::time_point Started() const { return started_; }

  // Runs the deferred actions once; called after the answer is written, or
  // by the engine when the chain ends without one.
  void Finish();

  // Text for standard output. A request's lines are written together, in
  // one piece, when it finishes, so lines of concurrent requests never mix.
  // Print takes the service's own text as it is; anything that holds text a
  // client sent (a path, a value quoted in an error) goes through PrintLine,
  // which writes its control characters as escapes (EscapeControls) and
  // ends the line, so no client can make a line of its own.
  void Print(std::string_view text) { out_.append(text); }
  void PrintLine(std::string_view text);

 private:
  template <class Output>
  restinio::response_builder_t<Output> Start(int status);
  void Sent(int status);
  void FlushOutput();

  restinio::request_handle_t req_;
  std::chrono::steady_clock::time_point started_;
  std::optional<QueryParams> query_;
  std::map<std::string, std::string> params_;
  std::optional<JWTUser> user_;
  std::optional<std::string> session_value_;
  std::vector<std::pair<std::string, std::string>> headers_;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  size_t index_ = 0;
  bool aborted_ = false;
  bool async_ = false;
  int status_ = 0;
  int envelope_error_no_ = 0;
  const std::atomic<bool>* close_once_set_ = nullptr;
  RouteStats* stats_ = nullptr;
  bool finished_ = false;
  std::vector<std::function<void()>> deferred_;
  mutable std::string client_ip_;
  std::string out_;
};

}  // namespace tolva::api
