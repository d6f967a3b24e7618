#include "comm/nats_config_mongo.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "comm/nats.h"

namespace tolva::comm {
namespace {

constexpr std::string_view kMask = "******";

// The password of the DSN's user information, as written.
std::string dsnPassword(std::string_view dsn) {
  auto scheme = dsn.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = dsn.find('?', start);
  if (end == std::string_view::npos) end = dsn.size();
  auto auth = dsn.substr(start, end - start);
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) return "";
  auto colon = auth.find(':');
  // In "user@host:27017" the first colon belongs to the port, so there is no password.
  if (colon == std::string_view::npos || colon > at) return "";
  return std::string(auth.substr(colon + 1, at - colon - 1));
}

bool holdsPassword(std::string_view key) {
  return LowerAscii(key).find("password") != std::string::npos;
}

Result<std::string> dsnFromConfig(NatsBus& bus, bool dev, std::string_view key,
                                  const std::vector<std::any>& options) {
  auto value = dev ? bus.RequestConfigDev(key, options) : bus.RequestConfig(key, options);
  if (!value) return value.error();
  std::string dsn = *value;
  if (const char* env = std::getenv("MONGO"); env && *env) dsn = env;
  PrintMongoDsn(dsn);
  return dsn;
}

}  // namespace

void PrintMongoDsn(std::string_view dsn) {
  std::string masked = MaskMongoDsn(dsn);
  std::printf("config mongodns =>  %s\n", masked.c_str());
  std::printf("env mongodns =>  %s\n", masked.c_str());
  std::fflush(stdout);
}

std::string HideMongoPassword(std::string message, std::string_view dsn) {
  std::string pw = dsnPassword(dsn);
  // An empty search text matches at every position, and the loop below would never end.
  if (pw.empty()) return message;
  // The search resumes after the inserted mask, so a password such as "*" is not found again
  // inside it.
  for (size_t p = message.find(pw); p != std::string::npos;
       p = message.find(pw, p + kMask.size())) {
    message.replace(p, pw.size(), kMask);
  }
  return message;
}

std::string MaskMongoDsn(std::string_view dsn) {
  std::string out(dsn);
  std::string pw = dsnPassword(dsn);
  if (!pw.empty()) {
    auto scheme = out.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t colon = out.find(':', start);
    out.replace(colon + 1, pw.size(), kMask);
  }
  // Query options: "name=value" pairs after "?", joined by "&" (or ";").
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t pos = q + 1;
  while (pos <= out.size()) {
    size_t end = out.find_first_of("&;", pos);
    if (end == std::string::npos) end = out.size();
    size_t eq = out.find('=', pos);
    // An "=" beyond end belongs to a later pair: in "h?tls&sslPassword=ab" the first pass skips
    // "tls" and the second masks "ab".
    if (eq != std::string::npos && eq + 1 < end &&
        holdsPassword(std::string_view(out).substr(pos, eq - pos))) {
      out.replace(eq + 1, end - eq - 1, kMask);
      // The replacement may change the length of the text, so end is worked out again before
      // moving on.
      end = eq + 1 + kMask.size();
    }
    pos = end + 1;
  }
  return out;
}

Result<std::string> MongoDsnFromConfig(NatsBus& bus, std::string_view mongoConfKey,
                                       const std::vector<std::any>& options) {
  return dsnFromConfig(bus, false, mongoConfKey, options);
}

Result<std::string> MongoDsnFromConfigDev(NatsBus& bus, std::string_view mongoConfKey,
                                          const std::vector<std::any>& options) {
  return dsnFromConfig(bus, true, mongoConfKey, options);
}

}  // namespace tolva::comm
