// The service's Redis client: made at start-up from the settings the bus
// hands out under "tessary-redis"; it connects on first use.
#pragma once

#include <memory>

#include "base/result.h"
#include "comm/nats_config_redis.h"

namespace tolva::comm {
class NatsBus;
}

namespace tolva::db {

using RedisClient = comm::RedisClient;

// The Redis client from "tessary-redis" on the development subject.
//  - a null client (no failure) when the settings text is malformed: the
//    service starts without Redis;
//  - a failure when the configuration request itself fails: the caller
//    ends the process with a failure exit status WITHOUT writing the
//    start-up failure entry.
Result<std::shared_ptr<RedisClient>> NewRedisClient(comm::NatsBus& bus);

}  // namespace tolva::db
