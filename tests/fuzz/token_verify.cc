// Fuzzes the token verifier (api::UtilsJwt::Verify). The first byte says
// what the rest is:
//   'J' header JSON, a newline, claims JSON: the harness encodes and signs it;
//   'S' two segment texts joined by ".": the harness signs them as written;
//   anything else: the whole input is the token, signed or not.
// Tokens are signed with one key and checked by a verifier of that key and
// by one of another key. Whatever the token: no crash, and a token is only
// ever accepted when its signature segment is the canonical base64url text
// of the HMAC-SHA256, under the verifier's own key, of exactly the text
// before it; when both other segments are canonical too; and when its header
// names no critical extension. An accepted token with its signature text
// altered is refused.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/jwt.h"
#include "fuzz_oracle.h"

namespace {

using tolva::api::UtilsJwt;
using tolva::fuzz::Finding;

constexpr std::string_view kSigningKey = "fuzz-signing-key";
constexpr std::string_view kOtherKey = "fuzz-other-key";
constexpr int64_t kNow = 1700000000;  // seeds carry "exp" values after it
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64Url(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (i + 1 < in.size()) out.push_back(kAlphabet[(v >> 6) & 63]);
    if (i + 2 < in.size()) out.push_back(kAlphabet[v & 63]);
  }
  return out;
}

// A lenient decoder: unused trailing bits are ignored, as many decoders do.
std::optional<std::string> DecodeLeniently(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!p) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool Canonical(std::string_view seg) {
  auto bytes = DecodeLeniently(seg);
  return bytes && Base64Url(*bytes) == seg;
}

std::string Sign(std::string_view key, std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return Base64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

const UtilsJwt& Verifier(std::string_view key) {
  static const UtilsJwt signing = UtilsJwt::New("fuzz", std::string(kSigningKey), 1).value();
  static const UtilsJwt other = UtilsJwt::New("fuzz", std::string(kOtherKey), 1).value();
  return key == kSigningKey ? signing : other;
}

// The properties every accepted token has, checked by a verifier of `key`.
void ExpectSoundIfAccepted(std::string_view token, std::string_view key) {
  if (!std::holds_alternative<UtilsJwt::Verified>(Verifier(key).Verify(token, kNow))) return;
  std::string who = "accepted under key \"" + std::string(key) + "\": ";
  size_t dot1 = token.find('.');
  size_t dot2 = token.rfind('.');
  if (dot1 == std::string_view::npos || dot1 == dot2 || token.find('.', dot1 + 1) != dot2) {
    Finding(who + "a token that is not three segments");
  }
  if (token.substr(dot2 + 1) != Sign(key, token.substr(0, dot2))) {
    Finding(who + "a token whose signature is not the HMAC of its text");
  }
  if (!Canonical(token.substr(0, dot1)) || !Canonical(token.substr(dot1 + 1, dot2 - dot1 - 1))) {
    Finding(who + "a segment that is not in its canonical text");
  }
  std::string header = *DecodeLeniently(token.substr(0, dot1));
  rapidjson::Document head;
  head.Parse<rapidjson::kParseIterativeFlag>(header.data(), header.size());
  if (!head.HasParseError() && head.IsObject() && head.HasMember("crit")) {
    Finding(who + "a header naming critical extensions");
  }
  // The same token with its signature's last character changed, in a bit
  // that holds data or in one that does not.
  for (int bit : {1, 4}) {
    std::string altered(token);
    altered.back() =
        kAlphabet[(std::char_traits<char>::find(kAlphabet, 64, altered.back()) - kAlphabet) ^ bit];
    if (std::holds_alternative<UtilsJwt::Verified>(Verifier(key).Verify(altered, kNow))) {
      Finding(who + "also with its signature text altered");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string token;
  if (!input.empty() && input[0] == 'J') {
    std::string_view rest = input.substr(1);
    size_t newline = rest.find('\n');
    std::string_view header = rest.substr(0, newline);
    std::string_view claims =
        newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    std::string signing_input = Base64Url(header) + "." + Base64Url(claims);
    token = signing_input + "." + Sign(kSigningKey, signing_input);
  } else if (!input.empty() && input[0] == 'S') {
    std::string signing_input(input.substr(1));
    token = signing_input + "." + Sign(kSigningKey, signing_input);
  } else {
    token.assign(input);
  }
  ExpectSoundIfAccepted(token, kSigningKey);
  ExpectSoundIfAccepted(token, kOtherKey);
  return 0;
}
