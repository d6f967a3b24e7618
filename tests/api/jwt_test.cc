// Token verification: the lookup order, the checks and their order, the
// refusal answer, and the caller a protected handler is given, with tokens
// signed here, through the real port.
#include "api/jwt.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "support/http_test.h"
#include "test_routes.h"

namespace tolva::testing {
namespace {

// Assembles JWTs as text, both sound and deliberately broken, and compares what the verifier does
// with them against exact strings. The builders feed one another: claims text goes to SignToken,
// or ready-made segments go to SignSegments, while Refused and kWho hold the two answer bodies to
// expect. JwtTest cases send tokens over HTTP to one service started for the whole suite, which
// runs on the real clock, so their times keep a margin. JwtVerify cases call Verify directly with
// a fixed time, so they can test the exact second. IssuedTokenPasses does both.
constexpr const char* kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// The text must carry no padding: SecondText takes the last character for data and expects a
// length that is no multiple of four.
std::string Base64Url(const std::string& bytes) { return Base64Encode(bytes, Base64Form::kRawUrl); }
// Used both in the claims that are sent and in the caller expected back, so the two cannot drift
// apart.
constexpr const char* kParent = "65a1b2c3d4e5f60718293a4b";

// `extra` is raw JSON members without a leading comma. "state" is left to the caller because most
// cases vary it. Pass with_exp = false when `extra` brings its own "exp", or the key would stand
// twice: Claims("\"state\":1,\"exp\":0", false) has exactly one.
std::string Claims(const std::string& extra, bool with_exp = true) {
  std::string c =
      std::string(R"({"id":"u1","phone":"13800000000","role":"admin","parent":")") + kParent + "\"";
  if (with_exp) c += ",\"exp\":" + std::to_string(UnixNow() + 3600);
  if (!extra.empty()) c += "," + extra;
  return c + "}";
}

// The argument replaces the default state instead of adding to it, so Good("") signs a token with
// no "state", and a caller that adds a claim must repeat "\"state\":1" to have it accepted.
std::string Good(const std::string& extra = "\"state\":1") {
  return SignToken(kHs256, Claims(extra), kTestJwtKey);
}

// A token over segment texts given as they are, to write non-canonical ones.
std::string SignSegments(const std::string& head_seg, const std::string& claims_seg,
                         const std::string& key) {
  // The HMAC covers the encoded characters, not the bytes they decode to. The signature therefore
  // matches even an oddly written segment, and a refusal must come from the encoding itself.
  std::string input = head_seg + "." + claims_seg;
  return input + "." + Base64Url(HmacSha256(key, input));
}

// JSON whose base64url text ends in a partial group, so its last character
// has unused bits.
std::string EndsInPartialGroup(std::string json) {
  // Three bytes fill four characters with no bits to spare. A trailing blank is harmless in JSON
  // and breaks the multiple: kHs256 has 27 bytes, becomes 28, and encodes to 38 characters, the
  // last one with four unused bits.
  if (json.size() % 3 == 0) json += ' ';
  return json;
}

// The same bytes as a canonical segment, written with an unused trailing bit
// set: a second text that lenient decoders read as the first.
std::string SecondText(std::string seg) {
  // In base64url order, so a character's index is its six-bit value.
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // In a full group the last character is all data, and changing it would change the decoded
  // bytes.
  EXPECT_NE(seg.size() % 4, 0u) << seg;
  // The lowest bit is unused in a partial group of two characters (four spare bits) as in one of
  // three (two spare bits). Canonical text has it at zero, so setting it always changes the text:
  // a segment ending in a blank ends in "IA" and becomes "IB".
  seg.back() = kAlphabet[kAlphabet.find(seg.back()) | 1];
  return seg;
}

// "errorNo" stays 401 whatever `status` is; the status shows only inside "result". Refused(403,
// ...) thus expects errorNo 401 with status 403. The message stands twice, as "token" and as
// "errorDesc".
std::string Refused(int status, const std::string& text) {
  std::string msg;  // as a JSON string holds it
  for (char c : text) {
    // Needed for messages that quote a claim name, such as "phone" missing. Control characters are
    // not escaped here, so `text` must hold none.
    if (c == '"' || c == '\\') msg += '\\';
    msg += c;
  }
  return R"({"errorNo":401,"result":{"status":)" + std::to_string(status) + R"(,"token":")" + msg +
         R"("},"errorDesc":")" + msg + "\"}";
}

// The caller of Claims with state 1, as the handler returns it. "perms" is empty even when the
// token carries that claim, which a Lookup case checks.
const std::string kWho =
    std::string(
        R"({"errorNo":200,"result":{"id":"u1","phone":"13800000000","role":"admin","parent":")") +
    kParent + R"(","perms":"","state":1},"errorDesc":""})";

// The service lives as long as the suite, so a request in one test that left it broken would fail
// the tests after it.
class JwtTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("", TestAppConf(), TestRoutes); }
  static void TearDownTestSuite() { StopService(); }
  // `query` is appended as it stands and must bring its own "?". No token is added here, so the
  // caller decides whether it travels by header, query or cookie.
  static HttpResponse Who(const HeaderList& headers, const std::string& query = "") {
    return Http(port(), "GET", "/tolva/t/who" + query, headers);
  }
  static HeaderList Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
};

TEST_F(JwtTest, DeeplyNestedSegmentIsRefusedAndServiceGoesOn) {
  // Gives 50000 bytes of well-formed JSON, signed with the right key, so the signature cannot be
  // the reason for the refusal. A parser that recurses once per bracket could run out of stack on
  // it.
  const int depth = 25000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  HttpResponse r = Who(Bearer(SignToken(kHs256, nested, kTestJwtKey)));
  // Refusals travel with HTTP status 200; the failure is told only in the body.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"errorNo\":401"), std::string::npos) << r.body.substr(0, 200);
  // An ordinary token must still pass afterwards, which shows the nested one cost no more than its
  // own request.
  EXPECT_EQ(Who(Bearer(Good())).body, kWho);
}

TEST_F(JwtTest, RefusedTokens) {
  int64_t now = UnixNow();
  // For claims built with with_exp = false. An offset of -10 is past already, and the +100 used
  // for iat and nbf leaves time for the cases to run before those claims come due.
  auto exp = [&](int64_t d) { return "\"exp\":" + std::to_string(now + d); };
  // Both segments are made to end in a partial group, so that SecondText has a spare bit to set in
  // either.
  const std::string head_seg = Base64Url(EndsInPartialGroup(kHs256));
  const std::string claims_seg = Base64Url(EndsInPartialGroup(Claims("\"state\":1")));
  const std::string good = SignSegments(head_seg, claims_seg, kTestJwtKey);
  // The offset counts from zero, so it names the final character, the one SecondText changed: 37
  // for the 38-character header.
  auto at_last_byte = [](const std::string& seg) {
    return "illegal base64 data at input byte " + std::to_string(seg.size() - 1);
  };
  struct Case {
    const char* name;
    std::string token;
    // The status inside "result", not the HTTP status.
    int status;
    // Compared to the letter, case included: an "exp" in the past gives "Token is expired", while
    // "exp" 0 gives "token is expired".
    std::string message;
  } cases[] = {
      {"not three segments", "abc.def", 401, "token contains an invalid number of segments"},
      {"four segments", "a.b.c.d", 401, "token contains an invalid number of segments"},
      {"HS512",
       SignToken(R"({"alg":"HS512","typ":"JWT"})", Claims("\"state\":1"), kTestJwtKey, true), 401,
       "invalid signing algorithm"},
      {"none", Base64Url(R"({"alg":"none"})") + "." + Base64Url(Claims("\"state\":1")) + ".", 401,
       "invalid signing algorithm"},
      {"no alg", SignToken(R"({"typ":"JWT"})", Claims("\"state\":1"), kTestJwtKey), 401,
       "invalid signing algorithm"},
      {"expired", SignToken(kHs256, Claims("\"state\":1," + exp(-10), false), kTestJwtKey), 401,
       "Token is expired"},
      {"exp not a number",
       SignToken(kHs256, Claims("\"state\":1,\"exp\":\"soon\"", false), kTestJwtKey), 401,
       "Token is expired"},
      {"iat ahead", Good("\"state\":1,\"iat\":" + std::to_string(now + 100)), 401,
       "Token used before issued"},
      {"nbf ahead", Good("\"state\":1,\"nbf\":" + std::to_string(now + 100)), 401,
       "Token is not valid yet"},
      {"other key", SignToken(kHs256, Claims("\"state\":1"), "another-key"), 401,
       "signature is invalid"},
      {"tampered claims",
       Good().substr(0, Good().find('.') + 1) + Base64Url(Claims("\"state\":9")) +
           Good().substr(Good().rfind('.')),
       401, "signature is invalid"},
      // Several failures: the last of exp, iat, nbf, signature is reported.
      {"expired and badly signed", SignToken(kHs256, Claims("\"state\":1," + exp(-10), false), "x"),
       401, "signature is invalid"},
      {"expired and iat ahead",
       SignToken(kHs256,
                 Claims("\"state\":1,\"iat\":" + std::to_string(now + 100) + "," + exp(-10), false),
                 kTestJwtKey),
       401, "Token used before issued"},
      {"no exp", SignToken(kHs256, Claims("\"state\":1", false), kTestJwtKey), 400,
       "missing exp field"},
      {"exp 0", SignToken(kHs256, Claims("\"state\":1,\"exp\":0", false), kTestJwtKey), 401,
       "token is expired"},
      {"state 0", Good("\"state\":0"), 403, "you don't have permission to access this resource"},
      {"state negative", Good("\"state\":-3"), 403,
       "you don't have permission to access this resource"},
      {"state 0.9", Good("\"state\":0.9"), 403,
       "you don't have permission to access this resource"},
      {"no state", Good(""), 403, "you don't have permission to access this resource"},
      {"state out of range", Good("\"state\":4294967296"), 403,
       "you don't have permission to access this resource"},
      {"claims not an object", SignToken(kHs256, "[1,2]", kTestJwtKey), 401,
       "token segment is not a JSON object"},
      {"bad base64", "a$b.c.d", 401, "illegal base64 data at input byte 1"},
      // Extensions named critical are not understood, so never accepted.
      {"crit",
       SignToken(R"({"alg":"HS256","typ":"JWT","crit":["exp"]})", Claims("\"state\":1"),
                 kTestJwtKey),
       401, "invalid token header"},
      {"empty crit", SignToken(R"({"alg":"HS256","crit":[]})", Claims("\"state\":1"), kTestJwtKey),
       401, "invalid token header"},
      {"crit and alg none",
       Base64Url(R"({"alg":"none","crit":["b64"]})") + "." + Base64Url(Claims("\"state\":1")) + ".",
       401, "invalid token header"},
      // One token, one text: a segment with unused bits set is refused even
      // when correctly signed.
      {"header not canonical", SignSegments(SecondText(head_seg), claims_seg, kTestJwtKey), 401,
       at_last_byte(head_seg)},
      {"claims not canonical", SignSegments(head_seg, SecondText(claims_seg), kTestJwtKey), 401,
       at_last_byte(claims_seg)},
      {"signature not canonical",
       good.substr(0, good.rfind('.') + 1) + SecondText(good.substr(good.rfind('.') + 1)), 401,
       "signature is invalid"},
  };
  // The canonical texts the second texts are made from pass.
  EXPECT_EQ(Who(Bearer(good)).body, kWho);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpResponse r = Who(Bearer(tc.token));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("WWW-Authenticate"), std::string("JWT realm=") + kTestRealm);
    // The whole body is compared, so a changed field order or an added field fails here as well.
    EXPECT_EQ(r.body, Refused(tc.status, tc.message));
  }
}

// A correctly signed token whose caller claims are missing or mistyped is
// refused with the claim named.
TEST_F(JwtTest, RefusalNamesTheBadClaim) {
  const std::string exp = "\"exp\":" + std::to_string(UnixNow() + 3600);
  // Values are raw JSON, quotes included, so they can be spliced in unchanged and swapped for a
  // value of another type.
  const std::map<std::string, std::string> good = {
      {"id", "\"u1\""},      {"phone", "\"13800000000\""},
      {"role", "\"admin\""}, {"parent", std::string("\"") + kParent + "\""},
      {"state", "1"},
  };
  // The good claims with `name` left out (no value) or set to `value`.
  auto token = [&](const std::string& name, std::optional<std::string> value) {
    // Starting with "exp" lets the other members all begin with a comma, whichever one is left
    // out.
    std::string c = "{" + exp;
    for (const auto& [k, v] : good) {
      // The good value is dropped before the bad one is added; otherwise the key would appear
      // twice and the result would hang on which one the parser keeps.
      if (k != name) c += ",\"" + k + "\":" + v;
    }
    // No value leaves the claim out, while the text "null" sends a JSON null. The two are refused
    // with different messages.
    if (value) c += ",\"" + name + "\":" + *value;
    return SignToken(kHs256, c + "}", kTestJwtKey);
  };
  struct Case {
    std::string claim;
    std::optional<std::string> value;  // nothing: the claim is left out
    std::string message;
  };
  std::vector<Case> cases;
  for (const char* text : {"id", "phone", "role", "parent"}) {
    const std::string q = std::string("\"") + text + "\"";
    cases.push_back({text, std::nullopt, "invalid claims: " + q + " missing"});
    for (const char* wrong : {"7", "null", "true", "[\"u1\"]", "{\"v\":\"u1\"}"}) {
      cases.push_back({text, wrong, "invalid claims: " + q + " is not a string"});
    }
  }
  for (const char* wrong : {"\"1\"", "null", "true", "[1]"}) {
    cases.push_back({"state", wrong, "invalid claims: \"state\" is not a number"});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.claim + " = " + tc.value.value_or("(left out)"));
    EXPECT_EQ(Who(Bearer(token(tc.claim, tc.value))).body, Refused(401, tc.message));
  }
  // A missing "state" is no bad claim: it counts as 0, refused for lack of
  // permission; a bad caller claim is reported before it.
  EXPECT_EQ(Who(Bearer(token("state", std::nullopt))).body,
            Refused(403, "you don't have permission to access this resource"));
  // "role", "parent" and "state" are missing here too, yet "phone" is the one named, so its check
  // comes before theirs.
  EXPECT_EQ(Who(Bearer(SignToken(kHs256, "{" + exp + ",\"id\":\"u1\"}", kTestJwtKey))).body,
            Refused(401, "invalid claims: \"phone\" missing"));
}

// What TokenFor signs is what the verifier takes, caller and lifetime alike.
TEST_F(JwtTest, IssuedTokenPasses) {
  // Same realm and key as the service of this suite, so the token issued here can also be sent
  // through the port. The last argument is the lifetime in hours.
  auto v = api::UtilsJwt::New(kTestRealm, kTestJwtKey, 3);
  ASSERT_TRUE(v.ok());
  api::JWTUser user;
  // The quote here and the non-ASCII role below check that TokenFor writes proper JSON and that
  // Verify reads the same text back.
  user.ID = "u\"1";
  user.Parent = kParent;
  user.Phone = "138";
  user.Role = "经理";
  user.State = 2;
  const int64_t now = UnixNow();
  std::string token = v->TokenFor(user, now);
  // Three hours are 10800 seconds: the token passes at now + 10799 and is refused at now + 10800.
  // Giving the same `now` to TokenFor and Verify keeps this exact.
  auto out = v->Verify(token, now + 3 * 3600 - 1);
  auto* ok = std::get_if<api::UtilsJwt::Verified>(&out);
  // The streamed text is evaluated only on failure, when `out` does hold a Refusal; on success
  // std::get would throw.
  ASSERT_NE(ok, nullptr) << std::get<api::UtilsJwt::Refusal>(out).message;
  EXPECT_EQ(ok->user.ID, user.ID);
  EXPECT_EQ(ok->user.Parent, user.Parent);
  EXPECT_EQ(ok->user.Phone, user.Phone);
  EXPECT_EQ(ok->user.Role, user.Role);
  EXPECT_EQ(ok->user.State, 2);
  auto late = v->Verify(token, now + 3 * 3600);
  ASSERT_TRUE(std::holds_alternative<api::UtilsJwt::Refusal>(late));
  EXPECT_EQ(std::get<api::UtilsJwt::Refusal>(late).message, "Token is expired");
  // Through the port, under the service's own key.
  EXPECT_NE(Who(Bearer(token)).body.find("\"errorNo\":200"), std::string::npos);
}

TEST_F(JwtTest, Lookup) {
  std::string good = Good();
  // The body tells how far the lookup went. "cookie token is empty" means header and query gave
  // nothing and the cookie, asked last, gave nothing either; the complaint about segments means
  // the query text was taken as the token. The header name matches in any case, the word "Bearer"
  // only as written.
  struct Case {
    const char* name;
    HeaderList headers;
    std::string query;
    std::string body;
  } cases[] = {
      {"nothing", {}, "", Refused(401, "cookie token is empty")},
      {"basic credential",
       {{"Authorization", "Basic dXNlcjpwdw=="}},
       "",
       Refused(401, "cookie token is empty")},
      {"lower-case bearer",
       {{"Authorization", "bearer " + good}},
       "",
       Refused(401, "cookie token is empty")},
      {"bearer without token",
       {{"Authorization", "Bearer"}},
       "",
       Refused(401, "cookie token is empty")},
      {"header", Bearer(good), "", kWho},
      {"header name in any case", {{"aUTHORIZATION", "Bearer " + good}}, "", kWho},
      {"header with blanks around", {{"Authorization", "  Bearer " + good + " \t"}}, "", kWho},
      {"bad header, good query", {{"Authorization", "Token " + good}}, "?token=" + good, kWho},
      {"good header, bad query", Bearer(good), "?token=garbage", kWho},
      {"bad header, bad query",
       {{"Authorization", "Token x"}},
       "?token=garbage",
       Refused(401, "token contains an invalid number of segments")},
      {"empty query, good cookie", {{"Cookie", "other=1; jwt=" + good}}, "?token=", kWho},
      {"cookie", {{"Cookie", "jwt=" + good}}, "", kWho},
      {"empty cookie", {{"Cookie", "jwt="}}, "", Refused(401, "cookie token is empty")},
      {"perms claim ignored", Bearer(Good("\"state\":1,\"perms\":\"all\"")), "", kWho},
      {"state truncated", Bearer(Good("\"state\":1.99")), "", kWho},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpResponse r = Who(tc.headers, tc.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tc.body);
  }
}

TEST_F(JwtTest, RefusalPrintsItsLines) {
  ::testing::internal::CaptureStdout();
  Who({});
  std::string out = CapturedStdout();
  // The three lines must follow one another directly, the last with message and status together.
  // Other output before or after them is allowed.
  EXPECT_NE(
      out.find("HTTPStatusMessageFunc cookie token is empty\nxxxxx\ncookie token is empty 401\n"),
      std::string::npos)
      << out;
}

// The clock checks go by whole seconds.
TEST(JwtVerify, WholeSecondBoundaries) {
  auto v = api::UtilsJwt::New("r", "k", 1);
  ASSERT_TRUE(v.ok());
  const int64_t now = 1700000000;
  auto sign = [](const std::string& times) {
    // The claims text ends in a comma before `times`, so `times` must not be empty. The key must
    // be the one given to New above.
    return SignToken(
        kHs256, R"({"id":"u","phone":"p","role":"r","parent":"x","state":1,)" + times + "}", "k");
  };
  // Fractions are dropped before comparing. "exp" must lie after now: 1700000000.9 counts as
  // 1700000000 and is refused, 1700000001.5 counts as 1700000001 and passes. "iat" and "nbf" may
  // equal now, so an iat of 1700000000.7 passes.
  struct Case {
    std::string times;
    std::string refusal;  // "" when accepted
  } cases[] = {
      {"\"exp\":1700000001", ""},
      {"\"exp\":1700000000", "Token is expired"},
      {"\"exp\":1700000000.9", "Token is expired"},
      {"\"exp\":1700000001.5", ""},
      {"\"exp\":1700000100,\"iat\":1700000000", ""},
      {"\"exp\":1700000100,\"iat\":1700000000.7", ""},
      {"\"exp\":1700000100,\"iat\":1700000001", "Token used before issued"},
      {"\"exp\":1700000100,\"nbf\":1700000000", ""},
      {"\"exp\":1700000100,\"nbf\":1700000001", "Token is not valid yet"},
      {"\"exp\":1700000100,\"nbf\":\"x\"", "Token is not valid yet"},
      {"\"exp\":1700000100,\"iat\":0,\"nbf\":0", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.times);
    auto out = v->Verify(sign(tc.times), now);
    if (tc.refusal.empty()) {
      EXPECT_TRUE(std::holds_alternative<api::UtilsJwt::Verified>(out));
    } else {
      auto* r = std::get_if<api::UtilsJwt::Refusal>(&out);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->message, tc.refusal);
    }
  }
}

// Claim numbers are read correctly rounded; one beyond the double range
// refuses the token.
TEST(JwtVerify, ClaimNumbers) {
  auto v = api::UtilsJwt::New("r", "k", 1);
  ASSERT_TRUE(v.ok());
  const int64_t now = 1700000000;
  const std::string too_big = "invalid number in token: Number too big to be stored in double.";
  const std::string no_permission = "you don't have permission to access this resource";
  // Doubles near 1.7e9 lie about 2.4e-7 apart, so 1700000000.9999999999999999 becomes 1700000001,
  // one second after now. A 1 with 800 zeros and e-800 is plain 1, though its digits alone would
  // overflow. Numbers too small for a double become 0 without an error, and state 0 is then
  // refused for lack of permission.
  struct Case {
    std::string numbers;
    std::string refusal;  // "" when accepted
    int32_t state;        // when accepted
  } cases[] = {
      // Both round up to the next whole number; a sloppy conversion lands below it.
      {"\"exp\":1700000000.9999999999999999,\"state\":1", "", 1},
      {"\"exp\":1700000100,\"state\":2.9999999999999999", "", 3},
      {"\"exp\":170000010e1,\"state\":1", "", 1},
      {"\"exp\":1700000100,\"state\":1" + std::string(800, '0') + "e-800", "", 1},
      {"\"exp\":1e400,\"state\":1", too_big, 0},
      {"\"exp\":1700000100,\"state\":-1e400", too_big, 0},
      {"\"exp\":1700000100,\"state\":1e-400", no_permission, 0},
      {"\"exp\":1700000100,\"state\":1.1111111105255511e-333", no_permission, 0},
      {"\"exp\":1700000100,\"state\":1.2345678901234567e-340", no_permission, 0},
  };
  for (const auto& tc : cases) {
    // Cut short because one case holds 800 zeros.
    SCOPED_TRACE(tc.numbers.substr(0, 80));
    auto out = v->Verify(
        SignToken(kHs256, R"({"id":"u","phone":"p","role":"r","parent":"x",)" + tc.numbers + "}",
                  "k"),
        now);
    if (tc.refusal.empty()) {
      auto* ok = std::get_if<api::UtilsJwt::Verified>(&out);
      ASSERT_NE(ok, nullptr) << std::get<api::UtilsJwt::Refusal>(out).message;
      // Acceptance alone would not show the rounding: 2.9999999999999999 read too low would be
      // truncated to state 2, which is accepted as well.
      EXPECT_EQ(ok->user.State, tc.state);
    } else {
      auto* r = std::get_if<api::UtilsJwt::Refusal>(&out);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->message, tc.refusal);
    }
  }
}

}  // namespace
}  // namespace tolva::testing
