#include "db/repo/repo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/doc_json.h"
#include "db/model/bill.h"
#include "db/repo/filter.h"
#include "db/repo/ids.h"
#include "support/peers.h"

namespace tolva::repo {
namespace {

using codec::DocToJson;
using codec::Document;

// One FerretDB for the whole program; each test works in collections named
// after itself, so tests never see each other's documents.
class RepoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers_) {
      peers_ = new testing::Peers(testing::Peers::MongoOnly());
    }
    if (!mongo_) {
      auto m = db::MongoDB::Connect(peers_->MongoDsn("repo"));
      ASSERT_TRUE(m.ok()) << m.error().message();
      mongo_ = new std::shared_ptr<db::MongoDB>(*m);
    }
  }

  RepoSession Session() const { return RepoSession(*mongo_); }
  std::string Coll(const std::string& suffix = "") const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->name()) + suffix;
  }
  // Inserts a document given as JSON-ish BSON built by the caller.
  std::string Add(const std::string& coll, const Document& doc) {
    auto id = RepoAddDoc(Session(), coll, doc);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }

  static testing::Peers* peers_;
  static std::shared_ptr<db::MongoDB>* mongo_;
};

testing::Peers* RepoTest::peers_ = nullptr;
std::shared_ptr<db::MongoDB>* RepoTest::mongo_ = nullptr;

Document Json(const char* json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
  if (!b) throw std::runtime_error(std::string("bad test JSON: ") + error.message);
  return Document::Adopt(b);
}

Document Oid(const std::string& key, const std::string& hex) {
  Document d;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, hex.c_str());
  bson_append_oid(d.get(), key.c_str(), -1, &oid);
  return d;
}

// The values of integer member `key` of each document, in order.
std::vector<int> Values(const std::vector<Document>& docs, const char* key = "n") {
  std::vector<int> out;
  for (const Document& d : docs) {
    bson_iter_t it;
    out.push_back(bson_iter_init_find(&it, d.get(), key) ? bson_iter_as_int64(&it) : -1);
  }
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(RepoTest, PageSearchPaging) {
  const std::string coll = Coll();
  for (int i = 1; i <= 25; ++i) {
    Add(coll, Json(("{\"n\":" + std::to_string(i) + ",\"kind\":\"k\"}").c_str()));
  }
  struct Case {
    int64_t page, size;
    std::vector<int> want;
  } cases[] = {
      {1, 10, Range(1, 10)},
      {2, 10, Range(11, 20)},
      {3, 10, Range(21, 25)},
      {4, 10, {}},
      {1, 0, Range(1, 25)},
      {7, -3, Range(1, 25)},
      {1, 1, {1}},
      {25, 1, {25}},
      // The last page ends the list exactly, or one short of it; or holds
      // the whole list with room to spare.
      {5, 5, Range(21, 25)},
      {1, 25, Range(1, 25)},
      {2, 24, {25}},
      {1, 30, Range(1, 25)},
      {24, 1, {24}},
  };
  for (const Case& c : cases) {
    PageSearchOptions o{.CollectName = coll,
                        .Page = c.page,
                        .Size = c.size,
                        .Query = Json(R"({"kind":"k"})"),
                        .Sort = Json(R"({"n":1})")};
    auto r = RepoPageSearch(Session(), o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Values(r->List), c.want) << c.page << "/" << c.size;
    EXPECT_EQ(r->Total, 25) << c.page << "/" << c.size;
    EXPECT_EQ(r->Page, c.page);
    EXPECT_EQ(r->Size, c.size);
  }
  // Descending sort, and an ordered sort of two keys.
  PageSearchOptions desc{.CollectName = coll, .Page = 1, .Size = 3, .Sort = Json(R"({"n":-1})")};
  auto r = RepoPageSearch(Session(), desc);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Values(r->List), (std::vector<int>{25, 24, 23}));
  desc.Sort = Json(R"({"kind":1,"n":-1})");
  r = RepoPageSearch(Session(), desc);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Values(r->List), (std::vector<int>{25, 24, 23}));
}

TEST_F(RepoTest, PageSearchNothingMatchedIsAnEmptyList) {
  const std::string coll = Coll();
  Add(coll, Json(R"({"n":1})"));
  PageSearchOptions o{.CollectName = coll, .Page = 3, .Size = 7, .Query = Json(R"({"n":2})")};
  auto r = RepoPageSearch(Session(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToJson(), R"({"list":[],"total":0,"page":3,"size":7})");
  // A collection that does not exist is no failure either.
  o.CollectName = Coll("Missing");
  r = RepoPageSearch(Session(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToJson(), R"({"list":[],"total":0,"page":3,"size":7})");
}

TEST_F(RepoTest, NegativeSkipIsRefusedByTheStore) {
  const std::string coll = Coll();
  Add(coll, Json(R"({"n":1})"));
  // Page numbers come from the URL: a product past 64 bits wraps around
  // (to a skip of -20 and -10 here) and is refused the same way.
  for (int64_t page : {int64_t{0}, int64_t{-4}, INT64_MAX, INT64_MIN}) {
    PageSearchOptions o{.CollectName = coll, .Page = page, .Size = 10};
    auto r = RepoPageSearch(Session(), o);
    ASSERT_FALSE(r.ok()) << page;
    // The store's own words, naming the skip it was sent.
    EXPECT_NE(r.error().message().find("skip"), std::string::npos) << r.error().message();
    const int64_t skip = page == INT64_MAX ? -20 : page == INT64_MIN ? -10 : 10 * (page - 1);
    EXPECT_NE(r.error().message().find("'" + std::to_string(skip) + "'"), std::string::npos)
        << r.error().message();
    std::vector<Map> docs;
    Status st = RepoDocsSearch(Session(), o, docs);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), r.error().message());
    EXPECT_TRUE(docs.empty());
  }
  // Without paging the page number does not matter.
  PageSearchOptions o{.CollectName = coll, .Page = 0, .Size = 0};
  auto r = RepoPageSearch(Session(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Total, 1);
}

TEST_F(RepoTest, ListRulesForEmptyTextAndNull) {
  const std::string coll = Coll();
  Add(coll, Json(R"({"n":1,"name":"a","tag":null})"));
  Add(coll, Json(R"({"n":2,"name":"b"})"));
  Add(coll, Json(R"({"n":3,"name":"c","tag":"x"})"));
  const Document query = Json(R"({"name":"","tag":null})");
  const std::string before = DocToJson(query);

  PageSearchOptions o{.CollectName = coll, .Query = query, .Sort = Json(R"({"n":1})")};
  auto page = RepoPageSearch(Session(), o);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(Values(page->List), (std::vector<int>{1, 2, 3}));  // both entries dropped
  EXPECT_EQ(page->Total, 3);

  std::vector<Map> docs;
  ASSERT_TRUE(RepoDocsSearch(Session(), o, docs).ok());
  EXPECT_EQ(Values(docs), (std::vector<int>{1, 2}));  // null kept: null or missing

  auto maps = RepoSeachDocsMap(
      Session(),
      DocsSearchOptions{.CollectName = coll, .Query = query, .Sort = Json(R"({"n":1})")});
  ASSERT_TRUE(maps.ok()) << maps.error().message();
  EXPECT_EQ(Values(*maps), (std::vector<int>{1, 2}));

  EXPECT_EQ(DocToJson(query), before);  // the caller's query is left alone
}

TEST_F(RepoTest, IdTextAgainstObjectIds) {
  const std::string coll = Coll();
  const std::string id = Add(coll, Json(R"({"name":"first"})"));
  Add(coll, Json(R"({"name":"second"})"));
  ASSERT_EQ(id.size(), 24u);

  struct Case {
    Document query;
    bool found;
  } cases[] = {
      {Json(("{\"_id\":\"" + id + "\"}").c_str()), true},
      {Oid("_id", id), true},  // not text: copied as it is
      {Json(R"({"_id":"not-an-id"})"), false},
      {Json(R"({"_id":""})"), false},
      {Json(R"({"_id":"000000000000000000000000"})"), false},
      {Json(("{\"_id\":\"" + id.substr(0, 23) + "g\"}").c_str()), false},
  };
  for (const Case& c : cases) {
    const std::string text = DocToJson(c.query);
    auto found =
        RepoSeachDocMap(Session(), DocSearchOptions{.CollectName = coll, .Query = c.query});
    ASSERT_TRUE(found.ok()) << text << ": " << found.error().message();
    EXPECT_EQ(found->has_value(), c.found) << text;
    if (c.found) {
      EXPECT_EQ(DocToJson(**found), "{\"_id\":\"" + id + "\",\"name\":\"first\"}");
    }
    EXPECT_EQ(DocToJson(c.query), text);
  }

  // List searches compare an "_id" text as text: no stored ObjectID matches.
  PageSearchOptions o{.CollectName = coll, .Query = Json(("{\"_id\":\"" + id + "\"}").c_str())};
  auto page = RepoPageSearch(Session(), o);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->List.empty());
  EXPECT_EQ(page->Total, 0);
  o.Query = Oid("_id", id);
  page = RepoPageSearch(Session(), o);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 1);
}

TEST_F(RepoTest, SeachDocSortProjectionAndFailures) {
  const std::string coll = Coll();
  for (int i = 1; i <= 3; ++i) {
    Add(coll, Json(("{\"n\":" + std::to_string(i) + ",\"kind\":\"k\",\"name\":\"x" +
                    std::to_string(i) + "\"}")
                       .c_str()));
  }
  DocSearchOptions o{.CollectName = coll,
                     .Query = Json(R"({"kind":"k"})"),
                     .Project = {"n", "n"},
                     .Sort = Json(R"({"n":-1})")};
  auto doc = RepoSeachDocMap(Session(), o);
  ASSERT_TRUE(doc.ok() && *doc);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, (*doc)->get()));
  std::vector<std::string> keys;
  while (bson_iter_next(&it)) keys.push_back(bson_iter_key(&it));
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "n"}));
  EXPECT_EQ(Values({**doc}), (std::vector<int>{3}));

  o.Sort = Json(R"({"n":1})");
  auto first = RepoSeachDocMap(Session(), o);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ(Values({**first}), (std::vector<int>{1}));

  // A search the store refuses: the failure, from every form.
  o.Query = Json(R"({"n":{"$nosuchop":1}})");
  auto refused = RepoSeachDocMap(Session(), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().message().empty());
  auto docs = RepoSeachDocsMap(Session(), DocsSearchOptions{.CollectName = coll, .Query = o.Query});
  ASSERT_FALSE(docs.ok());
  EXPECT_EQ(docs.error().message(), refused.error().message());
  auto page = RepoPageSearch(
      Session(), PageSearchOptions{.CollectName = coll, .Page = 1, .Size = 10, .Query = o.Query});
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message(), refused.error().message());
}

TEST_F(RepoTest, ProjectionInListSearches) {
  const std::string coll = Coll();
  Add(coll, Json(R"({"name":"a","price":2.5,"remark":"r"})"));
  PageSearchOptions o{.CollectName = coll, .Page = 1, .Size = 10, .Project = {"price", "name"}};
  auto page = RepoPageSearch(Session(), o);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->List.size(), 1u);
  // Only the projected keys and "_id", in stored order.
  std::string json = DocToJson(page->List[0]);
  EXPECT_EQ(json.substr(json.find(",")), R"(,"name":"a","price":2.5})");
  auto docs =
      RepoSeachDocsMap(Session(), DocsSearchOptions{.CollectName = coll, .Project = {"remark"}});
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 1u);
  json = DocToJson((*docs)[0]);
  EXPECT_EQ(json.substr(json.find(",")), R"(,"remark":"r"})");
}

TEST_F(RepoTest, AddDocIds) {
  const std::string coll = Coll();
  // Generated: an ObjectID, first in the stored document.
  const std::string id = Add(coll, Json(R"({"name":"gen"})"));
  auto doc = RepoSeachDocMap(
      Session(), DocSearchOptions{.CollectName = coll, .Query = Json(R"({"name":"gen"})")});
  ASSERT_TRUE(doc.ok() && *doc);
  EXPECT_EQ(DocToJson(**doc), "{\"_id\":\"" + id + "\",\"name\":\"gen\"}");
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, (*doc)->get()) && bson_iter_next(&it));
  EXPECT_TRUE(BSON_ITER_HOLDS_OID(&it));

  // Given: kept.
  const std::string given = "65a1b2c3d4e5f60718293a4b";
  Document with_id = Oid("_id", given);
  bson_append_utf8(with_id.get(), "name", -1, "given", -1);
  EXPECT_EQ(Add(coll, with_id), given);
  // The same id again: the store's refusal.
  auto dup = RepoAddDoc(Session(), coll, with_id);
  ASSERT_FALSE(dup.ok());
  EXPECT_FALSE(dup.error().message().empty());

  // Not an ObjectID: a fault, and nothing is written.
  EXPECT_THROW((void)RepoAddDoc(Session(), coll, Json(R"({"_id":"text-id","name":"bad"})")),
               std::logic_error);
  auto page = RepoPageSearch(Session(), PageSearchOptions{.CollectName = coll});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 2);
}

TEST_F(RepoTest, DeleteSummaries) {
  const std::string coll = Coll();
  const std::string id = Add(coll, Json(R"({"n":1})"));
  Add(coll, Json(R"({"n":2})"));
  struct Case {
    std::string id;
    const char* want;
  } cases[] = {
      {"bad", R"({"DeletedCount":0})"},
      {"", R"({"DeletedCount":0})"},
      {"000000000000000000000000", R"({"DeletedCount":0})"},
      {id, R"({"DeletedCount":1})"},
      {id, R"({"DeletedCount":0})"},
  };
  for (const Case& c : cases) {
    auto r = RepoDeleteDoc(Session(), coll, c.id);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->ToJson(), c.want) << c.id;
  }
  auto page = RepoPageSearch(Session(), PageSearchOptions{.CollectName = coll});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(Values(page->List), (std::vector<int>{2}));
}

TEST_F(RepoTest, UpdateSummariesAndSetSemantics) {
  const std::string coll = Coll();
  const std::string id = Add(coll, Json(R"({"name":"old","remark":"keep","n":1})"));
  Add(coll, Json(R"({"name":"other","n":2})"));

  struct Case {
    std::string id;
    const char* value;
    const char* want;
  } cases[] = {
      {id, R"({"name":"new"})",
       R"({"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null})"},
      {id, R"({"name":"new"})",
       R"({"MatchedCount":1,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null})"},
      // Every member empty: nothing to set, nothing changes.
      {id, "{}", R"({"MatchedCount":1,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null})"},
      {"bad", R"({"name":"x"})",
       R"({"MatchedCount":0,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null})"},
      {"65a1b2c3d4e5f60718293a4b", R"({"name":"x"})",
       R"({"MatchedCount":0,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null})"},
  };
  for (const Case& c : cases) {
    auto r = RepoUpdateSetDoc(Session(), coll, c.id, Json(c.value));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->ToJson(), c.want) << c.id << " " << c.value;
  }
  // A record's empty members are left out of its BSON, so they cannot clear
  // what is stored; the other document is untouched.
  auto doc = RepoSeachDocMap(
      Session(),
      DocSearchOptions{.CollectName = coll, .Query = Json(("{\"_id\":\"" + id + "\"}").c_str())});
  ASSERT_TRUE(doc.ok() && *doc);
  EXPECT_EQ(DocToJson(**doc), "{\"_id\":\"" + id + R"(","name":"new","remark":"keep","n":1})");
  auto other = RepoSeachDocMap(Session(),
                               DocSearchOptions{.CollectName = coll, .Query = Json(R"({"n":2})")});
  ASSERT_TRUE(other.ok() && *other);
  EXPECT_NE(DocToJson(**other).find("\"name\":\"other\""), std::string::npos);
}

TEST_F(RepoTest, UpdateSetDocsProps) {
  const std::string coll = Coll();
  const std::string id = Add(coll, Json(R"({"kind":"k","n":1})"));
  Add(coll, Json(R"({"kind":"k","n":2})"));
  Add(coll, Json(R"({"kind":"j","n":3})"));
  struct Case {
    Document query;
    const char* want;
  } cases[] = {
      {Json(R"({"kind":"k"})"),
       R"({"MatchedCount":2,"ModifiedCount":2,"UpsertedCount":0,"UpsertedID":null})"},
      {Json(("{\"_id\":\"" + id + "\"}").c_str()),  // text read as an ObjectID
       R"({"MatchedCount":1,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null})"},
      {Json(R"({"_id":"bad"})"),
       R"({"MatchedCount":0,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null})"},
  };
  for (const Case& c : cases) {
    auto r =
        RepoUpdateSetDocsProps(Session(), DocFilterOptions{.CollectName = coll, .Query = c.query},
                               Json(R"({"done":true})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->ToJson(), c.want) << DocToJson(c.query);
  }
  auto docs = RepoSeachDocsMap(Session(), DocsSearchOptions{.CollectName = coll,
                                                            .Query = Json(R"({"done":true})"),
                                                            .Sort = Json(R"({"n":1})")});
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(Values(*docs), (std::vector<int>{1, 2}));
}

TEST_F(RepoTest, DbOptionSelectsAnotherDatabase) {
  const std::string coll = Coll();
  const std::string other_db = "repo_other";
  Add(coll, Json(R"({"n":1,"where":"default"})"));
  {
    db::Collection c = (*mongo_)->GetDbCollection(other_db, coll);
    Document d = Json(R"({"n":2,"where":"other"})");
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), d.get(), nullptr, nullptr, &error))
        << error.message;
  }
  for (const std::string& db : {std::string(), other_db}) {
    const int want = db.empty() ? 1 : 2;
    auto page = RepoPageSearch(Session(), PageSearchOptions{.Db = db, .CollectName = coll});
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(Values(page->List), std::vector<int>{want}) << db;
    std::vector<Map> docs;
    ASSERT_TRUE(
        RepoDocsSearch(Session(), PageSearchOptions{.Db = db, .CollectName = coll}, docs).ok());
    EXPECT_EQ(Values(docs), std::vector<int>{want}) << db;
    auto doc = RepoSeachDocMap(Session(), DocSearchOptions{.Db = db, .CollectName = coll});
    ASSERT_TRUE(doc.ok() && *doc);
    EXPECT_EQ(Values({**doc}), std::vector<int>{want}) << db;
    auto upd = RepoUpdateSetDocsProps(Session(), DocFilterOptions{.Db = db, .CollectName = coll},
                                      Json(R"({"seen":1})"));
    ASSERT_TRUE(upd.ok());
    EXPECT_EQ(upd->MatchedCount, 1);
  }
  EXPECT_GE((*mongo_)->cached_databases(), 1u);
}

TEST_F(RepoTest, PageResultJsonOfStoredDocuments) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const std::string coll = Coll();
  Document d = Oid("supplierId", "65a1b2c3d4e5f60718293a4b");
  bson_append_date_time(d.get(), "createTime", -1, 1704164645120);
  bson_append_double(d.get(), "price", -1, 0.1);
  bson_append_int64(d.get(), "count", -1, 3);
  bson_append_utf8(d.get(), "name", -1, "<纸>", -1);
  const std::string id = Add(coll, d);
  auto page =
      RepoPageSearch(Session(), PageSearchOptions{.CollectName = coll, .Page = 1, .Size = 10});
  ASSERT_TRUE(page.ok());
  const std::string json = page->ToJson();
  unsetenv("TZ");
  tzset();
  // The stored document as stored: "_id" first, then the keys in the order
  // they were written (not sorted).
  EXPECT_EQ(json, "{\"list\":[{\"_id\":\"" + id +
                      R"(","supplierId":"65a1b2c3d4e5f60718293a4b",)"
                      R"("createTime":"2024-01-02T11:04:05.12+08:00","price":0.1,"count":3,)"
                      R"("name":"\u003c纸\u003e"}],"total":1,"page":1,"size":10})");
}

// A small stored record of this test's own, through the record codec.
struct Note {
  ObjectId Id{};
  std::string Title{};
  std::string Remark{};
  int64_t Count = 0;
  static const model::Table& Fields() {
    static const model::Table table = model::TableBuilder<Note>("Note")
                                          .Add("_id", &Note::Id)
                                          .Add("title", &Note::Title)
                                          .Add("remark", &Note::Remark)
                                          .Add("count", &Note::Count)
                                          .Build();
    return table;
  }
};

TEST_F(RepoTest, RecordsInAndOut) {
  const std::string coll = Coll();
  const std::string id = Add(coll, codec::ToBson(Note{.Title = "t", .Remark = "r", .Count = 2}));
  Add(coll, Json(R"({"title":"wrong type","count":"many"})"));

  auto note = RepoSeachDoc<Note>(
      Session(),
      DocSearchOptions{.CollectName = coll, .Query = Json(("{\"_id\":\"" + id + "\"}").c_str())});
  ASSERT_TRUE(note.ok()) << note.error().message();
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ((*note)->Id.Hex(), id);
  EXPECT_EQ((*note)->Title, "t");
  EXPECT_EQ((*note)->Count, 2);

  // Nothing matched: nothing, and no failure.
  note = RepoSeachDoc<Note>(
      Session(), DocSearchOptions{.CollectName = coll, .Query = Json(R"({"_id":"bad"})")});
  ASSERT_TRUE(note.ok());
  EXPECT_FALSE(note->has_value());

  // A stored document the record cannot hold: a failure, not "found".
  note = RepoSeachDoc<Note>(
      Session(), DocSearchOptions{.CollectName = coll, .Query = Json(R"({"title":"wrong type"})")});
  ASSERT_FALSE(note.ok());
  EXPECT_NE(note.error().message().find("count"), std::string::npos) << note.error().message();

  // An update from a record with an empty member keeps the stored value.
  auto upd = RepoUpdateSetDoc(Session(), coll, id, codec::ToBson(Note{.Title = "t2"}));
  ASSERT_TRUE(upd.ok()) << upd.error().message();
  EXPECT_EQ(upd->ModifiedCount, 1);
  std::vector<Note> notes{Note{}, Note{}};
  Status st = RepoDocsSearch(
      Session(), PageSearchOptions{.CollectName = coll, .Query = Json(R"({"count":2})")}, notes);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Title, "t2");
  EXPECT_EQ(notes[0].Remark, "r");
  EXPECT_FALSE(RepoDocsSearch(Session(), PageSearchOptions{.CollectName = coll}, notes).ok());
}

// A record that names where it is stored, in a database of its own.
struct Aimed {
  ObjectId Id{};
  std::string Title{};
  static constexpr model::Collection kCollection{"AimedNotes", "repo_aimed"};
  static const model::Table& Fields() {
    static const model::Table table = model::TableBuilder<Aimed>("Aimed")
                                          .Add("_id", &Aimed::Id)
                                          .Add("title", &Aimed::Title)
                                          .Build();
    return table;
  }
};

TEST_F(RepoTest, TypedFormsSearchTheRecordsOwnCollection) {
  {
    db::Collection c = (*mongo_)->GetDbCollection("repo_aimed", "AimedNotes");
    Document d = codec::ToBson(Aimed{.Title = "there"});
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), d.get(), nullptr, nullptr, &error))
        << error.message;
  }
  Add(Coll(), codec::ToBson(Aimed{.Title = "here"}));
  auto there = RepoSeachDoc<Aimed>(Session(), {});
  ASSERT_TRUE(there.ok() && *there) << (there.ok() ? "" : there.error().message());
  EXPECT_EQ((*there)->Title, "there");
  // Options that name a collection are taken as they are.
  auto here = RepoSeachDoc<Aimed>(Session(), {.CollectName = Coll()});
  ASSERT_TRUE(here.ok() && *here);
  EXPECT_EQ((*here)->Title, "here");
  std::vector<Aimed> all;
  ASSERT_TRUE(RepoDocsSearch(Session(), PageSearchOptions{}, all).ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Title, "there");
  auto page = RepoPageSearch<Aimed>(Session(), {.Page = 1, .Size = 10});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 1);
}

// The builder's forms as the store reads them.
TEST_F(RepoTest, BuiltFiltersSelect) {
  const std::string coll = Coll();
  const ObjectId plan = IdFromText("65a1b2c3d4e5f60718293a4b");
  const ObjectId supplier = IdFromText("65a1b2c3d4e5f60718293a4c");
  const int64_t day = 1709222400000;  // a local midnight, as a bill list computes it
  struct Row {
    int n;
    std::vector<std::string> categorys;
    ObjectId plan, supplier;
    int64_t created;
  } rows[] = {
      {1, {"纸", "箱"}, plan, {}, day - 1},
      {2, {"箱"}, {}, supplier, day},
      {3, {"胶"}, plan, supplier, day + 86399999},
      {4, {}, {}, {}, day + 86400000},
  };
  std::vector<std::string> ids;
  for (const Row& r : rows) {
    Doc d("n", r.n);
    if (!r.categorys.empty()) d.Add("categorys", r.categorys);
    if (!r.plan.IsZero()) d.Add("planId", r.plan);
    if (!r.supplier.IsZero()) d.Add("supplierId", r.supplier);
    d.Add("createTime", Time::FromMillis(r.created));
    ids.push_back(Add(coll, d));
  }
  struct Case {
    const char* what;
    Map filter;
    std::vector<int> want;
  } cases[] = {
      {"$in on a list", Doc("categorys", In(std::vector<std::string>{"箱", "胶"})), {1, 2, 3}},
      {"$in of ids",
       Doc("_id", In(std::vector<ObjectId>{IdFromText(ids[3]), IdFromText(ids[0])})),
       {1, 4}},
      {"a day, both ends in",
       Doc("createTime", Between(Time::FromMillis(day), Time::FromMillis(day + 86399999))),
       {2, 3}},
      {"$or", Or(Doc("planId", plan), Doc("supplierId", supplier)), {1, 2, 3}},
      {"$or beside an entry", Doc("n", Gt(1)).Add("$or", Array(Doc("planId", plan))), {3}},
      {"$ne on a list", Doc("categorys", Ne("箱")), {3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<Map> docs;
    Status st = RepoDocsSearch(
        Session(), PageSearchOptions{.CollectName = coll, .Query = c.filter, .Sort = Doc("n", 1)},
        docs);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().message();
    EXPECT_EQ(Values(docs), c.want) << c.what;
  }
}

// The store step behind serial numbers. It is a single store command;
// FerretDB (the test store) runs it as a read and a write, so only its
// results are checked here, one call at a time.
TEST_F(RepoTest, FindAndModifyAdvancesAndCreatesCounters) {
  const std::string coll = Coll();
  auto next = [&](const std::string& letter) {
    return RepoFindAndModify<model::Increment>(Session(), {.CollectName = coll,
                                                           .Query = Doc("type", letter),
                                                           .Update = Doc("$inc", Doc("index", 1)),
                                                           .Upsert = true,
                                                           .ReturnNew = true});
  };
  struct Case {
    const char* letter;
    int32_t want;
  } cases[] = {{"CG", 1}, {"CG", 2}, {"WX", 1}, {"CG", 3}, {"WX", 2}};
  for (const Case& c : cases) {
    auto r = next(c.letter);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value()) << c.letter;
    EXPECT_EQ((*r)->Type, c.letter);
    EXPECT_EQ((*r)->Index, c.want) << c.letter;
  }
  std::vector<model::Increment> counters;
  ASSERT_TRUE(
      RepoDocsSearch(Session(), {.CollectName = coll, .Sort = Doc("type", 1)}, counters).ok());
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters[0].Index, 3);
  EXPECT_EQ(counters[1].Index, 2);

  // Without ReturnNew: the document as it was. Without a match and without
  // Upsert: nothing, and nothing is created.
  auto before = RepoFindAndModify(
      Session(),
      {.CollectName = coll, .Query = Doc("type", "CG"), .Update = Doc("$inc", Doc("index", 1))});
  ASSERT_TRUE(before.ok()) << before.error().message();
  ASSERT_TRUE(before->has_value());
  model::Increment was;
  ASSERT_TRUE(codec::FromBson((*before)->get(), was).ok());
  EXPECT_EQ(was, counters[0]);  // index 3, not 4
  auto none = RepoFindAndModify(
      Session(),
      {.CollectName = coll, .Query = Doc("type", "ZZ"), .Update = Doc("$inc", Doc("index", 1))});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  std::vector<Map> all;
  ASSERT_TRUE(RepoDocsSearch(Session(), {.CollectName = coll}, all).ok());
  EXPECT_EQ(all.size(), 2u);
  // Sort decides which of several matches changes.
  auto last = RepoFindAndModify(Session(), {.CollectName = coll,
                                            .Query = Doc(),
                                            .Sort = Doc("type", -1),
                                            .Update = Doc("$set", Doc("seen", true)),
                                            .ReturnNew = true});
  ASSERT_TRUE(last.ok() && *last);
  EXPECT_NE(DocToJson(**last).find(R"("type":"WX")"), std::string::npos) << DocToJson(**last);
  auto refused = RepoFindAndModify(Session(), {.CollectName = coll,
                                               .Query = Doc("type", "CG"),
                                               .Update = Doc("$nosuchop", Doc("index", 1))});
  EXPECT_FALSE(refused.ok());
}

TEST_F(RepoTest, AggregateStreamsThePipelinesOutput) {
  const std::string coll = Coll();
  for (int i = 1; i <= 6; ++i) {
    Add(coll, Doc("supplier", i % 2 ? "甲" : "乙").Add("amount", 1.5 * i).Add("n", i));
  }
  AggregateOptions o{
      .CollectName = coll,
      .Pipeline = Array(Doc("$match", Doc("n", Gt(1))),
                        Doc("$group", Doc("_id", "$supplier").Add("total", Doc("$sum", "$amount"))),
                        Doc("$sort", Doc("_id", 1)))};
  std::vector<Map> docs;
  Status st = RepoAggregate(Session(), o, docs);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(DocToJson(docs[0]), R"({"_id":"乙","total":18})");
  EXPECT_EQ(DocToJson(docs[1]), R"({"_id":"甲","total":12})");
  // The sink's failure ends the stream with it.
  int taken = 0;
  st = RepoAggregate(Session(), o, [&](const bson_t*) -> Status {
    ++taken;
    return Error("enough");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "enough");
  EXPECT_EQ(taken, 1);
  // A stage the store does not know: its failure.
  o.Pipeline = Array(Doc("$nosuchstage", Doc()));
  st = RepoAggregate(Session(), o, docs);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message().empty());
}

TEST(RepoFilter, BuildsNewFilters) {
  const Document query = Json(R"({"_id":"65a1b2c3d4e5f60718293a4b","name":"","x":null,"n":1})");
  EXPECT_EQ(DocToJson(SingleDocFilter(query)),
            R"({"_id":"65a1b2c3d4e5f60718293a4b","name":"","x":null,"n":1})");
  bson_iter_t it;
  Document single = SingleDocFilter(query);
  ASSERT_TRUE(bson_iter_init_find(&it, single.get(), "_id"));
  EXPECT_TRUE(BSON_ITER_HOLDS_OID(&it));
  EXPECT_EQ(DocToJson(ListFilter(query, true)), R"({"_id":"65a1b2c3d4e5f60718293a4b","n":1})");
  EXPECT_EQ(DocToJson(ListFilter(query, false)),
            R"({"_id":"65a1b2c3d4e5f60718293a4b","x":null,"n":1})");
  Document list = ListFilter(query, true);
  ASSERT_TRUE(bson_iter_init_find(&it, list.get(), "_id"));
  EXPECT_TRUE(BSON_ITER_HOLDS_UTF8(&it));
  ASSERT_TRUE(bson_iter_init_find(&it, query.get(), "_id"));
  EXPECT_TRUE(BSON_ITER_HOLDS_UTF8(&it));
}

}  // namespace
}  // namespace tolva::repo
