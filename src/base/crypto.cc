#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <utility>

namespace tolva {

namespace {

// The HMAC implementation, fetched from the provider once.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

// A thread's HMAC context for one digest, keyed with the last key it was
// given. Tokens are checked under one key over and over: keying costs more
// than the MAC of a token, and a context made afresh for each MAC takes
// the provider's locks, which the request threads then queue on.
class KeyedMac {
 public:
  explicit KeyedMac(const char* digest) : digest_(digest) {}
  ~KeyedMac() { EVP_MAC_CTX_free(ctx_); }
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;

  std::string Mac(std::string_view key, std::string_view data) {
    // An empty view may hold no pointer; OpenSSL wants one.
    static const unsigned char kNothing = 0;
    const auto* k = key.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(key.data());
    const auto* d = data.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(data.data());
    if (!ctx_) {
      if (!HmacAlgorithm() || !(ctx_ = EVP_MAC_CTX_new(HmacAlgorithm()))) return {};
      keyed_ = false;
    }
    bool ok;
    if (keyed_ && key == key_) {
      ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;  // the same key again
    } else {
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_), 0),
          OSSL_PARAM_construct_end()};
      ok = EVP_MAC_init(ctx_, k, key.size(), params) == 1;
      keyed_ = ok;
      if (ok) key_.assign(key);
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!ok || EVP_MAC_update(ctx_, d, data.size()) != 1 ||
        EVP_MAC_final(ctx_, mac, &len, sizeof mac) != 1) {
      // A context in an unknown state is not used again.
      EVP_MAC_CTX_free(std::exchange(ctx_, nullptr));
      keyed_ = false;
      return {};
    }
    return std::string(reinterpret_cast<const char*>(mac), len);
  }

 private:
  const char* digest_;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool keyed_ = false;
  // The key the context holds. It stays in this thread's memory as long
  // as OpenSSL's copy inside the context does.
  std::string key_;
};

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  thread_local KeyedMac mac("SHA256");
  return mac.Mac(key, data);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  thread_local KeyedMac mac("SHA1");
  return mac.Mac(key, data);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Unlike memcmp, CRYPTO_memcmp does not stop at the first difference, which would tell how many
  // leading bytes matched. Empty views skip the call, as they may hold null pointers.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolva
