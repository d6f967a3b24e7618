#include "comm/nats_config_redis.h"

#include <cstdio>
#include <cstdlib>

#include "comm/nats.h"

namespace tolva::comm {
namespace {

constexpr std::string_view kMask = "******";

Result<std::string> textFromConfig(NatsBus& bus, bool dev, std::string_view key,
                                   const std::vector<std::any>& options) {
  auto value = dev ? bus.RequestConfigDev(key, options) : bus.RequestConfig(key, options);
  if (!value) return value.error();
  const char* env = std::getenv("REDIS");
  std::string env_text = env ? env : "";
  std::string text = env_text.empty() ? *value : env_text;
  PrintRedisText(text, env_text);
  return text;
}

}  // namespace

void PrintRedisText(std::string_view text, std::string_view env_text) {
  std::printf("config rediscnf =>  %s\n", MaskRedisText(text).c_str());
  std::printf("env rediscnf =>  %s\n", MaskRedisText(env_text).c_str());
  std::fflush(stdout);
}

// The views point into text, which must outlive them. Empty fields are kept: "a#" gives "a" and
// "", and an empty text gives one empty field.
std::vector<std::string_view> RedisTextFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t p = text.find('#', start);
    fields.push_back(text.substr(start, p == std::string_view::npos ? text.npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return fields;
}

std::string MaskRedisText(std::string_view text) {
  auto fields = RedisTextFields(text);
  // With fewer than four fields there is no password to hide.
  if (fields.size() < 4) return std::string(text);
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '#';
    // "h:1#0#u#pw" becomes "h:1#0#u#******"; an empty password stays empty, which shows that none
    // was given.
    out += (i == 3 && !fields[i].empty()) ? kMask : fields[i];
  }
  return out;
}

Result<std::string> RedisTextFromConfig(NatsBus& bus, std::string_view redisConfKey,
                                        const std::vector<std::any>& options) {
  return textFromConfig(bus, false, redisConfKey, options);
}

Result<std::string> RedisTextFromConfigDev(NatsBus& bus, std::string_view redisConfKey,
                                           const std::vector<std::any>& options) {
  return textFromConfig(bus, true, redisConfKey, options);
}

}  // namespace tolva::comm
