// The service's Redis client: made at start-up from the settings text the
// bus hands out under "tessary-redis" (comm/nats_config_redis.h asks for
// it); it connects on first use, so nothing is sent to Redis until then.
#pragma once

#include <any>
#include <chrono>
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
}

namespace tolva::db {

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
  std::string str;  // status or string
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
  // The readiness check: a PING (after AUTH, when the options hold
  // credentials) on a connection of its own, dialled and answered within
  // `budget` each, so a command in progress on the shared connection never
  // holds it up.
  Status Probe(std::chrono::milliseconds budget) const;
  // Whether a connection is up now (false until the first command).
  bool connected() const;

 private:
  Status connect();
  Result<RedisReply> send(const std::vector<std::string>& args);

  RedisOptions options_;
  mutable std::mutex mu_;
  redisContext* ctx_ = nullptr;
};

// Parses the settings text and makes the client.
Result<std::shared_ptr<RedisClient>> createRedisClient(std::string_view text);

// The settings text asked for `redisConfKey` on "request.configer" /
// "request.configer.dev" (comm::RedisTextFromConfig), then the client.
Result<std::shared_ptr<RedisClient>> NewRedisFromConfig(comm::NatsBus& bus,
                                                        std::string_view redisConfKey,
                                                        const std::vector<std::any>& options = {});
Result<std::shared_ptr<RedisClient>> NewRedisFromConfigDev(
    comm::NatsBus& bus, std::string_view redisConfKey, const std::vector<std::any>& options = {});

// The Redis client from "tessary-redis" on the development subject.
//  - a null client (no failure) when the settings text is malformed: the
//    service starts without Redis;
//  - a failure when the configuration request itself fails: the caller
//    ends the process with a failure exit status WITHOUT writing the
//    start-up failure entry.
Result<std::shared_ptr<RedisClient>> NewRedisClient(comm::NatsBus& bus);

}  // namespace tolva::db
