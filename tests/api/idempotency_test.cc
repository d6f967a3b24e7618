// Idempotent creates through the real port against FerretDB, on each kind
// of create route (a record group's, the CRUD controller's, a bill's):
// repeats answer the first answer and store nothing more, a key sent with
// another request is refused, a failed create keeps no key, repeats sent
// at once store one record, a repeat takes over the create of an owner
// that died (before or after it stored), and keys expire after a day.
#include "api/idempotency.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/idempotency.h"
#include "db/model/setting.h"
#include "db/repo/claims.h"
#include "db/repo/doc.h"
#include "db/repo/repo.h"
#include "support/http_test.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeys = model::IdempotencyKey::kCollection.name;

// One create route, the collection it stores in, and a body for it carrying
// a marker that finds the records it made.
struct CreateRoute {
  const char* name;
  const char* path;
  const char* collection;
  const char* marker_key;
  std::string (*body)(const std::string& marker);
  bool token;  // behind the token verifier, so the caller is known
};

const CreateRoute kRoutes[] = {
    {"record_group", "/material/create", "material", "name",
     [](const std::string& m) { return R"({"name":")" + m + R"(","category":"纸"})"; }, false},
    {"crud", "/units/create", "units", "name",
     [](const std::string& m) { return R"({"name":")" + m + R"("})"; }, true},
    {"bill", "/bill/purchase/create", "bill-purchase", "remark",
     [](const std::string& m) {
       return R"({"packId":"66b000000000000000000001","planId":"66b000000000000000000002",)"
              R"("type":"幂等","remark":")" +
              m + R"("})";
     },
     true},
};

void PrintTo(const CreateRoute& r, std::ostream* os) { *os << r.name; }

std::string Unique(const std::string& what) {
  static int n = 0;
  return what + "-" + std::to_string(++n) + "-" + std::to_string(UnixNow());
}

class IdempotencyFixture : public HttpTest {
 protected:
  // The bills' category; the suites of this file share the database.
  static void SetUpTestSuite() {
    StartService("idempotency");
    auto known =
        repo::RepoFindClaim(Store(), model::Category::kCollection.name, repo::Doc("name", "幂等"));
    ASSERT_TRUE(known.ok());
    if (known->has_value()) return;
    model::Category c;
    c.Name = "幂等";
    c.LetterName = "MD";
    c.CreateTime = Time::Now();
    ASSERT_TRUE(
        repo::RepoAddDoc(Store(), model::Category::kCollection.name, codec::ToBson(c)).ok());
  }
  static void TearDownTestSuite() { StopService(); }

  // A create with the header (absent when `key` is nullptr), as the test
  // caller or with `token`.
  static Envelope Create(const std::string& path, const std::string& body, const char* key,
                         const std::string& token = TestToken()) {
    HeaderList h = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    if (key) h.emplace_back(std::string(api::kIdempotencyHeader), key);
    return ReadEnvelope(Http(port(), "POST", "/tolva" + path, h, body));
  }

  static int64_t Stored(const CreateRoute& r, const std::string& marker) {
    auto page = repo::RepoPageSearch(Store(), {.CollectName = r.collection,
                                               .Page = 1,
                                               .Size = 100,
                                               .Query = repo::Doc(r.marker_key, marker)});
    EXPECT_TRUE(page.ok()) << page.error().message();
    return page.ok() ? page->Total : -1;
  }

  static void SetKey(const std::string& key, const repo::Map& value) {
    auto set = repo::RepoUpdateClaim(Store(), kKeys, repo::Doc("_id", key), value);
    ASSERT_TRUE(set.ok()) << set.error().message();
    ASSERT_EQ(set->MatchedCount, 1);
  }
};

class IdempotencyTest : public IdempotencyFixture,
                        public ::testing::WithParamInterface<CreateRoute> {};

TEST_P(IdempotencyTest, RepeatAnswersTheFirstAnswerAndStoresOnce) {
  const CreateRoute& r = GetParam();
  const std::string marker = Unique("repeat");
  const std::string key = Unique("key");
  Envelope first = Create(r.path, r.body(marker), key.c_str());
  ASSERT_EQ(first.errorNo, 200) << first.errorDesc;
  for (int i = 0; i < 3; ++i) {
    Envelope again = Create(r.path, r.body(marker), key.c_str());
    EXPECT_EQ(again.errorNo, 200) << again.errorDesc;
    EXPECT_EQ(again.result, first.result);
  }
  EXPECT_EQ(Stored(r, marker), 1);
  // The record is the one the answer names.
  auto found = repo::RepoFindClaim(Store(), r.collection,
                                   repo::Doc("_id", *ObjectId::FromHex(first.Text())));
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->has_value());
}

TEST_P(IdempotencyTest, WithoutTheHeaderEveryCreateStores) {
  const CreateRoute& r = GetParam();
  const std::string marker = Unique("plain");
  Envelope a = Create(r.path, r.body(marker), nullptr);
  Envelope b = Create(r.path, r.body(marker), nullptr);
  ASSERT_EQ(a.errorNo, 200) << a.errorDesc;
  ASSERT_EQ(b.errorNo, 200) << b.errorDesc;
  EXPECT_NE(a.result, b.result);
  EXPECT_EQ(Stored(r, marker), 2);
}

TEST_P(IdempotencyTest, TheKeyOfAnotherRequestIsRefused) {
  const CreateRoute& r = GetParam();
  const std::string marker = Unique("first");
  const std::string key = Unique("key");
  ASSERT_EQ(Create(r.path, r.body(marker), key.c_str()).errorNo, 200);

  const std::string other = SignToken(
      R"({"alg":"HS256","typ":"JWT"})",
      R"({"id":"someone-else","phone":"2","role":"admin","parent":"65a1b2c3d4e5f60718293a4b",)"
      R"("state":1,"exp":)" +
          std::to_string(UnixNow() + 3600) + "}",
      kTestJwtKey);
  struct Case {
    const char* what;
    std::string path, body;
    bool other_caller;
  } cases[] = {
      {"another body", r.path, r.body(marker + "-changed"), false},
      {"another route", r.path == std::string("/units/create") ? "/cates/create" : "/units/create",
       R"({"name":")" + marker + R"("})", false},
      {"another caller", r.path, r.body(marker), true},
  };
  for (const Case& c : cases) {
    if (c.other_caller && !r.token) continue;  // an open route knows no caller
    Envelope e = Create(c.path, c.body, key.c_str(), c.other_caller ? other : TestToken());
    EXPECT_EQ(e.errorNo, api::kKeyReusedCode) << c.what;
    EXPECT_EQ(e.errorDesc, api::kKeyReused) << c.what;
    EXPECT_EQ(e.result, "null") << c.what;
  }
  EXPECT_EQ(Stored(r, marker), 1);
  EXPECT_EQ(Stored(r, marker + "-changed"), 0);
}

TEST_P(IdempotencyTest, RepeatsSentAtOnceStoreOneRecord) {
  const CreateRoute& r = GetParam();
  const std::string marker = Unique("burst");
  const std::string key = Unique("key");
  constexpr int kRepeats = 16;
  std::vector<Envelope> answers(kRepeats);
  std::latch go(kRepeats);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRepeats; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = Create(r.path, r.body(marker), key.c_str());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const Envelope& e : answers) {
    EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    ids.insert(e.result);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Stored(r, marker), 1);
}

// The owner of a key died after it stored the record and before it
// recorded the answer, or before it stored anything (its claim still
// fresh: the repeat waits out the lease).
TEST_P(IdempotencyTest, RepeatTakesOverTheCreateOfAnOwnerThatDied) {
  const CreateRoute& r = GetParam();
  for (bool stored_before_dying : {true, false}) {
    SCOPED_TRACE(stored_before_dying ? "stored" : "not stored");
    const std::string marker = Unique("died");
    const std::string key = Unique("key");
    Envelope first = Create(r.path, r.body(marker), key.c_str());
    ASSERT_EQ(first.errorNo, 200) << first.errorDesc;
    const ObjectId record = *ObjectId::FromHex(first.Text());
    if (stored_before_dying) {
      SetKey(key, repo::Doc("state", model::kKeyPending)
                      .Add("answer", "")
                      .Add("claimTime", Time::FromMillis(Time::Now().millis() - 60'000)));
    } else {
      ASSERT_TRUE(repo::RepoDeleteDoc(Store(), r.collection, record.Hex()).ok());
      SetKey(key, repo::Doc("state", model::kKeyPending).Add("claimTime", Time::Now()));
    }
    const auto start = std::chrono::steady_clock::now();
    Envelope again = Create(r.path, r.body(marker), key.c_str());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(again.errorNo, 200) << again.errorDesc;
    EXPECT_EQ(again.result, first.result);
    EXPECT_EQ(Stored(r, marker), 1);
    if (!stored_before_dying) {
      EXPECT_GE(waited, api::kClaimLease - 1s);
    }
    // Done now: the next repeat answers at once.
    EXPECT_EQ(Create(r.path, r.body(marker), key.c_str()).result, first.result);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, IdempotencyTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

class IdempotencyRulesTest : public IdempotencyFixture {};

TEST_F(IdempotencyRulesTest, KeysThatAreNotKeysAreRefused) {
  const std::string marker = Unique("badkey");
  const std::string too_long(api::kIdempotencyKeyMax + 1, 'k');
  const std::string longest(api::kIdempotencyKeyMax, 'k');
  for (const char* key : {"", too_long.c_str(), "two words", "clé"}) {
    Envelope e = Create("/units/create", kRoutes[1].body(marker), key);
    EXPECT_EQ(e.errorNo, api::kKeyInvalidCode) << "[" << key << "]";
    EXPECT_EQ(e.errorDesc, api::kKeyInvalid);
  }
  EXPECT_EQ(Stored(kRoutes[1], marker), 0);
  EXPECT_EQ(Create("/units/create", kRoutes[1].body(marker), longest.c_str()).errorNo, 200);
}

// A body that names its own id (a signer's signature record takes the
// user's) keeps it; its repeat answers it.
TEST_F(IdempotencyRulesTest, ABodyWithItsOwnIdKeepsIt) {
  const std::string user = "65a1b2c3d4e5f607182900aa";
  const std::string body = R"({"_id":")" + user + R"(","path":"signature/a.png","sort":1})";
  const std::string key = Unique("key");
  for (int i = 0; i < 2; ++i) {
    Envelope e = Create("/signature/create", body, key.c_str());
    EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    EXPECT_EQ(e.Text(), user);
  }
}

// A refused create stores nothing and keeps no key: the same key then
// serves the corrected request.
TEST_F(IdempotencyRulesTest, AFailedCreateKeepsNoKey) {
  const std::string marker = Unique("fixed");
  const std::string key = Unique("key");
  Envelope refused = Create(
      "/bill/purchase/create",
      R"({"packId":"66b000000000000000000001","planId":"66b000000000000000000002"})", key.c_str());
  EXPECT_EQ(refused.errorDesc, "类型为空");
  auto held = repo::RepoFindClaim(Store(), kKeys, repo::Doc("_id", key));
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(held->has_value());
  Envelope fixed = Create("/bill/purchase/create", kRoutes[2].body(marker), key.c_str());
  EXPECT_EQ(fixed.errorNo, 200) << fixed.errorDesc;
  EXPECT_EQ(Stored(kRoutes[2], marker), 1);
}

TEST_F(IdempotencyRulesTest, KeysExpireAfterADay) {
  const std::string key = Unique("key");
  const std::string marker = Unique("old");
  ASSERT_EQ(Create("/units/create", kRoutes[1].body(marker), key.c_str()).errorNo, 200);
  const Time day_ago = Time::FromMillis(Time::Now().millis() - 24 * 3600 * 1000 - 1000);
  SetKey(key, repo::Doc("createTime", day_ago));
  // An expired key counts as never used: another request may take it.
  const std::string next = Unique("new");
  Envelope e = Create("/units/create", kRoutes[1].body(next), key.c_str());
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(Stored(kRoutes[1], next), 1);

  // The sweep removes what is older than a day and nothing younger.
  const std::string fresh = Unique("fresh"), stale = Unique("stale");
  for (const auto& [id, created] :
       {std::pair{fresh, Time::FromMillis(day_ago.millis() + 60'000)}, std::pair{stale, day_ago}}) {
    model::IdempotencyKey k;
    k.Id = id;
    k.State = std::string(model::kKeyDone);
    k.CreateTime = created;
    ASSERT_TRUE(repo::RepoInsertUnique(Store(), kKeys, codec::ToBson(k)).ok());
  }
  auto swept = api::SweepIdempotencyKeys(Store(), Time::Now());
  ASSERT_TRUE(swept.ok()) << swept.error().message();
  EXPECT_GE(*swept, 1);
  auto left = [](const std::string& id) {
    auto doc = repo::RepoFindClaim(Store(), kKeys, repo::Doc("_id", id));
    return doc.ok() && doc->has_value();
  };
  EXPECT_TRUE(left(fresh));
  EXPECT_FALSE(left(stale));
}

}  // namespace
}  // namespace tolva::testing
