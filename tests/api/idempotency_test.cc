// Idempotent creates through the real port against FerretDB, on each kind
// of create route (a record group's, the CRUD controller's, a bill's):
// repeats answer the first answer and store nothing more, a key sent with
// another request is refused, a failed create keeps no key, repeats sent
// at once store one record, a repeat after the record was deleted stores
// nothing, a repeat takes over the create of an owner that died (before or
// after it stored; a bill's create then recorded once), and keys expire
// after a day, swept on the service's own thread.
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

#include "base/metrics.h"
#include "codec/record.h"
#include "db/model/idempotency.h"
#include "db/model/setting.h"
#include "db/repo/claims.h"
#include "db/repo/doc.h"
#include "db/repo/repo.h"
#include "support/http_test.h"
#include "support/store_proxy.h"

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

  // The prefix of a create route ("/units" of "/units/create").
  static std::string Prefix(const CreateRoute& r) {
    const std::string path = r.path;
    return path.substr(0, path.rfind('/'));
  }

  // The actions of the bill's history entries, oldest first, and the ids
  // of its create entries.
  static std::vector<std::string> HistoryOf(const std::string& bill,
                                            std::vector<ObjectId>* creates = nullptr) {
    auto entries =
        repo::RepoSeachDocsMap(Store(), {.CollectName = "bill-history",
                                         .Query = repo::Doc("billId", *ObjectId::FromHex(bill)),
                                         .Sort = repo::Doc("time", 1).Add("_id", 1)});
    EXPECT_TRUE(entries.ok()) << entries.error().message();
    std::vector<std::string> actions;
    if (!entries.ok()) return actions;
    for (const repo::Map& e : *entries) {
      actions.push_back(repo::TextAt(e, "action").text);
      if (creates && actions.back() == "create") creates->push_back(*repo::IdAt(e.get(), "_id"));
    }
    return actions;
  }

  // Makes the key look as its owner left it when it died: no answer, its
  // claim past the lease (`stale`) or just begun.
  static void OwnerDied(const std::string& key, bool stale) {
    ASSERT_TRUE(
        repo::RepoDeleteClaims(Store(), kKeys, repo::Doc("_id", model::AnswerIdOf(key))).ok());
    const Time claimed = stale ? Time::FromMillis(Time::Now().millis() - 60'000) : Time::Now();
    SetKey(key, repo::Doc("state", model::kKeyPending).Add("claimTime", claimed));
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

// The caller is the user a token names ("parent"): another user's token
// with the same token "id" is another caller, and another token of the
// same user is the same caller.
TEST_P(IdempotencyTest, TheKeyOfAnotherRequestIsRefused) {
  const CreateRoute& r = GetParam();
  const std::string marker = Unique("first");
  const std::string key = Unique("key");
  Envelope first = Create(r.path, r.body(marker), key.c_str());
  ASSERT_EQ(first.errorNo, 200) << first.errorDesc;

  auto token = [](const char* id, const char* parent) {
    return SignToken(R"({"alg":"HS256","typ":"JWT"})",
                     std::string(R"({"id":")") + id + R"(","phone":"2","role":"admin","parent":")" +
                         parent + R"(","state":1,"exp":)" + std::to_string(UnixNow() + 3600) + "}",
                     kTestJwtKey);
  };
  // The test caller is "u1" of the user 65a1b2c3d4e5f60718293a4b.
  const std::string other_user = token("u1", "65a1b2c3d4e5f60718293aff");
  const std::string same_user = token("someone-else", "65a1b2c3d4e5f60718293a4b");
  struct Case {
    const char* what;
    std::string path, body;
    const std::string* caller;  // nullptr: the test caller
    bool refused;
  } cases[] = {
      {"another body", r.path, r.body(marker + "-changed"), nullptr, true},
      {"another route", r.path == std::string("/units/create") ? "/cates/create" : "/units/create",
       R"({"name":")" + marker + R"("})", nullptr, true},
      {"another user, the same token id", r.path, r.body(marker), &other_user, true},
      {"another token of the same user", r.path, r.body(marker), &same_user, false},
  };
  for (const Case& c : cases) {
    if (c.caller && !r.token) continue;  // an open route knows no caller
    Envelope e = Create(c.path, c.body, key.c_str(), c.caller ? *c.caller : TestToken());
    if (!c.refused) {
      EXPECT_EQ(e.errorNo, 200) << c.what << ": " << e.errorDesc;
      EXPECT_EQ(e.result, first.result) << c.what;
      continue;
    }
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

// A repeat answers the first answer whatever became of the record: one
// deleted since is not stored again (nor, for a bill, a second create
// recorded).
TEST_P(IdempotencyTest, ARepeatAfterTheRecordWasDeletedStoresNothing) {
  const CreateRoute& r = GetParam();
  const std::string marker = Unique("deleted");
  const std::string key = Unique("key");
  Envelope first = Create(r.path, r.body(marker), key.c_str());
  ASSERT_EQ(first.errorNo, 200) << first.errorDesc;
  Envelope deleted = Call("POST", Prefix(r) + "/delete/" + first.Text());
  ASSERT_EQ(deleted.errorNo, 200) << deleted.errorDesc;
  ASSERT_EQ(Stored(r, marker), 0);
  for (int i = 0; i < 2; ++i) {
    Envelope again = Create(r.path, r.body(marker), key.c_str());
    EXPECT_EQ(again.errorNo, 200) << again.errorDesc;
    EXPECT_EQ(again.result, first.result);
  }
  EXPECT_EQ(Stored(r, marker), 0);
  if (std::string(r.collection).rfind("bill-", 0) == 0) {
    EXPECT_EQ(HistoryOf(first.Text()), (std::vector<std::string>{"create", "delete"}));
  }
}

// The owner of a key died after it stored the record and before it
// answered, or before it stored anything (its claim still fresh: the
// repeat waits out the lease).
TEST_P(IdempotencyTest, RepeatTakesOverTheCreateOfAnOwnerThatDied) {
  const CreateRoute& r = GetParam();
  for (bool stored_before_dying : {true, false}) {
    SCOPED_TRACE(stored_before_dying ? "stored" : "not stored");
    const std::string marker = Unique("died");
    const std::string key = Unique("key");
    Envelope first = Create(r.path, r.body(marker), key.c_str());
    ASSERT_EQ(first.errorNo, 200) << first.errorDesc;
    const ObjectId record = *ObjectId::FromHex(first.Text());
    if (!stored_before_dying) {
      ASSERT_TRUE(repo::RepoDeleteDoc(Store(), r.collection, record.Hex()).ok());
    }
    OwnerDied(key, stored_before_dying);
    const auto start = std::chrono::steady_clock::now();
    Envelope again = Create(r.path, r.body(marker), key.c_str());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(again.errorNo, 200) << again.errorDesc;
    EXPECT_EQ(again.result, first.result);
    EXPECT_EQ(Stored(r, marker), 1);
    if (!stored_before_dying) {
      EXPECT_GE(waited, api::kClaimLease - 1s);
    }
    // Answered now: the next repeat answers at once.
    EXPECT_EQ(Create(r.path, r.body(marker), key.c_str()).result, first.result);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, IdempotencyTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

class IdempotencyRulesTest : public IdempotencyFixture {};

// A bill's owner died once its bill stood: before its history entry was
// written, or after it and before the answer. The repeat that takes over
// records the create, so the bill has exactly one create entry either way.
TEST_F(IdempotencyRulesTest, ATakenOverBillCreateIsRecordedOnce) {
  const CreateRoute& r = kRoutes[2];
  for (bool entry_written : {false, true}) {
    SCOPED_TRACE(entry_written ? "entry written" : "entry lost");
    const std::string marker = Unique("unrecorded");
    const std::string key = Unique("key");
    Envelope first = Create(r.path, r.body(marker), key.c_str());
    ASSERT_EQ(first.errorNo, 200) << first.errorDesc;
    std::vector<ObjectId> creates;
    ASSERT_EQ(HistoryOf(first.Text(), &creates), std::vector<std::string>{"create"});
    if (!entry_written) {
      ASSERT_TRUE(repo::RepoDeleteDoc(Store(), "bill-history", creates[0].Hex()).ok());
      ASSERT_TRUE(HistoryOf(first.Text()).empty());
    }
    OwnerDied(key, true);
    for (int i = 0; i < 2; ++i) {
      Envelope again = Create(r.path, r.body(marker), key.c_str());
      EXPECT_EQ(again.errorNo, 200) << again.errorDesc;
      EXPECT_EQ(again.result, first.result);
    }
    std::vector<ObjectId> after;
    EXPECT_EQ(HistoryOf(first.Text(), &after), std::vector<std::string>{"create"});
    EXPECT_EQ(after, creates);
    EXPECT_EQ(Stored(r, marker), 1);
  }
}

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
  SetKey(model::AnswerIdOf(key), repo::Doc("createTime", day_ago));
  // An expired key counts as never used: another request may take it, and
  // its repeat answers the new record.
  const std::string next = Unique("new");
  Envelope e = Create("/units/create", kRoutes[1].body(next), key.c_str());
  EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
  EXPECT_EQ(Stored(kRoutes[1], next), 1);
  EXPECT_EQ(Create("/units/create", kRoutes[1].body(next), key.c_str()).result, e.result);
  EXPECT_EQ(Stored(kRoutes[1], next), 1);
}

// Keys (claims and answers) of `count`, created from `created` on, a
// millisecond apart.
void PutKeys(const repo::RepoSession& store, const std::string& prefix, int count, Time created) {
  for (int i = 0; i < count; ++i) {
    model::IdempotencyKey k;
    k.Id = prefix + "-" + std::to_string(i);
    if (i % 2) k.Id = model::AnswerIdOf(k.Id);
    k.State = std::string(model::kKeyDone);
    k.CreateTime = Time::FromMillis(created.millis() + i);
    ASSERT_TRUE(repo::RepoInsertUnique(store, kKeys, codec::ToBson(k)).ok());
  }
}

int64_t KeysLeft(const repo::RepoSession& store, const std::string& prefix, int count) {
  int64_t left = 0;
  for (int i = 0; i < count; ++i) {
    std::string id = prefix + "-" + std::to_string(i);
    if (i % 2) id = model::AnswerIdOf(id);
    auto doc = repo::RepoFindClaim(store, kKeys, repo::Doc("_id", id));
    EXPECT_TRUE(doc.ok());
    if (doc.ok() && doc->has_value()) ++left;
  }
  return left;
}

// The sweeper removes, batch by batch, what is older than a day and
// nothing younger, at start and then every period; it stops at once.
TEST_F(IdempotencyRulesTest, TheSweeperRemovesExpiredKeysInBatches) {
  const Time day_ago = Time::FromMillis(Time::Now().millis() - 24 * 3600 * 1000 - 1000);
  const std::string stale = Unique("stale"), fresh = Unique("fresh"), later = Unique("later");
  constexpr int kStale = 23, kFresh = 5;
  PutKeys(Store(), stale, kStale, day_ago);
  PutKeys(Store(), fresh, kFresh, Time::FromMillis(day_ago.millis() + 60'000));

  api::KeySweeper sweeper(Store(), {.every = 300ms, .batch = 4, .pause = 1ms});
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (KeysLeft(Store(), stale, kStale) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(KeysLeft(Store(), stale, kStale), 0);
  EXPECT_EQ(KeysLeft(Store(), fresh, kFresh), kFresh);
  EXPECT_GE(sweeper.swept(), uint64_t{kStale});
  // Keys that expire later go at the next period.
  PutKeys(Store(), later, 3, day_ago);
  const uint64_t sweeps = sweeper.sweeps();
  while (KeysLeft(Store(), later, 3) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(KeysLeft(Store(), later, 3), 0);
  EXPECT_GT(sweeper.sweeps(), sweeps);
  EXPECT_EQ(sweeper.failures(), 0u);

  api::KeySweeper idle(Store(), {.every = std::chrono::hours(1)});
  std::this_thread::sleep_for(200ms);
  const auto stopping = std::chrono::steady_clock::now();
  idle.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
}

// A sweep that fails (the store gone) is counted and tried again at the
// next period; the service's /metrics shows its sweeper's figures.
TEST_F(IdempotencyRulesTest, AFailedSweepIsCounted) {
  auto proxy = std::make_unique<StoreProxy>(mongo_port());
  auto through = db::MongoDB::Connect("mongodb://127.0.0.1:" + std::to_string(proxy->port()) +
                                      "/idempotency?serverSelectionTimeoutMS=200");
  ASSERT_TRUE(through.ok()) << through.error().message();
  proxy.reset();
  api::KeySweeper sweeper(repo::RepoSession(*through), {.every = 100ms});
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (sweeper.failures() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(sweeper.failures(), 2u);
  EXPECT_EQ(sweeper.swept(), 0u);
  sweeper.Stop();

  HttpResponse m = Http(port(), "GET", "/metrics", {}, "");
  EXPECT_NE(m.body.find("\ntolva_idempotency_key_sweep_failures_total 0\n"), std::string::npos)
      << m.body;
  EXPECT_NE(m.body.find("\ntolva_idempotency_key_sweeps_total "), std::string::npos);
}

}  // namespace
}  // namespace tolva::testing
