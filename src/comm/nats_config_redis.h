// The Redis bootstrap: the settings text "addr:port#db[#user#password]" is
// asked of the configuration service (REDIS, when set, replaces it), parsed,
// and a lazily connecting client made from it. Nothing is sent to Redis
// until the client is first used.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct redisContext;

namespace tolva::comm {

class NatsBus;

struct RedisOptions {
  std::string Addr;  // host:port
  int64_t DB = 0;
  std::string Username;
  std::string Password;
};

// One reply of Redis. Error replies come back as failures instead.
struct RedisReply {
  enum class Kind { kNil, kStatus, kString, kInteger, kArray };
  Kind kind = Kind::kNil;
  std::string str;          // status or string
  long long integer = 0;
  std::vector<RedisReply> elements;
};

// A Redis client over hiredis that connects on first use (then AUTH and
// SELECT as the options say) and again after a connection failure.
// Thread-safe: one command at a time.
class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const RedisOptions& options() const { return options_; }
  // Sends one command; each argument is passed as it is (no formatting).
  Result<RedisReply> Command(const std::vector<std::string>& args);
  Status Ping();
  // Whether a connection is up now (false until the first command).
  bool connected() const;

 private:
  Status connect();
  Result<RedisReply> send(const std::vector<std::string>& args);

  RedisOptions options_;
  mutable std::mutex mu_;
  redisContext* ctx_ = nullptr;
};

// The settings text with its fourth field (the password) replaced by
// "******".
std::string MaskRedisText(std::string_view text);

// Parses the settings text and makes the client.
Result<std::shared_ptr<RedisClient>> createRedisClient(std::string_view text);

// The settings text in use: `redisConfKey` asked on "request.configer" /
// "request.configer.dev" (the options go to RequestConfig), replaced by
// REDIS when set; prints both (masked).
Result<std::string> RedisTextFromConfig(NatsBus& bus, std::string_view redisConfKey,
                                        const std::vector<std::any>& options = {});
Result<std::string> RedisTextFromConfigDev(NatsBus& bus, std::string_view redisConfKey,
                                           const std::vector<std::any>& options = {});

// The two steps above: the settings text, then the client.
Result<std::shared_ptr<RedisClient>> NewRedisFromConfig(NatsBus& bus, std::string_view redisConfKey,
                                                        const std::vector<std::any>& options = {});
Result<std::shared_ptr<RedisClient>> NewRedisFromConfigDev(
    NatsBus& bus, std::string_view redisConfKey, const std::vector<std::any>& options = {});

}  // namespace tolva::comm
