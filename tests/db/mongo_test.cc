// The service's store handles against the real peers: the handle made over
// the bus, the database cache, the pool's clients, and the Redis client.
#include "db/mongo.h"

#include <gtest/gtest.h>

#include <thread>

#include "comm/nats.h"
#include "db/redis.h"
#include "support/captured_output.h"
#include "support/peers.h"

namespace tolva::db {
namespace {

using testing::Peers;

std::shared_ptr<comm::NatsBus> SharedBus() {
  static std::shared_ptr<comm::NatsBus> bus = [] {
    auto b = comm::NewNatsBus(Peers::Shared().NatsUrl(), 5, 1, {});
    if (!b) throw std::runtime_error(b.error().message());
    return *b;
  }();
  return bus;
}

std::shared_ptr<MongoDB> ConnectTo(const std::string& dsn) {
  auto db = MongoDB::Connect(dsn);
  if (!db) throw std::runtime_error(db.error().message());
  return *db;
}

// Inserts {"n": n} and counts the documents of the collection.
void Insert(const Collection& c, int n) {
  bson_t* doc = BCON_NEW("n", BCON_INT32(n));
  bson_error_t err;
  bool ok = mongoc_collection_insert_one(c.get(), doc, nullptr, nullptr, &err);
  bson_destroy(doc);
  ASSERT_TRUE(ok) << err.message;
}

int64_t Count(const Collection& c) {
  bson_t filter = BSON_INITIALIZER;
  bson_error_t err;
  int64_t n = mongoc_collection_count_documents(c.get(), &filter, nullptr, nullptr, nullptr, &err);
  bson_destroy(&filter);
  EXPECT_GE(n, 0) << err.message;
  return n;
}

TEST(MongoHandle, MadeOverTheBus) {
  auto db = NewMongoDB(*SharedBus());
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ((*db)->database().name(), "tolva");
  EXPECT_EQ((*db)->cached_databases(), 0u);
  auto c = (*db)->GetCollection("h2_made_over_bus");
  Insert(c, 1);
  EXPECT_EQ(Count(c), 1);
}

TEST(MongoHandle, FailuresOverTheBus) {
  Peers& peers = Peers::Shared();
  const std::string good = peers.MongoDsn("tolva");
  peers.SetConfig("tessary-mongo",
                  "mongodb://127.0.0.1:" + std::to_string(peers.mongo_port()) + "/tolva");
  auto format = NewMongoDB(*SharedBus());
  peers.RemoveConfig("tessary-mongo");
  auto missing = NewMongoDB(*SharedBus());
  peers.SetConfig("tessary-mongo", good);
  ASSERT_FALSE(format.ok());
  EXPECT_EQ(format.error().message(),
            "config is not format of mongodb://user:password@host:27017/database?authSource=admin");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("tessary-mongo"), std::string::npos);
}

TEST(MongoHandle, EmptyDatabaseNameIsTheDefaultAndLeavesTheCacheAlone) {
  auto db = ConnectTo(Peers::Shared().MongoDsn("h2_default"));
  Insert(db->GetDbCollection("", "items"), 1);
  EXPECT_EQ(db->cached_databases(), 0u);
  EXPECT_EQ(Count(db->GetCollection("items")), 1);

  Insert(db->GetDbCollection("h2_other", "items"), 2);
  EXPECT_EQ(db->cached_databases(), 1u);
  EXPECT_EQ(Count(db->GetCollection("items")), 1)
      << "the other database's write reached the default";
  EXPECT_EQ(Count(db->GetOrCreateDatabase("h2_other").GetCollection("items")), 1);
  EXPECT_EQ(db->cached_databases(), 1u);
}

TEST(MongoHandle, ConcurrentFirstUsesShareOneCachedHandle) {
  auto db = ConnectTo(Peers::Shared().MongoDsn("h2_concurrent"));
  constexpr int kThreads = 16;
  std::vector<const void*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        Database d = db->GetOrCreateDatabase(j % 2 ? "h2_users" : "h2_logs");
        if (j == 1) seen[i] = d.identity();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(db->cached_databases(), 2u);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]) << "thread " << i;
  EXPECT_EQ(db->GetOrCreateDatabase("h2_users").identity(), seen[0]);
  EXPECT_EQ(db->GetOrCreateDatabase("h2_users").name(), "h2_users");
}

// A collection holds one client of the pool and gives it back exactly once.
TEST(MongoHandle, CollectionsGiveTheirClientBack) {
  auto db = ConnectTo(Peers::Shared().MongoDsn("h2_pool") + "&maxPoolSize=1");
  {
    Collection c = db->GetCollection("items");
    EXPECT_EQ(mongoc_client_pool_try_pop(db->pool()), nullptr) << "the one client is in use";
    Collection moved = std::move(c);
    EXPECT_EQ(c.get(), nullptr);
    EXPECT_NE(moved.get(), nullptr);
  }
  mongoc_client_t* client = mongoc_client_pool_try_pop(db->pool());
  ASSERT_NE(client, nullptr) << "the client was not given back";
  EXPECT_EQ(mongoc_client_pool_try_pop(db->pool()), nullptr) << "the client was given back twice";
  mongoc_client_pool_push(db->pool(), client);
}

// The driver's warnings reach standard error, but for the "endSessions" a
// store without sessions refuses each time a client goes.
TEST(MongoHandle, DriverWarningsButTheRefusedEndSessions) {
  testing::CapturedOutput err(2);
  {
    // An option the driver does not know is one of its warnings.
    auto db = ConnectTo(Peers::Shared().MongoDsn("h2_sessions") + "&tolvaNoSuchOption=1");
    Collection c = db->GetCollection("items");
    Insert(c, 1);
    EXPECT_EQ(Count(c), 1);
  }  // the pool goes, and ends its sessions
  std::string printed = err.Finish();
  EXPECT_NE(printed.find("tolvanosuchoption"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("endSessions"), std::string::npos) << printed;
}

// --- Redis -------------------------------------------------------------------

TEST(RedisHandle, MadeOverTheBus) {
  Peers& peers = Peers::Shared();
  auto client = NewRedisClient(*SharedBus());
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_NE(*client, nullptr);
  EXPECT_TRUE((*client)->Ping().ok());

  peers.SetConfig("tessary-redis", "no-fields-at-all");
  auto malformed = NewRedisClient(*SharedBus());
  peers.RemoveConfig("tessary-redis");
  auto missing = NewRedisClient(*SharedBus());
  peers.SetConfig("tessary-redis", peers.RedisText());

  ASSERT_TRUE(malformed.ok()) << "a malformed text must not stop the start";
  EXPECT_EQ(*malformed, nullptr);
  ASSERT_FALSE(missing.ok()) << "a failed configuration request must stop the start";
}

}  // namespace
}  // namespace tolva::db
