#include "api/context.h"

#include <fcntl.h>
#include <http_parser.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/text.h"

namespace tolva::api {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

}  // namespace

std::optional<std::string> UnescapePercent(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryParams ParseQueryString(std::string_view raw) {
  QueryParams out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = UnescapePercent(pair.substr(0, eq), true);
    auto value = UnescapePercent(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Context::Context(restinio::request_handle_t req)
    : req_(std::move(req)), started_(std::chrono::steady_clock::now()) {
  // An API request defers three steps (its count, the access line, the
  // request line): one allocation for them all.
  deferred_.reserve(4);
}

// Lines printed after the answer went (an abort in a handler that had
// already answered by itself) still go out, when the request is done.
Context::~Context() {
  Finish();
  FlushOutput();
}

bool IsUnknownMethodToken(std::string_view token) {
  if (token.empty() || token.size() > kMethodTokenMax) return false;
  for (unsigned char ch : token) {
    if (std::isalnum(ch) == 0 &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) == std::string_view::npos) {
      return false;
    }
  }
  for (int m = 0; m <= HTTP_SOURCE; ++m) {
    if (token == http_method_str(static_cast<http_method>(m))) return false;
  }
  return true;
}

std::string_view Context::Method() const {
  std::string_view method = req_->header().method().c_str();
  if (method == kStandInMethod) {
    // A client that sends the stand-in and the field itself gets no more
    // than it would sending the token as its method.
    const std::string* own = req_->header().try_get_field(kUnknownMethodField);
    if (own && IsUnknownMethodToken(*own)) return *own;
  }
  return method;
}

bool Context::UnknownMethod() const {
  return std::string_view(req_->header().method().c_str()) == kStandInMethod &&
         Method() != kStandInMethod;
}

std::string_view Context::Path() const { return req_->header().path(); }

const std::string& Context::ClientIP() const {
  if (client_ip_.empty()) client_ip_ = req_->remote_endpoint().address().to_string();
  return client_ip_;
}

std::string_view Context::Header(std::string_view name) const {
  if (const std::string* v = req_->header().try_get_field(name)) return TrimSpace(*v);
  return {};
}

bool Context::HasHeader(std::string_view name) const { return req_->header().has_field(name); }

std::optional<std::string> Context::QueryOpt(std::string_view name) const {
  auto& self = const_cast<Context&>(*this);
  if (!self.query_) self.query_ = ParseQueryString(req_->header().query());
  for (const auto& [k, v] : *query_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Context::Query(std::string_view name) const { return QueryOpt(name).value_or(""); }

std::string Context::Cookie(std::string_view name) const {
  // Every "Cookie" header counts; pairs are separated by ";" and a value may
  // be quoted.
  std::string found;
  bool done = false;
  req_->header().for_each_field([&](const restinio::http_header_field_t& f) {
    if (done || !EqualFold(f.name(), "Cookie")) return;
    std::string_view rest = f.value();
    while (!rest.empty() && !done) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      found = UnescapePercent(value, true).value_or(std::string());
      done = true;
    }
  });
  return found;
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

void Context::Next() {
  while (!async_ && chain_ && !aborted_ && index_ < chain_->size()) {
    const HandlerFunc& step = (*chain_)[index_++];
    step(*this);
  }
}

void Context::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

template <class Output>
restinio::response_builder_t<Output> Context::Start(int status) {
  auto resp = req_->template create_response<Output>(restinio::http_status_line_t{
      restinio::http_status_code_t{static_cast<std::uint16_t>(status)}, ReasonPhrase(status)});
  for (auto& [k, v] : headers_) resp.append_header(k, v);
  if (close_once_set_ && close_once_set_->load(std::memory_order_relaxed)) resp.connection_close();
  return resp;
}

void Context::Sent(int status) {
  status_ = status;
  aborted_ = true;
  Finish();
}

void Context::Respond(int status, std::string_view content_type, std::string body) {
  if (Written()) return;
  if (Method() == "HEAD") {
    auto resp = Start<restinio::user_controlled_output_t>(status);
    resp.append_header(restinio::http_field::content_type, std::string(content_type));
    resp.set_content_length(body.size());
    resp.done();
  } else {
    auto resp = Start<restinio::restinio_controlled_output_t>(status);
    resp.append_header(restinio::http_field::content_type, std::string(content_type));
    resp.set_body(std::move(body));
    resp.done();
  }
  Sent(status);
}

void Context::Status(int status) {
  if (Written()) return;
  Start<restinio::restinio_controlled_output_t>(status).done();
  Sent(status);
}

void Context::File(int status, std::string_view content_type, const std::string& path,
                   uint64_t size, bool head_only) {
  if (Written()) return;
  if (head_only) {
    auto resp = Start<restinio::user_controlled_output_t>(status);
    resp.append_header(restinio::http_field::content_type, std::string(content_type));
    resp.set_content_length(size);
    resp.done();
    Sent(status);
    return;
  }
  restinio::file_descriptor_holder_t fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (fd.fd() < 0) {
    Respond(404, "text/plain; charset=utf-8", "404 page not found");
    return;
  }
  auto meta = restinio::get_file_meta<restinio::file_meta_t>(fd.fd());
  auto resp = Start<restinio::restinio_controlled_output_t>(status);
  resp.append_header(restinio::http_field::content_type, std::string(content_type));
  resp.set_body(restinio::sendfile(std::move(fd), meta));
  resp.done();
  Sent(status);
}

void Context::PrintLine(std::string_view text) {
  AppendEscapedControls(out_, text);
  out_.push_back('\n');
}

void Context::Finish() {
  if (finished_) return;
  finished_ = true;
  auto actions = std::move(deferred_);
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
  FlushOutput();
}

void Context::FlushOutput() {
  if (out_.empty()) return;
  // One write per request, straight to the descriptor: whoever reads the
  // output sees a request's lines once it has been answered, and
  // concurrent requests never wait on a shared buffer's lock.
  const char* p = out_.data();
  size_t left = out_.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  out_.clear();
}

}  // namespace tolva::api
