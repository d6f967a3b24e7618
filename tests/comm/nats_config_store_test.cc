// The store bootstraps against the real peers: the DSN and Redis texts,
// what is printed (never a password), the MONGO / REDIS overrides, and the
// lazy Redis client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "comm/nats.h"
#include "comm/nats_config_mongo.h"
#include "comm/nats_config_redis.h"
#include "db/mongo.h"
#include "db/redis.h"
#include "support/peers.h"

namespace tolva::comm {
namespace {

using namespace std::chrono_literals;
using testing::Peers;
// The connections and clients the settings are made into.
using db::createMongo;
using db::createRedisClient;
using db::NewMongoDBFromConfig;
using db::NewMongoDBFromConfigDev;
using db::NewRedisFromConfig;
using db::NewRedisFromConfigDev;
using db::RedisOptions;
using db::RedisReply;

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::shared_ptr<NatsBus> SharedBus() {
  static std::shared_ptr<NatsBus> bus = [] {
    auto b = NewNatsBus(Peers::Shared().NatsUrl(), 5, 1, {});
    if (!b) throw std::runtime_error(b.error().message());
    return *b;
  }();
  return bus;
}

std::string Host() { return "127.0.0.1:" + std::to_string(Peers::Shared().mongo_port()); }

const std::string kFormatFailure =
    "config is not format of mongodb://user:password@host:27017/database?authSource=admin";

// --- MongoDB -----------------------------------------------------------------

TEST(MongoDsn, DatabaseNameComesBetweenTheLastSlashAndTheLastQuestionMark) {
  struct Row {
    std::string dsn;
    std::string name;  // printed name; the default database when the DSN is accepted
    bool ok;
  };
  const Row rows[] = {
      {"mongodb://" + Host() + "/shop?authSource=admin", "shop", true},
      {"mongodb://" + Host() + "/shop?authSource=admin&appname=x", "shop", true},
      {"mongodb://" + Host() + "/?authSource=admin", "", false},
      {"mongodb://" + Host() + "/shop", "", false},
      {"mongodb://" + Host() + "/shop?appname=a/b", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dsn);
    ::testing::internal::CaptureStdout();
    auto db = createMongo(row.dsn);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "mongo-format database =>  " + row.name + "\n");
    ASSERT_EQ(db.ok(), row.ok) << (db.ok() ? "" : db.error().message());
    if (row.ok) {
      EXPECT_EQ(db->Database.name(), row.name);
    } else {
      EXPECT_EQ(db.error().message(), kFormatFailure);
    }
  }
}

TEST(MongoDsn, ClientFailures) {
  auto start = std::chrono::steady_clock::now();
  auto closed = createMongo("mongodb://127.0.0.1:" + std::to_string(testing::FreePort()) +
                            "/shop?serverSelectionTimeoutMS=300");
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().message(), kFormatFailure);
  EXPECT_FALSE(closed.error().message().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto invalid = createMongo("notmongo://" + Host() + "/shop?authSource=admin");
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().message(), kFormatFailure);
  EXPECT_FALSE(invalid.error().message().empty());
}

TEST(MongoDsn, PasswordIsMasked) {
  struct Row {
    std::string dsn, masked;
  };
  const Row rows[] = {
      {"mongodb://tolva:s3cret@h:27017/db?authSource=admin",
       "mongodb://tolva:******@h:27017/db?authSource=admin"},
      {"mongodb://tolva:p@ss:w@h1:1,h2:2/db?x=1", "mongodb://tolva:******@h1:1,h2:2/db?x=1"},
      {"mongodb://tolva@h/db?x=1", "mongodb://tolva@h/db?x=1"},
      {"mongodb://h/db?x=1", "mongodb://h/db?x=1"},
      {"mongodb://h/db?tls=true&tlsCertificateKeyFilePassword=pw&x=1",
       "mongodb://h/db?tls=true&tlsCertificateKeyFilePassword=******&x=1"},
  };
  for (const auto& row : rows) EXPECT_EQ(MaskMongoDsn(row.dsn), row.masked) << row.dsn;
}

TEST(MongoBootstrap, PrintsTheDsnInUseAndConnects) {
  Peers& peers = Peers::Shared();
  auto bus = SharedBus();
  ::testing::internal::CaptureStdout();
  auto db = NewMongoDBFromConfigDev(*bus, "tessary-mongo");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(db->Database.name(), "tolva");
  std::string dsn = peers.MongoDsn("tolva");
  EXPECT_EQ(out, "config mongodns =>  " + dsn + "\nenv mongodns =>  " + dsn +
                     "\nmongo-format database =>  tolva\n");
}

TEST(MongoBootstrap, NeverPrintsThePassword) {
  Peers& peers = Peers::Shared();
  peers.SetConfig("h2-mongo-pw", "mongodb://tolva:s3cret@" + Host() +
                                     "/shop?authSource=admin&serverSelectionTimeoutMS=500");
  ::testing::internal::CaptureStdout();
  auto db = NewMongoDBFromConfig(*SharedBus(), "h2-mongo-pw");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_NE(out.find("config mongodns =>  mongodb://tolva:******@"), std::string::npos) << out;
  EXPECT_NE(out.find("env mongodns =>  mongodb://tolva:******@"), std::string::npos) << out;
  if (!db.ok()) {
    EXPECT_EQ(db.error().message().find("s3cret"), std::string::npos);
  }
  peers.RemoveConfig("h2-mongo-pw");
}

TEST(MongoBootstrap, MongoReplacesTheValueButTheRequestMustSucceed) {
  Peers& peers = Peers::Shared();
  ScopedEnv env("MONGO", "mongodb://" + Host() + "/fromenv?authSource=admin");
  peers.SetConfig("h2-mongo-junk", "not a dsn");
  auto db = NewMongoDBFromConfigDev(*SharedBus(), "h2-mongo-junk");
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(db->Database.name(), "fromenv");
  peers.RemoveConfig("h2-mongo-junk");

  auto missing = NewMongoDBFromConfigDev(*SharedBus(), "h2-mongo-junk");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("h2-mongo-junk"), std::string::npos);
}

// --- Redis -------------------------------------------------------------------

TEST(RedisText, Fields) {
  const std::string usage = "无效redis地址 需要127.0.0.1:6379#0#username#password当前 ";
  struct Row {
    std::string text;
    std::string failure;  // empty: accepted
    int64_t db;
    std::string user, password;
  };
  const Row rows[] = {
      {"h:1#0", "", 0, "", ""},
      {"h:1#2#u#p", "", 2, "u", "p"},
      {"h:1#3#u", "", 3, "", ""},
      {"h:1#3#u#p#extra", "", 3, "", ""},
      {"h:1#+4", "", 4, "", ""},
      {"h:1", usage + "h:1", 0, "", ""},
      {"", usage, 0, "", ""},
      {"h:1#x", "非法redis数据库 id", 0, "", ""},
      {"h:1#", "非法redis数据库 id", 0, "", ""},
      {"h:1#1.5", "非法redis数据库 id", 0, "", ""},
      {"h:1# 1", "非法redis数据库 id", 0, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ::testing::internal::CaptureStdout();
    auto client = createRedisClient(row.text);
    std::string out = ::testing::internal::GetCapturedStdout();
    bool has_fields = row.text.find('#') != std::string::npos;
    EXPECT_EQ(out, has_fields ? "redis-format addr =>  h:1\n" : "");
    if (!row.failure.empty()) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().message(), row.failure);
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().message();
    const RedisOptions& o = (*client)->options();
    EXPECT_EQ(o.Addr, "h:1");
    EXPECT_EQ(o.DB, row.db);
    EXPECT_EQ(o.Username, row.user);
    EXPECT_EQ(o.Password, row.password);
  }
}

TEST(RedisText, PasswordIsMasked) {
  EXPECT_EQ(MaskRedisText("h:1#0#u#s3cret"), "h:1#0#u#******");
  EXPECT_EQ(MaskRedisText("h:1#0#u#s3cret#x"), "h:1#0#u#******#x");
  EXPECT_EQ(MaskRedisText("h:1#0#u"), "h:1#0#u");
  EXPECT_EQ(MaskRedisText(""), "");
}

TEST(RedisClient, ConnectsLazily) {
  auto client = createRedisClient("127.0.0.1:" + std::to_string(testing::FreePort()) + "#0");
  ASSERT_TRUE(client.ok()) << "an unreachable server must not be noticed when the client is made";
  EXPECT_FALSE((*client)->connected());
  auto ping = (*client)->Ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_FALSE(ping.error().message().empty());
  EXPECT_FALSE((*client)->connected());
}

TEST(RedisClient, SelectsTheDatabaseAndAuthenticates) {
  Peers& peers = Peers::Shared();
  auto db1 = createRedisClient(peers.RedisText(1));
  auto db0 = createRedisClient(peers.RedisText(0));
  ASSERT_TRUE(db1.ok() && db0.ok());
  ASSERT_TRUE((*db1)->Command({"SET", "h2-key", "in db 1"}).ok());
  EXPECT_TRUE((*db1)->connected());
  auto in1 = (*db1)->Command({"GET", "h2-key"});
  auto in0 = (*db0)->Command({"GET", "h2-key"});
  ASSERT_TRUE(in1.ok() && in0.ok());
  EXPECT_EQ(in1->str, "in db 1");
  EXPECT_EQ(in0->kind, RedisReply::Kind::kNil);

  // The server's default user has no password: any password passes for it,
  // an unknown user is refused, which shows AUTH carries user and password.
  auto as_default = createRedisClient(peers.RedisText(0) + "#default#anything");
  auto as_stranger = createRedisClient(peers.RedisText(0) + "#stranger#s3cret");
  ASSERT_TRUE(as_default.ok() && as_stranger.ok());
  EXPECT_TRUE((*as_default)->Ping().ok());
  auto refused = (*as_stranger)->Ping();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("WRONGPASS"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE((*as_stranger)->connected());
}

TEST(RedisBootstrap, PrintsTheTextsMasked) {
  Peers& peers = Peers::Shared();
  std::string text = peers.RedisText(0) + "#default#s3cret";
  peers.SetConfig("h2-redis", text);
  {
    ::testing::internal::CaptureStdout();
    auto client = NewRedisFromConfigDev(*SharedBus(), "h2-redis");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(out, "config rediscnf =>  " + peers.RedisText(0) +
                       "#default#******\nenv rediscnf =>  \nredis-format addr =>  127.0.0.1:" +
                       std::to_string(peers.redis_port()) + "\n");
    EXPECT_TRUE((*client)->Ping().ok());
  }
  {
    ScopedEnv env("REDIS", peers.RedisText(1) + "#default#envpw");
    ::testing::internal::CaptureStdout();
    auto client = NewRedisFromConfig(*SharedBus(), "h2-redis");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(client.ok()) << client.error().message();
    std::string masked = peers.RedisText(1) + "#default#******";
    EXPECT_EQ(out.rfind("config rediscnf =>  " + masked + "\nenv rediscnf =>  " + masked + "\n", 0),
              0u)
        << out;
    EXPECT_EQ((*client)->options().DB, 1);
    EXPECT_EQ((*client)->options().Password, "envpw");
  }
  peers.RemoveConfig("h2-redis");
  EXPECT_FALSE(NewRedisFromConfigDev(*SharedBus(), "h2-redis").ok());
}

}  // namespace
}  // namespace tolva::comm
