// The Redis settings step: the settings text "addr:port#db[#user#password]"
// is asked of the configuration service (REDIS, when set, replaces it) and
// printed with its password masked. Parsing it into a client belongs to the
// store package (db/redis.h).
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolva::comm {

class NatsBus;

// The fields of a settings text, split at every "#".
std::vector<std::string_view> RedisTextFields(std::string_view text);

// The settings text with its fourth field (the password) replaced by
// "******".
std::string MaskRedisText(std::string_view text);

// Prints the settings text in use and REDIS's value, masked ("config
// rediscnf =>", "env rediscnf =>").
void PrintRedisText(std::string_view text, std::string_view env_text);

// The settings text in use: `redisConfKey` asked on "request.configer" /
// "request.configer.dev" (the options go to RequestConfig), replaced by
// REDIS when set; prints both (masked).
Result<std::string> RedisTextFromConfig(NatsBus& bus, std::string_view redisConfKey,
                                        const std::vector<std::any>& options = {});
Result<std::string> RedisTextFromConfigDev(NatsBus& bus, std::string_view redisConfKey,
                                           const std::vector<std::any>& options = {});

}  // namespace tolva::comm
