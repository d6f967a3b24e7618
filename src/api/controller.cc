#include "api/controller.h"

#include "api/context.h"
#include "codec/json_writer.h"
#include "log/log.h"

namespace tolva::api {

std::string JsonText(std::string_view s) {
  std::string out;
  codec::AppendJsonString(out, s);
  return out;
}

std::string HTTPError::ToJson() const {
  std::string out = "{\"code\":" + std::to_string(Code) + ",\"message\":";
  codec::AppendJsonString(out, Message);
  out += '}';
  return out;
}

std::string HTTPResult::ToJson() const {
  std::string out;
  out.reserve(Result.size() + ErrorDesc.size() + 48);
  out += "{\"errorNo\":";
  out += std::to_string(ErrorNo);
  out += ",\"result\":";
  out += Result.empty() ? std::string_view("null") : std::string_view(Result);
  out += ",\"errorDesc\":";
  codec::AppendJsonString(out, ErrorDesc);
  out += '}';
  return out;
}

HTTPResult NewOkResult(std::string json) { return HTTPResult{200, std::move(json), ""}; }
HTTPResult NewFailResult(std::string desc) { return HTTPResult{500, "null", std::move(desc)}; }
HTTPResult NewFailResultWithData(std::string desc, std::string json) {
  return HTTPResult{500, std::move(json), std::move(desc)};
}
HTTPResult NewFailResultWithCode(std::string desc, int32_t code) {
  return HTTPResult{code, "null", std::move(desc)};
}
HTTPError NewError(std::string desc) { return HTTPError{500, std::move(desc)}; }

HTTPError NewLogWithError(std::string_view message, std::source_location where) {
  log::Errorf("%s:%d=>%s %s", where.file_name(), static_cast<int>(where.line()),
              where.function_name(), message);
  return HTTPError{500, std::string(message)};
}

HTTPError NewLogWithError(const tolva::Error& err, std::source_location where) {
  return NewLogWithError(std::string_view(err.message()), where);
}

void WriteResult(Context& c, const HTTPResult& r) {
  if (c.Written()) return;
  c.SetEnvelopeErrorNo(r.ErrorNo);
  c.JSON(200, r.ToJson());
}

void ResultSuc(Context& c, std::string json) { WriteResult(c, NewOkResult(std::move(json))); }

void ResultFail401(Context& c, std::string msg, std::string json) {
  WriteResult(c, HTTPResult{401, std::move(json), std::move(msg)});
}

Reply SendAttachment(Context& c, std::string_view name, std::string body) {
  c.AddHeader("Content-Disposition", "attachment; filename=" + std::string(name));
  c.AddHeader("Content-Transfer-Encoding", "binary");
  c.Respond(200, "application/octet-stream", std::move(body));
  return Reply();
}

const std::string& Reply::message() const {
  static const std::string kEmpty;
  if (auto* e = std::get_if<tolva::Error>(&v_)) return e->message();
  if (auto* h = std::get_if<HTTPError>(&v_)) return h->Message;
  return kEmpty;
}

}  // namespace tolva::api
