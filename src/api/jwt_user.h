// JWTUser: the caller of a protected route, as its verified token names it.
// The token verifier leaves it with the request (Context::User) and the
// result wrapper hands it to the handler (ApiSession::User).
#pragma once

#include <cstdint>
#include <string>

namespace tolva::api {

// Perms is never filled by this service.
struct JWTUser {
  std::string ID;
  std::string Parent;
  std::string Phone;
  std::string Role;
  std::string Perms;
  int32_t State = 0;
};

}  // namespace tolva::api
