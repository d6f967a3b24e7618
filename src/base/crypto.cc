/*
 * Computes HMACs in one OpenSSL call each and compares byte strings without leaking where they
 * differ. Both digests share one helper.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tolva {

namespace {

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // An empty view may hold no pointer; OpenSSL wants one.
  static const unsigned char kNothing = 0;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const void* k = key.empty() ? &kNothing : static_cast<const void*>(key.data());
  const auto* d = data.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(data.data());
  // An empty result means OpenSSL failed, since a real MAC is never empty.
  if (!HMAC(md, k, static_cast<int>(key.size()), d, data.size(), mac, &len)) return {};
  return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Unlike memcmp, CRYPTO_memcmp does not stop at the first difference, which would tell how many
  // leading bytes matched. Empty views skip the call, as they may hold null pointers.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolva
