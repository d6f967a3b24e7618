#include "db/redis.h"

#include "comm/nats.h"

namespace tolva::db {

Result<std::shared_ptr<RedisClient>> NewRedisClient(comm::NatsBus& bus) {
  auto text = comm::RedisTextFromConfigDev(bus, "tessary-redis");
  if (!text) return text.error();
  auto client = comm::createRedisClient(*text);
  if (!client) return std::shared_ptr<RedisClient>();
  return std::move(*client);
}

}  // namespace tolva::db
