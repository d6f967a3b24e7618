// The migration runner and the start-up migrations against a real FerretDB,
// and side by side with the Go migration tool itself on the same databases.
#include "db/migrate/migrate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/migrate/app_migration.h"
#include "support/captured_output.h"
#include "support/peers.h"
#include "support/process.h"

namespace tolva::migrate {
namespace {

using namespace std::chrono_literals;
using testing::Peers;
using testing::TempDir;

Peers& Store() {
  static Peers peers(Peers::MongoOnly());
  return peers;
}

std::string FreshDb() {
  static std::atomic<int> n{0};
  return "mig" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// A folder of scripts.
struct Scripts {
  TempDir dir;
  Scripts& Add(const std::string& name, const std::string& text) {
    dir.WriteFile(name, text);
    return *this;
  }
  const std::string& path() const { return dir.path(); }
};

// Plain libmongoc access to a test database, to look at what the runners left.
class Db {
 public:
  explicit Db(const std::string& name) {
    mongoc_init();
    client_ = mongoc_client_new(Store().MongoDsn(name).c_str());
    db_ = mongoc_client_get_database(client_, name.c_str());
  }
  ~Db() {
    mongoc_database_destroy(db_);
    mongoc_client_destroy(client_);
  }
  // Every document of a collection as relaxed extended JSON, "_id" left out.
  std::vector<std::string> Docs(const std::string& coll) {
    mongoc_collection_t* c = mongoc_database_get_collection(db_, coll.c_str());
    bson_t filter = BSON_INITIALIZER, opts = BSON_INITIALIZER, proj;
    BSON_APPEND_DOCUMENT_BEGIN(&opts, "projection", &proj);
    BSON_APPEND_INT32(&proj, "_id", 0);
    bson_append_document_end(&opts, &proj);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &filter, &opts, nullptr);
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) {
      char* s = bson_as_canonical_extended_json(doc, nullptr);
      out.push_back(s);
      bson_free(s);
    }
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c);
    bson_destroy(&filter);
    bson_destroy(&opts);
    return out;
  }
  // The applied version record: "<version> clean|dirty", with "(int32)" or
  // "(int64)" for how the version is stored; keys in any order, as the Go
  // driver writes them from a map.
  std::string Version(const std::string& coll = "schema_migrations") {
    mongoc_collection_t* c = mongoc_database_get_collection(db_, coll.c_str());
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
    std::string out;
    int n = 0;
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) {
      ++n;
      bson_iter_t it;
      int keys = 0;
      for (bson_iter_init(&it, doc); bson_iter_next(&it);) ++keys;
      if (keys != 3) out += "<" + std::to_string(keys) + " keys>";
      if (bson_iter_init_find(&it, doc, "version")) {
        out += std::to_string(bson_iter_as_int64(&it)) + (BSON_ITER_HOLDS_INT32(&it)   ? "(int32)"
                                                          : BSON_ITER_HOLDS_INT64(&it) ? "(int64)"
                                                                                       : "(?)");
      }
      if (bson_iter_init_find(&it, doc, "dirty") && BSON_ITER_HOLDS_BOOL(&it)) {
        out += bson_iter_bool(&it) ? " dirty" : " clean";
      }
    }
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c);
    bson_destroy(&filter);
    if (n != 1) return "<" + std::to_string(n) + " documents>";
    return out;
  }
  std::vector<std::string> IndexNames(const std::string& coll) {
    mongoc_collection_t* c = mongoc_database_get_collection(db_, coll.c_str());
    mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(c, nullptr);
    std::vector<std::string> out;
    const bson_t* doc;
    bson_iter_t it;
    while (mongoc_cursor_next(cur, &doc)) {
      if (bson_iter_init_find(&it, doc, "name")) out.push_back(bson_iter_utf8(&it, nullptr));
    }
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c);
    return out;
  }
  void Insert(const std::string& coll, const std::string& json) {
    mongoc_collection_t* c = mongoc_database_get_collection(db_, coll.c_str());
    bson_error_t err;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &err);
    ASSERT_TRUE(doc) << err.message;
    ASSERT_TRUE(mongoc_collection_insert_one(c, doc, nullptr, nullptr, &err)) << err.message;
    bson_destroy(doc);
    mongoc_collection_destroy(c);
  }

 private:
  mongoc_client_t* client_;
  mongoc_database_t* db_;
};

// A version record as Db::Version shows it (an "_id" and the two keys).
std::string VersionDoc(int version, bool dirty) {
  return std::to_string(version) + "(int32)" + (dirty ? " dirty" : " clean");
}

// Runs one directory against one database, as the start-up does; answers
// the "up" outcome ("" when scripts were applied).
std::string Up(const std::string& dir, const std::string& dsn) {
  auto target = MongoTarget::Open(dsn);
  if (!target) return "open: " + target.error().message();
  auto m = Migrate::New("file://" + dir, std::move(*target));
  if (!m) return "new: " + m.error().message();
  Status up = (*m)->Up();
  return up ? "" : up.error().message();
}

const std::string kCounters =
    R"([{"createIndexes": "increment", "indexes": [{"key": {"type": 1}, "name": "type_unique", "unique": true}]}])";
const std::string kInsertOne =
    R"([{"insert": "notes", "documents": [{"n": {"$numberLong": "1"}}]}])";
const std::string kInsertTwo = R"([{"insert": "notes", "documents": [{"n": 2}, {"n": 3.5}]}])";

// --- file names and directories ---------------------------------------------------

TEST(ScriptNames, WhatNamesAMigration) {
  struct Row {
    std::string name;
    bool migration;
    uint64_t version;
    std::string title;
    bool up;
  };
  const Row rows[] = {
      {"1_init.up.json", true, 1, "init", true},
      {"0002_add.down.json", true, 2, "add", false},
      {"20240101120000_x.up.sql", true, 20240101120000ull, "x", true},
      {"3_.up.", true, 3, "", true},
      {"4_a.up.b.down.json", true, 4, "a.up.b", false},
      {"5_a.down.b.up.json", true, 5, "a.down.b", true},
      {"6_no_direction.json", false, 0, "", false},
      {"x_1.up.json", false, 0, "", false},
      {"7.up.json", false, 0, "", false},
      {"README.md", false, 0, "", false},
      {"99999999999999999999_big.up.json", false, 0, "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseScriptName(r.name);
    ASSERT_EQ(got.has_value(), r.migration);
    if (!got) continue;
    EXPECT_EQ(got->version, r.version);
    EXPECT_EQ(got->title, r.title);
    EXPECT_EQ(got->up, r.up);
  }
}

TEST(FileSource, OrdersVersionsAndRefusesDuplicates) {
  Scripts s;
  s.Add("10_c.up.json", "[]").Add("2_b.down.json", "[]").Add("1_a.up.json", "[]");
  s.Add("1_a.down.json", "[]").Add("notes.txt", "");
  std::filesystem::create_directory(s.dir.Join("7_dir.up.json"));
  auto src = FileSource::Open("file://" + s.path());
  ASSERT_TRUE(src.ok()) << src.error().message();
  EXPECT_EQ(src->First(), 1u);
  EXPECT_EQ(src->Next(1), 2u);
  EXPECT_EQ(src->Next(2), 10u);
  EXPECT_EQ(src->Next(10), std::nullopt);
  EXPECT_FALSE(src->UpPath(2).has_value());
  EXPECT_EQ(src->UpPath(10), s.path() + "/10_c.up.json");

  s.Add("10_again.up.json", "[]");
  auto dup = FileSource::Open("file://" + s.path());
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message().find("duplicate migration file: 10_"), std::string::npos);

  auto missing = FileSource::Open("file://" + s.dir.Join("nowhere"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + s.dir.Join("nowhere") + ": No such file or directory");
}

// --- the runner ------------------------------------------------------------------------

TEST(Migrate, AppliesPendingScriptsInOrderThenHasNothingToDo) {
  Scripts s;
  s.Add("1_counters.up.json", kCounters).Add("1_counters.down.json", "[]");
  s.Add("2_one.up.json", kInsertOne);
  s.Add("3_only_down.down.json", "[]");
  s.Add("4_two.up.json", kInsertTwo);
  const std::string name = FreshDb();
  Db db(name);
  ASSERT_EQ(Up(s.path(), Store().MongoDsn(name)), "");
  EXPECT_EQ(db.Version(), VersionDoc(4, false));
  EXPECT_EQ(db.Docs("notes"),
            (std::vector<std::string>{R"({ "n" : { "$numberLong" : "1" } })",
                                      R"({ "n" : { "$numberInt" : "2" } })",
                                      R"({ "n" : { "$numberDouble" : "3.5" } })"}));
  auto indexes = db.IndexNames("increment");
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "type_unique"), indexes.end());
  // The lock is taken and given back.
  EXPECT_TRUE(db.Docs("migrate_advisory_lock").empty());
  indexes = db.IndexNames("migrate_advisory_lock");
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "lock_unique_key"), indexes.end());

  EXPECT_EQ(Up(s.path(), Store().MongoDsn(name)), "no change");
  // A new script is all that runs next time.
  s.Add("5_three.up.json", R"([{"insert": "notes", "documents": [{"n": 4}]}])");
  ASSERT_EQ(Up(s.path(), Store().MongoDsn(name)), "");
  EXPECT_EQ(db.Docs("notes").size(), 4u);
  EXPECT_EQ(db.Version(), VersionDoc(5, false));
}

// A script that fails leaves its version dirty, and a dirty database is
// refused until it is repaired.
TEST(Migrate, AFailingScriptLeavesTheDatabaseDirty) {
  struct Case {
    std::string name, script, error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "[{\"insert\": ", "unmarshaling json error: 2_bad.up.json: "},
      {"not an array", R"({"insert": "notes", "documents": [{}]})",
       "unmarshaling json error: 2_bad.up.json is not a JSON array of commands"},
      {"not documents", "[1, 2]",
       "unmarshaling json error: 2_bad.up.json: element 0 is not a command document"},
      {"refused by the store", R"([{"noSuchCommand": 1}])",
       R"(failed to execute command { "noSuchCommand" : 1 } of 2_bad.up.json: )"},
      {"second command refused", R"([{"insert": "notes", "documents": [{"n": 9}]}, {"drop": 5}])",
       R"(failed to execute command { "drop" : 5 } of 2_bad.up.json: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripts s;
    s.Add("1_one.up.json", kInsertOne)
        .Add("2_bad.up.json", c.script)
        .Add("3_two.up.json", kInsertTwo);
    const std::string name = FreshDb();
    Db db(name);
    std::string got = Up(s.path(), Store().MongoDsn(name));
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << got;
    EXPECT_EQ(db.Version(), VersionDoc(2, true));
    EXPECT_EQ(Up(s.path(), Store().MongoDsn(name)),
              "Dirty database version 2. Fix and force version.");
    EXPECT_TRUE(db.Docs("migrate_advisory_lock").empty())
        << "the lock is given back after a failure";
  }
}

TEST(Migrate, RecordedVersionUnknownToTheDirectory) {
  Scripts s;
  s.Add("1_one.up.json", kInsertOne);
  const std::string name = FreshDb();
  Db db(name);
  db.Insert("schema_migrations", R"({"version": 7, "dirty": false})");
  EXPECT_EQ(Up(s.path(), Store().MongoDsn(name)),
            "no migration found for version 7 in " + s.path());
  Scripts empty;
  EXPECT_EQ(Up(empty.path(), Store().MongoDsn(FreshDb())),
            "first " + empty.path() + ": file does not exist");
}

TEST(Migrate, AdvisoryLockAndDsnOptions) {
  Scripts s;
  s.Add("1_one.up.json", kInsertOne);
  const std::string name = FreshDb();
  Db db(name);
  // Another runner holds the lock.
  db.Insert("migrate_advisory_lock", R"({"locking_key": 0, "pid": 1, "hostname": "elsewhere"})");
  const std::string dsn = Store().MongoDsn(name);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Up(s.path(), dsn + "&x-advisory-lock-timeout=1"), "open: can't acquire lock");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Without locking the lock is not looked at; the version goes where asked.
  ASSERT_EQ(Up(s.path(), dsn + "&x-advisory-locking=false&x-migrations-collection=versions"), "");
  EXPECT_EQ(db.Version("versions"), VersionDoc(1, false));
  EXPECT_EQ(db.Docs("migrate_advisory_lock").size(), 1u);

  const std::pair<std::string, std::string> refused[] = {
      {"&x-advisory-locking=maybe", "open: x-advisory-locking: not a truth value: \"maybe\""},
      {"&x-advisory-lock-timeout=soon", "open: x-advisory-lock-timeout: not a number: \"soon\""},
      {"&x-transaction-mode=true",
       "open: x-transaction-mode: scripts cannot run inside a transaction here"},
  };
  for (const auto& [query, error] : refused) EXPECT_EQ(Up(s.path(), dsn + query), error) << query;
  EXPECT_EQ(Up(s.path(), "mongodb://127.0.0.1:" + std::to_string(Store().mongo_port()) +
                             "/?authSource=admin"),
            "open: no database name");
}

// --- the start-up migrations --------------------------------------------------------------

TEST(AppMongoMiration, EntriesRunInOrderAndScriptFailuresDoNotStopTheNext) {
  Scripts broken, good;
  broken.Add("1_bad.up.json", "nope");
  good.Add("1_one.up.json", kInsertOne);
  const std::string first = FreshDb(), second = FreshDb();
  const std::string config = broken.path() + "==" + Store().MongoDsn(first) + "&&" + good.path() +
                             "==" + Store().MongoDsn(second);
  int failed = -1;
  {
    testing::CapturedOutput out(1);
    ASSERT_TRUE(ApplyMongoMigrations(config, &failed).ok());
    EXPECT_EQ(failed, 1);  // the broken script's entry
    EXPECT_EQ(out.Text(), "mongo_migrations_dbs:  [" + broken.path() +
                              "==" + Store().MongoDsn(first) + " " + good.path() +
                              "==" + Store().MongoDsn(second) +
                              "]\n"
                              "mongo_migrations_file_source:  file://" +
                              broken.path() +
                              "\n"
                              "mongo-migration up err=>unmarshaling json error: 1_bad.up.json is "
                              "not a JSON array of commands\n"
                              "mongo_migrations_file_source:  file://" +
                              good.path() + "\n");
  }
  EXPECT_EQ(Db(second).Version(), VersionDoc(1, false));
  // The second time every entry has its say: dirty, and nothing to do,
  // which is no failure.
  testing::CapturedOutput out(1);
  ASSERT_TRUE(ApplyMongoMigrations(config, &failed).ok());
  EXPECT_EQ(failed, 1);
  ASSERT_TRUE(ApplyMongoMigrations(good.path() + "==" + Store().MongoDsn(second), &failed).ok());
  EXPECT_EQ(failed, 0);
  EXPECT_NE(
      out.Text().find("mongo-migration up err=>Dirty database version 1. Fix and force version.\n"),
      std::string::npos);
  EXPECT_NE(out.Text().find("mongo-migration up err=>no change\n"), std::string::npos)
      << out.Text();
}

TEST(AppMongoMiration, FailuresThatStopTheWork) {
  Scripts good;
  good.Add("1_one.up.json", kInsertOne);
  const std::string applied = FreshDb();
  const std::string port = std::to_string(Store().mongo_port());
  struct Case {
    std::string config, error;
  };
  const std::vector<Case> cases = {
      {good.path() + "==" + Store().MongoDsn(applied) + "&&no-separator",
       "mongo-migration config err=>no-separator"},
      {"a==b==c", "mongo-migration config err=>a==b==c"},
      {"mongodb://u:s3cret@127.0.0.1:" + port + "/db",
       "mongo-migration config err=>mongodb://u:******@127.0.0.1:" + port + "/db"},
      {good.path() + "==mongodb://127.0.0.1:" + port + "/?authSource=admin",
       "mongo-migration open err=>no database name"},
      {good.path() + "==mongodb://127.0.0.1:" + std::to_string(testing::FreePort()) +
           "/db?serverSelectionTimeoutMS=300",
       "mongo-migration open err=>"},
      {good.dir.Join("missing") + "==" + Store().MongoDsn(FreshDb()),
       "mongo-migration new instance err=>open " + good.dir.Join("missing") +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    testing::CapturedOutput out(1);
    Status st = ApplyMongoMigrations(c.config);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().substr(0, c.error.size()), c.error) << st.error().message();
    EXPECT_EQ(out.Text().find("s3cret"), std::string::npos) << out.Text();
  }
  // The entry before the malformed one was applied.
  EXPECT_EQ(Db(applied).Version(), VersionDoc(1, false));
  testing::CapturedOutput out(1);
  EXPECT_TRUE(ApplyMongoMigrations("").ok());
  EXPECT_EQ(out.Text(), "");
}

// --- side by side with the Go migration tool -----------------------------------------------

// The Go tool's command line, built by scripts/setup into .deps/bin.
testing::RunResult GoMigrate(const std::string& dir, const std::string& dsn,
                             std::vector<std::string> command) {
  std::vector<std::string> argv = {"migrate", "-path", dir, "-database", dsn};
  argv.insert(argv.end(), command.begin(), command.end());
  return testing::Run(argv, {}, 60s);
}

TEST(GoMigrateInterop, EitherRunnerContinuesTheOther) {
  Scripts s;
  s.Add("1_counters.up.json", kCounters)
      .Add("1_counters.down.json", R"([{"dropIndexes": "increment", "index": "type_unique"}])");
  s.Add("2_one.up.json", kInsertOne)
      .Add("2_one.down.json", R"([{"delete": "notes", "deletes": [{"q": {}, "limit": 0}]}])");
  s.Add("3_two.up.json", kInsertTwo);

  // The Go tool first, then ours.
  {
    const std::string name = FreshDb();
    const std::string dsn = Store().MongoDsn(name);
    Db db(name);
    auto go = GoMigrate(s.path(), dsn, {"up", "2"});
    ASSERT_EQ(go.status, 0) << "is the migrate tool on PATH (scripts/setup builds it)?\n"
                            << go.out << go.err;
    EXPECT_EQ(db.Version(), VersionDoc(2, false));
    ASSERT_EQ(Up(s.path(), dsn), "");
    EXPECT_EQ(db.Version(), VersionDoc(3, false));
    EXPECT_EQ(db.Docs("notes").size(), 3u);
    auto again = GoMigrate(s.path(), dsn, {"up"});
    EXPECT_NE((again.out + again.err).find("no change"), std::string::npos)
        << again.out << again.err;
  }
  // Ours first, then the Go tool, down and up again.
  {
    Scripts firstTwo;
    firstTwo.Add("1_counters.up.json", kCounters).Add("2_one.up.json", kInsertOne);
    const std::string name = FreshDb();
    const std::string dsn = Store().MongoDsn(name);
    Db db(name);
    ASSERT_EQ(Up(firstTwo.path(), dsn), "");
    auto go = GoMigrate(s.path(), dsn, {"up"});
    ASSERT_EQ(go.status, 0) << go.out << go.err;
    EXPECT_EQ(db.Version(), VersionDoc(3, false));
    EXPECT_EQ(db.Docs("notes").size(), 3u);
    auto version = GoMigrate(s.path(), dsn, {"version"});
    EXPECT_NE((version.out + version.err).find("3"), std::string::npos);
    EXPECT_EQ(Up(s.path(), dsn), "no change");
  }
  // A database left dirty by ours is refused by the Go tool; forced clean
  // there, ours goes on from that version.
  {
    Scripts broken;
    broken.Add("1_counters.up.json", kCounters).Add("2_bad.up.json", "[{\"drop\": 5}]");
    const std::string name = FreshDb();
    const std::string dsn = Store().MongoDsn(name);
    Db db(name);
    EXPECT_NE(Up(broken.path(), dsn), "");
    auto go = GoMigrate(s.path(), dsn, {"up"});
    EXPECT_NE(go.status, 0);
    EXPECT_NE((go.out + go.err).find("Dirty database version 2"), std::string::npos)
        << go.out << go.err;
    ASSERT_EQ(GoMigrate(s.path(), dsn, {"force", "1"}).status, 0);
    EXPECT_EQ(db.Version(), VersionDoc(1, false));
    ASSERT_EQ(Up(s.path(), dsn), "");
    EXPECT_EQ(db.Version(), VersionDoc(3, false));
  }
}

// The lock of one runner keeps the other out.
TEST(GoMigrateInterop, TheyShareTheAdvisoryLock) {
  Scripts s;
  s.Add("1_one.up.json", kInsertOne);
  const std::string name = FreshDb();
  const std::string dsn = Store().MongoDsn(name);
  auto target = MongoTarget::Open(dsn);
  ASSERT_TRUE(target.ok()) << target.error().message();
  ASSERT_TRUE((*target)->Lock().ok());
  auto go = GoMigrate(s.path(), dsn + "&x-advisory-lock-timeout=1", {"up"});
  EXPECT_NE(go.status, 0);
  EXPECT_NE((go.out + go.err).find("can't acquire lock"), std::string::npos) << go.out << go.err;
  ASSERT_TRUE((*target)->Unlock().ok());
  go = GoMigrate(s.path(), dsn, {"up"});
  EXPECT_EQ(go.status, 0) << go.out << go.err;
  EXPECT_EQ(Db(name).Version(), VersionDoc(1, false));
}

}  // namespace
}  // namespace tolva::migrate
