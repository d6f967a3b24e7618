#include "api/jwt.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "api/context.h"
#include "api/controller.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "codec/json_reader.h"
#include "conf/conf.h"

namespace tolva::api {

namespace {

constexpr std::string_view kHeadName = "Bearer";

// Base64url without padding, as tokens are written, and only the canonical
// text of a segment, so a token has exactly one text. Reports the offset of
// the first byte that is not part of a valid encoding.
std::optional<std::string> DecodeSegment(std::string_view in, size_t* bad_at) {
  return Base64Decode(in, Base64Form::kRawUrl, Base64Reading::kCanonical, bad_at);
}

std::string Base64Error(size_t at) {
  return "illegal base64 data at input byte " + std::to_string(at);
}

// The last member of that name: JSON objects decoded as maps keep the last.
const rapidjson::Value* Member(const rapidjson::Value& obj, std::string_view name) {
  const rapidjson::Value* found = nullptr;
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    if (std::string_view(it->name.GetString(), it->name.GetStringLength()) == name) {
      found = &it->value;
    }
  }
  return found;
}

// A time claim in whole seconds (fractions dropped), clamped to 64 bits.
int64_t WholeSeconds(double v) {
  // The limits lie just inside the int64_t range, because casting a double outside it is
  // undefined. The negated comparisons also catch NaN, which fails every comparison and so gives
  // the minimum.
  double t = std::trunc(v);
  if (!(t > -9.2e18)) return std::numeric_limits<int64_t>::min();
  if (!(t < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(t);
}

int32_t TruncateState(double v) {
  // Fractions drop toward zero, so 1.9 becomes 1 and 0.5 becomes 0. Verify refuses states of 0 or
  // less, so a number outside 32 bits ends as a refusal too.
  double t = std::trunc(v);
  // A value outside 32 bits names no state; it counts as the lowest one.
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
}

// Parses a JSON object segment; "null" counts as an empty object. Every
// number is a double, correctly rounded; one beyond the double range refuses
// the token. The reader does not recurse, so no nesting exhausts the stack.
std::optional<std::string> ParseObject(const std::string& json, rapidjson::Document& doc) {
  codec::JsonReadResult read =
      codec::ParseJson(json, doc, {.numbers = codec::JsonNumbers::kDoubles});
  // This has to be tested before the general failure below, which would otherwise report an
  // oversized number as an invalid character.
  if (read.code() == rapidjson::kParseErrorNumberTooBig) {
    return std::string("invalid number in token: ") + read.what();
  }
  if (!read) return std::string("invalid character in token: ") + read.what();
  if (doc.IsNull()) doc.SetObject();
  if (!doc.IsObject()) return std::string("token segment is not a JSON object");
  return std::nullopt;
}

}  // namespace

Result<JWTUser> UserFromClaims(const rapidjson::Value& claims) {
  JWTUser user;
  struct TextClaim {
    const char* name;
    std::string* out;
  } texts[] = {
      {"id", &user.ID}, {"phone", &user.Phone}, {"role", &user.Role}, {"parent", &user.Parent}};
  auto refuse = [](const char* name, const char* what) {
    return Error(std::string("invalid claims: \"") + name + "\" " + what);
  };
  // Claims are checked in table order and the first bad one is reported, so a token lacking both
  // phone and role names phone.
  for (auto& t : texts) {
    const rapidjson::Value* v = Member(claims, t.name);
    if (!v) return refuse(t.name, "missing");
    if (!v->IsString()) return refuse(t.name, "is not a string");
    t.out->assign(v->GetString(), v->GetStringLength());
  }
  // An absent state is no failure here: it stays 0, which Verify then answers with 403.
  if (const rapidjson::Value* s = Member(claims, "state")) {
    if (!s->IsNumber()) return refuse("state", "is not a number");
    user.State = TruncateState(s->GetDouble());
  }
  return user;
}

Result<UtilsJwt> UtilsJwt::New(std::string realm, std::string key, int64_t timeout_hour) {
  if (key.empty()) return Error("secret key is required");
  UtilsJwt v;
  v.realm_ = std::move(realm);
  v.key_ = std::move(key);
  // Tokens live (and may be refreshed) for this long; verification itself
  // goes by each token's "exp".
  v.timeout_seconds_ = (timeout_hour > 0 ? timeout_hour : 1) * 3600;
  return v;
}

UtilsJwt::Outcome UtilsJwt::Verify(std::string_view token, int64_t now) const {
  // Exactly two dots are required. In "aa.bb.cc" dot1 is 2 and dot2 is 5, which gives the segments
  // "aa", "bb" and "cc"; a third dot is refused.
  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Refusal{401, "token contains an invalid number of segments"};
  }
  std::string_view head_seg = token.substr(0, dot1);
  std::string_view claims_seg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig_seg = token.substr(dot2 + 1);

  size_t bad_at = 0;
  auto head_json = DecodeSegment(head_seg, &bad_at);
  if (!head_json) return Refusal{401, Base64Error(bad_at)};
  rapidjson::Document head;
  if (auto err = ParseObject(*head_json, head)) return Refusal{401, *err};
  // "crit" names extensions the verifier must understand; it knows none.
  if (Member(head, "crit")) return Refusal{401, "invalid token header"};

  auto claims_json = DecodeSegment(claims_seg, &bad_at);
  if (!claims_json) return Refusal{401, Base64Error(bad_at)};
  auto claims = std::make_shared<rapidjson::Document>();
  if (auto err = ParseObject(*claims_json, *claims)) return Refusal{401, *err};

  // The algorithm is fixed here and not chosen by the token: a header naming another one, or none,
  // is refused before a signature is computed.
  const rapidjson::Value* alg = Member(head, "alg");
  if (!alg || !alg->IsString() ||
      std::string_view(alg->GetString(), alg->GetStringLength()) != "HS256") {
    return Refusal{401, "invalid signing algorithm"};
  }

  // Every check runs; the last one that fails is the one reported.
  const char* failure = nullptr;
  // A token is expired from the second of its exp onward, while iat and nbf accept their own
  // second. With now at 1000, an exp of 1000.9 is cut to 1000 and fails, but an iat of 1000
  // passes. A value of 0 skips the comparison in all three checks, and a claim that is no number
  // fails.
  const rapidjson::Value* exp = Member(*claims, "exp");
  if (exp) {
    bool ok = exp->IsNumber() && (exp->GetDouble() == 0 || now < WholeSeconds(exp->GetDouble()));
    if (!ok) failure = "Token is expired";
  }
  if (const rapidjson::Value* iat = Member(*claims, "iat")) {
    bool ok = iat->IsNumber() && (iat->GetDouble() == 0 || WholeSeconds(iat->GetDouble()) <= now);
    if (!ok) failure = "Token used before issued";
  }
  if (const rapidjson::Value* nbf = Member(*claims, "nbf")) {
    bool ok = nbf->IsNumber() && (nbf->GetDouble() == 0 || WholeSeconds(nbf->GetDouble()) <= now);
    if (!ok) failure = "Token is not valid yet";
  }
  {
    // The signature covers the encoded text up to the second dot, not the decoded JSON. It is
    // checked last so that its message replaces any time failure: an expired token with a wrong
    // signature reports the signature. A segment that does not decode counts as a wrong signature.
    auto sig = DecodeSegment(sig_seg, &bad_at);
    bool ok = sig && ConstantTimeEqual(*sig, HmacSha256(key_, token.substr(0, dot2)));
    if (!ok) failure = "signature is invalid";
  }
  if (failure) return Refusal{401, failure};

  if (!exp) return Refusal{400, "missing exp field"};
  // An exp of 0 passed the comparison above and is caught here, as 0 lies before any present-day
  // clock. GetDouble is valid because a non-numeric exp has already been refused.
  if (WholeSeconds(exp->GetDouble()) < now) return Refusal{401, "token is expired"};

  // The user is read only after signature and times have passed, so its claim errors are reported
  // for correctly signed tokens alone.
  auto user = UserFromClaims(*claims);
  if (!user) return Refusal{401, user.error().message()};
  if (user->State <= 0) return Refusal{403, "you don't have permission to access this resource"};
  return Verified{std::move(claims), std::move(*user)};
}

// With a one-hour lifetime and now at 1000, iat is 1000 and exp 4600, so Verify accepts the token
// up to second 4599. The user needs a positive State, or Verify answers 403.
std::string UtilsJwt::TokenFor(const JWTUser& user, int64_t now) const {
  rapidjson::StringBuffer claims;
  rapidjson::Writer<rapidjson::StringBuffer> w(claims);
  auto text = [&w](const char* name, const std::string& value) {
    w.Key(name);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  w.StartObject();
  text("id", user.ID);
  text("phone", user.Phone);
  text("role", user.Role);
  text("parent", user.Parent);
  w.Key("state");
  w.Int(user.State);
  w.Key("iat");
  w.Int64(now);
  w.Key("exp");
  w.Int64(now + timeout_seconds_);
  w.EndObject();
  std::string signing =
      Base64Encode(R"({"alg":"HS256","typ":"JWT"})", Base64Form::kRawUrl) + "." +
      Base64Encode(std::string_view(claims.GetString(), claims.GetSize()), Base64Form::kRawUrl);
  // The HMAC is taken over the two encoded segments with their dot, the same bytes Verify
  // recomputes it from.
  return signing + "." + Base64Encode(HmacSha256(key_, signing), Base64Form::kRawUrl);
}

// A source without a usable token falls through to the next, even when the header is malformed or
// has nothing after "Bearer ". Each miss overwrites the error, so a request with no token at all
// reports the cookie's. The scheme name is matched with its exact case.
Result<std::string> UtilsJwt::Lookup(const Context& c) const {
  Error last;
  // header: Authorization
  std::string_view auth = c.Header("Authorization");
  if (auth.empty()) {
    last = Error("auth header is empty");
  } else {
    size_t blank = auth.find(' ');
    if (blank == std::string_view::npos || auth.substr(0, blank) != kHeadName) {
      last = Error("auth header is invalid");
    } else if (blank + 1 < auth.size()) {
      return std::string(auth.substr(blank + 1));
    }
  }
  // query: token
  std::string q = c.Query("token");
  if (!q.empty()) return q;
  last = Error("query token is empty");
  // cookie: jwt
  std::string cookie = c.Cookie("jwt");
  if (!cookie.empty()) return cookie;
  last = Error("cookie token is empty");
  return last;
}

void UtilsJwt::Refuse(Context& c, const Refusal& r) const {
  c.Print("HTTPStatusMessageFunc " + r.message + "\n");
  c.Print("xxxxx\n" + r.message + " " + std::to_string(r.code) + "\n");
  c.AddHeader("WWW-Authenticate", "JWT realm=" + realm_);
  c.Abort();
  // The specific code, such as 403, travels inside the result, while ResultFail401 sets the
  // envelope's own. JsonText is needed because some messages contain quotes, such as those of
  // UserFromClaims.
  std::string result =
      "{\"status\":" + std::to_string(r.code) + ",\"token\":" + JsonText(r.message) + "}";
  ResultFail401(c, r.message, std::move(result));
}

void UtilsJwt::Middle(Context& c) const {
  auto token = Lookup(c);
  if (!token.ok()) {
    Refuse(c, Refusal{401, token.error().message()});
    return;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // A client sends the same token with each request, and Verify answers
  // alike for one token, key and second: the thread's last acceptance is
  // taken again within its second. The token is compared in constant time,
  // as a MAC is.
  thread_local struct {
    std::string key, token;
    int64_t second = -1;
    JWTUser user;
  } last;
  if (last.second == now && last.key == key_ && ConstantTimeEqual(last.token, *token)) {
    c.SetUser(last.user);
    return;
  }
  Outcome out = Verify(*token, now);
  if (auto* r = std::get_if<Refusal>(&out)) {
    Refuse(c, *r);
    return;
  }
  JWTUser& user = std::get<Verified>(out).user;
  last.key = key_;
  last.token = std::move(*token);
  last.second = now;
  last.user = user;
  c.SetUser(std::move(user));
}

Result<UtilsJwt> NewUitlsJwt(const conf::AppConf& app) {
  return UtilsJwt::New(app.Jwt.Realm, app.Jwt.Key, app.Jwt.TimeoutHour);
}

}  // namespace tolva::api
