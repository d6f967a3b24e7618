// The result envelope and what handlers return.
//
// Every JSON answer of the service is an HTTPResult {"errorNo", "result",
// "errorDesc"} sent with HTTP status 200. A handler returns a Reply: a value
// (JSON text), a failure (a plain Error answers errorNo 500, an HTTPError its
// own code), or nothing at all when it has answered by itself (downloads).
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"

namespace tolva::api {

class Context;

// A failure with a chosen code; the code becomes "errorNo".
struct HTTPError {
  int32_t Code = 500;
  std::string Message;
  const std::string& Error() const { return Message; }
  std::string ToJson() const;  // {"code", "message"}
};

// The envelope. Result holds JSON text ("null" when there is none).
struct HTTPResult {
  int32_t ErrorNo = 200;
  std::string Result = "null";
  std::string ErrorDesc;
  const std::string& Error() const { return ErrorDesc; }
  std::string ToJson() const;
};

HTTPResult NewOkResult(std::string json);
HTTPResult NewFailResult(std::string desc);
HTTPResult NewFailResultWithData(std::string desc, std::string json);
HTTPResult NewFailResultWithCode(std::string desc, int32_t code);
HTTPError NewError(std::string desc);

// Writes the error entry "file:line=>function message" for the caller and
// returns HTTPError {500, message}.
HTTPError NewLogWithError(const tolva::Error& err,
                          std::source_location where = std::source_location::current());
HTTPError NewLogWithError(std::string_view message,
                          std::source_location where = std::source_location::current());

// Answer at once: HTTP 200 with NewOkResult(data) / {401, data, msg}.
void ResultSuc(Context& c, std::string json);
void ResultFail401(Context& c, std::string msg, std::string json);
// Sends an envelope with HTTP status 200.
void WriteResult(Context& c, const HTTPResult& r);

// JSON text of a string / integer value, for handlers returning them.
std::string JsonText(std::string_view s);

// What a handler gives back.
class Reply {
 public:
  Reply() = default;  // nothing: the handler has answered by itself
  static Reply Json(std::string json) { return Reply(Value{std::move(json)}); }
  static Reply Text(std::string_view s) { return Json(JsonText(s)); }
  Reply(tolva::Error e) : v_(std::move(e)) {}
  Reply(HTTPError e) : v_(std::move(e)) {}
  // An HTTPResult used as a failure: its message is ErrorDesc.
  Reply(const HTTPResult& r) : v_(tolva::Error(r.ErrorDesc)) {}

  bool is_value() const { return v_.index() == 1; }
  bool is_failure() const { return v_.index() >= 2; }
  bool is_none() const { return v_.index() == 0; }
  const std::string& json() const { return std::get<1>(v_).json; }
  // The failure's message (either kind).
  const std::string& message() const;
  const HTTPError* http_error() const { return std::get_if<HTTPError>(&v_); }

 private:
  struct Value {
    std::string json;
  };
  explicit Reply(Value v) : v_(std::move(v)) {}
  std::variant<std::monostate, Value, tolva::Error, HTTPError> v_;
};

// Answers `body` as the file `name` itself (HTTP 200, no envelope):
// "application/octet-stream", "attachment; filename=<name>", binary. The
// handler returns what this gives (nothing: it has answered).
Reply SendAttachment(Context& c, std::string_view name, std::string body);

}  // namespace tolva::api
