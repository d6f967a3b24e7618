// The OBS browser upload policy: the exact policy document (its order, the
// comma after every condition, the stand-in for an empty bucket, a key that
// cannot add conditions), its base64 and HMAC-SHA1 signature checked with
// OpenSSL here; "/save/policy" through the real port with its messages and
// the secret kept out of answers and logs; and the setting that puts every
// API route behind the token verifier.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "api/routes/obs.h"
#include "base/base64.h"
#include "support/http_test.h"

namespace tolva::testing {
namespace {

using api::routes::CreateObsClient;
using api::routes::ObsClient;

// The upload policy is tested at two levels: ObsClient called directly with a fixed time, and
// "/save/policy" asked of a running service. TestObs gives the settings for both, and
// PolicyAppConf places them in the service's configuration. kSecret is the signing key and also
// the string searched for in errors, answers and captured output. Tests that need altered settings
// change a copy and start a ServiceHarness of their own.
constexpr const char* kSecret = "obs-secret-key-0123456789";

// Returned by value, so a test can blank one field without touching the others' settings. Bucket
// and Endpoint together form the host that AnswersTheSignedPolicy expects.
conf::ObsConf TestObs() {
  return {.Bucket = "tolva-files",
          .AccessKeyId = "AKTEST",
          .SecrateKey = kSecret,
          .Endpoint = "obs.cn-north-4.example.com"};
}

// A second computation of the signature, independent of the client's. The string is built with the
// length HMAC reports, since the 20 bytes of a SHA-1 mac fill only part of the buffer and may
// include zeros.
std::string Base64HmacSha1(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return Base64Encode(std::string(reinterpret_cast<const char*>(mac), len), Base64Form::kStd);
}

TEST(ObsBrowserSignature, ThePolicyDocumentAndItsSignature) {
  Result<ObsClient> client = CreateObsClient(TestObs());
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The 999 milliseconds show that the expiry is cut to whole seconds: 22:13:20.999 plus 600
  // seconds is written as 22:23:20Z, where rounding would give 22:23:21Z.
  const Time now = Time::FromMillis(1700000000999);  // 2023-11-14T22:13:20.999Z
  struct Row {
    std::string bucket, key, document;
  };
  // The documents are compared as text, because the comma before the closing bracket keeps them
  // from being strict JSON.
  const std::vector<Row> rows = {
      {"tolva-files", "dir/a.png",
       R"({"expiration":"2023-11-14T22:23:20Z","conditions":[{"x-obs-acl":"public-read"},{"bucket":"tolva-files"},{"key":"dir/a.png"},]})"},
      {"", "k",
       R"({"expiration":"2023-11-14T22:23:20Z","conditions":[{"x-obs-acl":"public-read"},["starts-with","$bucket",""],{"key":"k"},]})"},
      // A key cannot close its condition and add one of its own.
      {"b", R"(x"},{"bucket":"other)",
       R"({"expiration":"2023-11-14T22:23:20Z","conditions":[{"x-obs-acl":"public-read"},{"bucket":"b"},{"key":"x\"},{\"bucket\":\"other"},]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // The form parameter is passed as "X-Obs-Acl" and expected in lower case in the document.
    auto signed_policy =
        client->CreateBrowserBasedSignature({.Bucket = row.bucket,
                                             .Key = row.key,
                                             .Expires = 600,
                                             .FormParams = {{"X-Obs-Acl", "public-read"}}},
                                            now);
    ASSERT_TRUE(signed_policy.ok()) << signed_policy.error().message();
    EXPECT_EQ(signed_policy->OriginPolicy, row.document);
    EXPECT_EQ(Base64Decode(signed_policy->Policy, Base64Form::kStd), row.document);
    // The signature covers the base64 text, not the document inside it.
    EXPECT_EQ(signed_policy->Signature, Base64HmacSha1(kSecret, signed_policy->Policy));
  }
}

TEST(ObsBrowserSignature, ClientNeedsItsKeysAndEndpoint) {
  for (auto drop :
       {&conf::ObsConf::AccessKeyId, &conf::ObsConf::SecrateKey, &conf::ObsConf::Endpoint}) {
    // Starts from full settings each time, so exactly one value is missing per round.
    conf::ObsConf obs = TestObs();
    obs.*drop = "";
    Result<ObsClient> client = CreateObsClient(obs);
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().message().find("is set (Obs."), std::string::npos)
        << client.error().message();
    // Has force in the rounds that drop another field; with SecrateKey blanked there is no secret
    // to leak.
    EXPECT_EQ(client.error().message().find(kSecret), std::string::npos);
  }
}

conf::AppConf PolicyAppConf() {
  conf::AppConf app = TestAppConf();
  app.Obs = TestObs();
  return app;
}

// One service runs for the whole suite, so its cases share a port and settings and must not depend
// on changing them.
class ObsPolicyTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("", PolicyAppConf()); }
  static void TearDownTestSuite() { StopService(); }
};

TEST_F(ObsPolicyTest, AnswersTheSignedPolicy) {
  ::testing::internal::CaptureStdout();
  HttpResponse raw = Send("POST", "/save/policy", R"({"key":"uploads/签名.png"})", false);
  // Collected before the first ASSERT, which could leave the test with the output still
  // uncollected.
  std::string printed = CapturedStdout();
  Envelope e = ReadEnvelope(raw);
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;

  const rapidjson::Value& r = e.Result();
  std::vector<std::string> keys;
  for (const auto& m : r.GetObject()) {
    keys.push_back(m.name.GetString());
    EXPECT_TRUE(m.value.IsString()) << keys.back();
  }
  // Comparing the whole list fixes the order of the members and rules out additional ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"accessKeyId", "originPolicy", "policy", "signature",
                                            "host", "key", "saveType"}));
  EXPECT_STREQ(r["accessKeyId"].GetString(), "AKTEST");
  EXPECT_STREQ(r["host"].GetString(), "https://tolva-files.obs.cn-north-4.example.com");
  EXPECT_STREQ(r["key"].GetString(), "uploads/签名.png");
  EXPECT_STREQ(r["saveType"].GetString(), "obs");

  std::string origin = r["originPolicy"].GetString();
  EXPECT_EQ(Base64Decode(r["policy"].GetString(), Base64Form::kStd), origin);
  EXPECT_EQ(r["signature"].GetString(), Base64HmacSha1(kSecret, r["policy"].GetString()));
  EXPECT_NE(origin.find(R"({"key":"uploads/签名.png"},]})"), std::string::npos) << origin;

  // Valid for ten minutes from now.
  std::tm tm{};
  // Parsing starts just past the fixed opening of the document and stops where the format ends, so
  // the conditions after the date don't matter.
  ASSERT_NE(::strptime(origin.c_str() + std::string(R"({"expiration":")").size(),
                       "%Y-%m-%dT%H:%M:%SZ", &tm),
            nullptr)
      << origin;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  int64_t left = static_cast<int64_t>(::timegm(&tm)) - UnixNow();
  // The clock is read after the answer arrived, so the 600 seconds can only have shrunk; five
  // seconds are left for a slow run.
  EXPECT_GE(left, 595);
  EXPECT_LE(left, 600);

  EXPECT_EQ(raw.raw.find(kSecret), std::string::npos);
  EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;
}

TEST_F(ObsPolicyTest, Messages) {
  struct Row {
    std::string body, message;
  };
  // An empty, absent or null key counts as missing, while a key of another type, or a body that
  // isn't a JSON object, is a parse error.
  const std::vector<Row> rows = {
      {R"({"Key":""})", "上传文件的key不能为空"},
      {R"({})", "上传文件的key不能为空"},
      {R"({"Key":null})", "上传文件的key不能为空"},
      {R"({"Key":5})", "参数解析错误!"},
      {R"({"Key":["a.png"]})", "参数解析错误!"},
      {R"(["a.png"])", "参数解析错误!"},
      {"Key=a.png", "参数解析错误!"},
      {"", "参数解析错误!"},
  };
  for (const Row& row : rows) {
    Envelope e = Call("POST", "/save/policy", row.body, false);
    EXPECT_EQ(e.errorNo, 500) << row.body;
    EXPECT_EQ(e.errorDesc, row.message) << row.body;
  }
}

TEST(ObsPolicyService, WithoutAClientItFailsAndKeepsTheSecret) {
  conf::AppConf app = PolicyAppConf();
  app.Obs.Endpoint = "";
  // The service starts even without an endpoint; the failure shows only when a policy is asked
  // for.
  ServiceHarness harness(app);
  ::testing::internal::CaptureStdout();
  HttpResponse raw = Http(harness.port(), "POST", "/tolva/save/policy",
                          {{"Content-Type", "application/json"}}, R"({"Key":"a.png"})");
  std::string printed = CapturedStdout();
  Envelope e = ReadEnvelope(raw);
  EXPECT_EQ(e.errorNo, 500);
  // The answer is this fixed message alone, without the client's own reason.
  EXPECT_EQ(e.errorDesc, "创建ObsClient 失败!");
  EXPECT_EQ(raw.raw.find(kSecret), std::string::npos);
  EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;
}

TEST(JwtAllRoutes, PutsEveryApiRouteBehindTheToken) {
  conf::AppConf app = PolicyAppConf();
  app.JwtAllRoutes = true;
  ServiceHarness harness(app);
  // Returns the envelope, so the 401 and 200 below are its errorNo and not the HTTP status. The
  // same body goes to each route, though its key is meant for "/save/policy".
  auto post = [&](const std::string& path, bool with_token) {
    HeaderList h{{"Content-Type", "application/json"}};
    if (with_token) h.emplace_back("Authorization", "Bearer " + TestToken());
    return ReadEnvelope(Http(harness.port(), "POST", "/tolva" + path, h, R"({"Key":"a.png"})"));
  };
  // Routes that take no token otherwise: refused before their handler runs.
  for (const char* path :
       {"/save/policy", "/signature/create", "/signature/upload/image", "/material/create"}) {
    EXPECT_EQ(post(path, false).errorNo, 401) << path;
  }
  // The same request passes once it has a token, so the refusal above came from the missing token
  // alone.
  EXPECT_EQ(post("/save/policy", true).errorNo, 200);
  // The signature images are no API route: any page can still show them.
  std::ofstream(TestWorkDir() + "/signature/open.png") << "open";
  // The temporary stream that wrote the image is destroyed at the end of its statement, so the
  // file is complete before this request, which carries no token.
  HttpResponse image = Http(harness.port(), "GET", "/tessary/public/open.png");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, "open");
}

}  // namespace
}  // namespace tolva::testing
