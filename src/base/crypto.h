// The message authentication the service relies on (token signatures,
// signed session cookies, signed OBS upload policies), over OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace tolva {

// HMAC-SHA256 of `data` under `key`: the 32 bytes of the MAC.
std::string HmacSha256(std::string_view key, std::string_view data);

// HMAC-SHA1 of `data` under `key`: the 20 bytes of the MAC. Only for peers
// that still sign with it (OBS browser upload policies).
std::string HmacSha1(std::string_view key, std::string_view data);

// Whether `a` and `b` hold the same bytes, compared in a time that depends
// only on their lengths: the way to check a MAC against the expected one.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tolva
