// Browser uploads to the Huawei Cloud OBS bucket ("/save/policy"): the
// browser posts its file straight to the bucket with a form that carries a
// policy this service signs. The answer names the access key id, the policy
// and its signature, and the bucket's host; the secret key only signs, and
// never leaves the process.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/router.h"
#include "base/result.h"
#include "base/time.h"
#include "conf/conf.h"

namespace tolva::api::routes {

// What signs browser upload policies: the OBS key pair and endpoint. Made
// for one request (CreateObsClient) and dropped with it.
class ObsClient {
 public:
  // A POST-form upload: the object `Key` in `Bucket`, the policy valid for
  // `Expires` seconds, and the extra form fields the browser must send as
  // they are (name, value).
  struct BrowserUpload {
    std::string Bucket;
    std::string Key;
    int64_t Expires = 0;
    std::vector<std::pair<std::string, std::string>> FormParams;
  };
  // The signed policy: the document, its standard base64 (the form's
  // "policy"), and the base64 HMAC-SHA1 of that text under the secret key
  // (the form's "signature").
  struct BrowserSignature {
    std::string OriginPolicy;
    std::string Policy;
    std::string Signature;
  };

  // The policy document is compact JSON: "expiration", `now` plus Expires
  // in UTC as YYYY-MM-DDTHH:MM:SSZ, then "conditions", one object per form
  // field (its lower-cased name and its value), then "bucket" and "key";
  // each condition is followed by a comma, the last one too, as OBS reads
  // it. With no bucket, ["starts-with","$bucket",""] stands in its place.
  Result<BrowserSignature> CreateBrowserBasedSignature(const BrowserUpload& input, Time now) const;

  const std::string& AccessKeyId() const { return ak_; }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  friend Result<ObsClient> CreateObsClient(const conf::ObsConf& obs);
  ObsClient(std::string ak, std::string sk, std::string endpoint)
      : ak_(std::move(ak)), sk_(std::move(sk)), endpoint_(std::move(endpoint)) {}

  std::string ak_;
  std::string sk_;  // secret: signs, never shown
  std::string endpoint_;
};

// The client of the configured key pair and endpoint; a failure names what
// is missing (never the secret).
Result<ObsClient> CreateObsClient(const conf::ObsConf& obs);

// POST "/save/policy", body {"Key": object key}: the signed upload policy
// for that key in the configured bucket, valid 600 seconds, the object
// readable by all ("x-obs-acl" "public-read"). Answers "accessKeyId",
// "originPolicy", "policy", "signature", "host" ("https://<bucket>.<endpoint>"),
// "key" and "saveType" ("obs").
Reply ServiceObsUploadPolicy(Context& c, ApiSession& s);
// Its description, for the route registration.
RouteDoc ObsUploadPolicyDoc();

}  // namespace tolva::api::routes
