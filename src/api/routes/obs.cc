#include "api/routes/obs.h"

#include <fmt/format.h>

#include <string_view>

#include "api/service.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "codec/json_writer.h"
#include "codec/record.h"
#include "codec/table.h"
#include "log/log.h"

namespace tolva::api::routes {

namespace {

// How long a policy lets the browser upload, in seconds.
constexpr int64_t kPolicySeconds = 600;

// The body of "/save/policy".
struct PolicyRequest {
  std::string Key;
  static const model::Table& Fields() {
    static const model::Table table =
        model::TableBuilder<PolicyRequest>("PolicyRequest").Add("Key", &PolicyRequest::Key).Build();
    return table;
  }
};

// YYYY-MM-DDTHH:MM:SSZ, whole seconds.
std::string UtcSeconds(int64_t unix_seconds) {
  return FormatSeconds(unix_seconds, "%Y-%m-%dT%H:%M:%SZ", Zone::kUtc);
}

// {"name":"value"}, the values escaped as JSON text so that no key can
// add a condition of its own.
void AppendCondition(std::string& out, std::string_view name, std::string_view value) {
  out += '{';
  codec::AppendJsonString(out, name);
  out += ':';
  codec::AppendJsonString(out, value);
  out += "},";
}

}  // namespace

Result<ObsClient::BrowserSignature> ObsClient::CreateBrowserBasedSignature(
    const BrowserUpload& input, Time now) const {
  if (input.Expires <= 0) return Error("obs: a policy must be valid for some time");
  // Milliseconds are cut to whole seconds before the lifetime is added: 1700000000999 with Expires
  // 600 gives 1700000600.
  int64_t expires_at = now.millis() / 1000 + input.Expires;

  BrowserSignature out;
  // A reference into the result, so the text built here is the very text that is returned and
  // encoded below.
  std::string& doc = out.OriginPolicy;
  doc = "{\"expiration\":";
  codec::AppendJsonString(doc, UtcSeconds(expires_at));
  doc += ",\"conditions\":[";
  // Only the name is lower-cased; the value is signed exactly as given, so the form must send it
  // unchanged.
  for (const auto& [name, value] : input.FormParams) AppendCondition(doc, LowerAscii(name), value);
  if (input.Bucket.empty()) {
    doc += R"(["starts-with","$bucket",""],)";
  } else {
    AppendCondition(doc, "bucket", input.Bucket);
  }
  AppendCondition(doc, "key", input.Key);
  doc += "]}";

  out.Policy = Base64Encode(out.OriginPolicy, Base64Form::kStd);
  std::string mac = HmacSha1(sk_, out.Policy);
  if (mac.empty()) return Error("obs: the policy could not be signed");
  out.Signature = Base64Encode(mac, Base64Form::kStd);
  return out;
}

// Checks the settings in order and reports the first empty one. The bucket is not part of the
// client; each upload passes its own.
Result<ObsClient> CreateObsClient(const conf::ObsConf& obs) {
  if (obs.AccessKeyId.empty()) return Error("obs: no access key id is set (Obs.AccessKeyId)");
  if (obs.SecrateKey.empty()) return Error("obs: no secret key is set (Obs.SecrateKey)");
  if (obs.Endpoint.empty()) return Error("obs: no endpoint is set (Obs.Endpoint)");
  return ObsClient(obs.AccessKeyId, obs.SecrateKey, obs.Endpoint);
}

Reply ServiceObsUploadPolicy(Context& c, ApiSession& s) {
  PolicyRequest body;
  if (!codec::DecodeJson(c.Body(), body).ok()) return Error("参数解析错误!");
  if (body.Key.empty()) return Error("上传文件的key不能为空");

  const conf::ObsConf& obs = s.Conf().Obs;
  Result<ObsClient> client = CreateObsClient(obs);
  if (!client) {
    log::Info(client.error().message());
    return Error("创建ObsClient 失败!");
  }
  Result<ObsClient::BrowserSignature> signed_policy =
      client->CreateBrowserBasedSignature({.Bucket = obs.Bucket,
                                           .Key = body.Key,
                                           .Expires = kPolicySeconds,
                                           .FormParams = {{"x-obs-acl", "public-read"}}},
                                          Time::Now());
  if (!signed_policy) return NewLogWithError(signed_policy.error());

  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  auto member = [&w](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  member("accessKeyId", client->AccessKeyId());
  member("originPolicy", signed_policy->OriginPolicy);
  member("policy", signed_policy->Policy);
  member("signature", signed_policy->Signature);
  member("host", fmt::format("https://{}.{}", obs.Bucket, client->Endpoint()));
  member("key", body.Key);
  member("saveType", "obs");
  w.EndObject();
  return Reply::Json(std::move(out));
}

RouteDoc ObsUploadPolicyDoc() {
  RouteDoc d = RouteDoc::WithBody<PolicyRequest>(
      "A signed policy for a browser upload of the object \"Key\" to the bucket",
      RouteDoc::Answer::kObject);
  for (std::string_view m :
       {"accessKeyId", "originPolicy", "policy", "signature", "host", "key", "saveType"}) {
    d.members.push_back({m});
  }
  d.refusals = {{"参数解析错误!", "the body is not a JSON object"},
                {"上传文件的key不能为空", "\"Key\" is empty"},
                {"创建ObsClient 失败!", "the service's Obs settings lack a key or the endpoint"}};
  return d;
}

}  // namespace tolva::api::routes
