// The token verifier of protected routes.
//
// Users sign in at a sibling service, which issues JSON Web Tokens signed
// with HMAC-SHA256 under the key of `Jwt.Key`; this service only verifies
// them. The token is looked for in the "Authorization" header ("Bearer
// <token>"), then the query parameter "token", then the cookie "jwt". A
// refused request is answered with an envelope of errorNo 401 whose result
// is {"status": 400|401|403, "token": <reason>} and never reaches a handler.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/jwt_user.h"
#include "base/result.h"

namespace tolva::conf {
struct AppConf;
}

namespace tolva::api {

class Context;

// The verified claims of a token.
using Claims = std::shared_ptr<const rapidjson::Document>;

// Builds the caller from verified claims: id, phone, role and parent must be
// texts and state (when present) a number, truncated to 32 bits. A claim
// that is missing or of another type is the failure, named in its message
// ("invalid claims: \"phone\" missing", "... \"state\" is not a number").
Result<JWTUser> UserFromClaims(const rapidjson::Value& claims);

class UtilsJwt {
 public:
  struct Refusal {
    int code;  // 400, 401 or 403
    std::string message;
  };
  struct Verified {
    Claims claims;
    JWTUser user;
  };
  using Outcome = std::variant<Verified, Refusal>;

  // Refuses settings it cannot verify with (an empty key).
  static Result<UtilsJwt> New(std::string realm, std::string key, int64_t timeout_hour);

  // Checks one token against the clock `now` (Unix seconds). A token is
  // taken only in its canonical base64url text, and never when its header
  // names critical extensions ("crit"): the verifier understands none.
  Outcome Verify(std::string_view token, int64_t now) const;
  // A token this verifier accepts for `user`, issued at `now` (Unix
  // seconds) and valid for the configured lifetime: the claims id, phone,
  // role, parent and state, with iat and exp, signed HS256 under the key.
  // The service itself issues none (a sibling service signs users in); the
  // development tools and the tests do.
  std::string TokenFor(const JWTUser& user, int64_t now) const;
  // Finds the token of a request: header, then query, then cookie.
  Result<std::string> Lookup(const Context& c) const;

  // The verifier as middleware: on success the caller is left with the
  // request (Context::SetUser) and the chain goes on; on refusal the answer
  // is written and the chain stops.
  void Middle(Context& c) const;
  // The same as a step of a route's chain; the verifier must outlive it.
  std::function<void(Context&)> MiddleFunc() const {
    return [this](Context& c) { Middle(c); };
  }

  const std::string& realm() const { return realm_; }
  int64_t timeout_seconds() const { return timeout_seconds_; }

 private:
  UtilsJwt() = default;
  void Refuse(Context& c, const Refusal& r) const;

  std::string realm_;
  std::string key_;
  int64_t timeout_seconds_ = 0;
};

// The verifier configured from `Jwt.Realm`, `Jwt.Key`, `Jwt.TimeoutHour`.
Result<UtilsJwt> NewUitlsJwt(const conf::AppConf& app);

}  // namespace tolva::api
