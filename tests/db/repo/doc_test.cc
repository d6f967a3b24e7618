// The document builder and the projections named by a field table: what
// they build, byte for byte (types included), without a store.
#include "db/repo/doc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "db/model/records.h"
#include "db/repo/filter.h"

namespace tolva::repo {
namespace {

std::string Canonical(const Map& doc) {
  char* s = bson_as_canonical_extended_json(doc.get(), nullptr);
  std::string out = s ? s : "<invalid>";
  bson_free(s);
  return out;
}

const ObjectId kBill = ObjectId::FromHexOrZero("65a1b2c3d4e5f60718293a4b");
const ObjectId kUser = ObjectId::FromHexOrZero("0123456789abcdef01234567");
const Time kStart = Time::FromMillis(1709222400000);  // 2024-03-01T00:00:00+08:00
const Time kEnd = Time::FromMillis(1709308799999);

TEST(Doc, BuildsWhatItSays) {
  struct Case {
    const char* what;
    Map doc;
    std::string want;
  } cases[] = {
      {"text is kept whole", Doc("category", std::string("纸\0箱", 7)),
       R"({ "category" : "纸\u0000箱" })"},
      {"a literal is text, never a bool", Doc("status", "complete"),
       R"({ "status" : "complete" })"},
      {"numbers keep their width, bools stay bools",
       Doc("i", 1).Add("l", int64_t{1}).Add("d", 1.5).Add("b", false),
       R"({ "i" : { "$numberInt" : "1" }, "l" : { "$numberLong" : "1" }, )"
       R"("d" : { "$numberDouble" : "1.5" }, "b" : false })"},
      {"ids, times and null", Doc("_id", kBill).Add("createTime", kStart).Add("gone", nullptr),
       R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, )"
       R"("createTime" : { "$date" : { "$numberLong" : "1709222400000" } }, "gone" : null })"},
      {"nested documents, in the order added",
       Doc("$push", Doc("signUsers", kUser)).Add("$set", Doc("reviewed", 1)),
       R"({ "$push" : { "signUsers" : { "$oid" : "0123456789abcdef01234567" } }, )"
       R"("$set" : { "reviewed" : { "$numberInt" : "1" } } })"},
      {"$in of texts", Doc("categorys", In(std::vector<std::string>{"纸", "箱"})),
       R"({ "categorys" : { "$in" : [ "纸", "箱" ] } })"},
      {"$in of ids", Doc("_id", In(std::vector<ObjectId>{kBill, kUser})),
       R"({ "_id" : { "$in" : [ { "$oid" : "65a1b2c3d4e5f60718293a4b" }, )"
       R"({ "$oid" : "0123456789abcdef01234567" } ] } })"},
      {"$in of nothing matches nothing", Doc("_id", In(std::vector<ObjectId>{})),
       R"({ "_id" : { "$in" : [  ] } })"},
      {"$in of an Array", Doc("n", In(Array(1, 2))),
       R"({ "n" : { "$in" : [ { "$numberInt" : "1" }, { "$numberInt" : "2" } ] } })"},
      {"a range of times, both ends included", Doc("createTime", Between(kStart, kEnd)),
       R"({ "createTime" : { "$gte" : { "$date" : { "$numberLong" : "1709222400000" } }, )"
       R"("$lte" : { "$date" : { "$numberLong" : "1709308799999" } } } })"},
      {"open ranges", Doc("a", Gt(1)).Add("b", Gte(2)).Add("c", Lt(3)).Add("d", Lte(4)),
       R"({ "a" : { "$gt" : { "$numberInt" : "1" } }, "b" : { "$gte" : { "$numberInt" : "2" } }, )"
       R"("c" : { "$lt" : { "$numberInt" : "3" } }, "d" : { "$lte" : { "$numberInt" : "4" } } })"},
      {"a $ne guard", Doc("_id", kBill).Add("signUsers", Ne(kUser)),
       R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, )"
       R"("signUsers" : { "$ne" : { "$oid" : "0123456789abcdef01234567" } } })"},
      {"$or of whole filters", Or(Doc("planId", kBill), Doc("supplierId", kUser).Add("n", 1)),
       R"({ "$or" : [ { "planId" : { "$oid" : "65a1b2c3d4e5f60718293a4b" } }, )"
       R"({ "supplierId" : { "$oid" : "0123456789abcdef01234567" }, )"
       R"("n" : { "$numberInt" : "1" } } ] })"},
      {"a vector is an array", Doc("roles", std::vector<std::string>{"manager"}),
       R"({ "roles" : [ "manager" ] })"},
      {"a pipeline", Doc("p", Array(Doc("$match", Doc("status", "complete")), Doc("$limit", 1))),
       R"({ "p" : [ { "$match" : { "status" : "complete" } }, )"
       R"({ "$limit" : { "$numberInt" : "1" } } ] })"},
      {"an empty Doc", Doc(), "{ }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Canonical(c.doc), c.want) << c.what;
    EXPECT_TRUE(bson_validate(c.doc.get(), BSON_VALIDATE_NONE, nullptr)) << c.what;
  }
}

TEST(Doc, ArrayKeysCountOnPastOneDigit) {
  std::vector<int32_t> values;
  for (int32_t i = 0; i < 12; ++i) values.push_back(i * 10);
  Array a = Array::Of(values);
  EXPECT_EQ(a.size(), 12u);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, a.get()));
  int32_t i = 0;
  while (bson_iter_next(&it)) {
    EXPECT_EQ(std::string(bson_iter_key(&it)), std::to_string(i));
    EXPECT_EQ(bson_iter_int32(&it), i * 10);
    ++i;
  }
  EXPECT_EQ(i, 12);
}

TEST(Doc, ReadingAndReshapingMaps) {
  const Map query = Doc("packId", "65a1b2c3d4e5f60718293a4b")
                        .Add("planId", nullptr)
                        .Add("startTime", 5)
                        .Add("name", std::string("a\0b", 3));
  struct Case {
    const char* key;
    TextEntry::Kind kind;
    std::string text;
  } cases[] = {
      {"packId", TextEntry::kText, "65a1b2c3d4e5f60718293a4b"},
      {"planId", TextEntry::kNull, ""},
      {"startTime", TextEntry::kOther, ""},
      {"name", TextEntry::kText, std::string("a\0b", 3)},
      {"endTime", TextEntry::kAbsent, ""},
  };
  for (const Case& c : cases) {
    TextEntry e = TextAt(query, c.key);
    EXPECT_EQ(e.kind, c.kind) << c.key;
    EXPECT_EQ(e.text, c.text) << c.key;
  }
  EXPECT_EQ(Canonical(Without(query, {"startTime", "planId", "nosuch"})),
            R"({ "packId" : "65a1b2c3d4e5f60718293a4b", "name" : "a\u0000b" })");
  // Merge replaces in place and appends the rest, leaving both inputs alone.
  const Map extra = Doc("n", 1).Add("packId", kBill);
  EXPECT_EQ(Canonical(Merge(Without(query, {"planId", "startTime", "name"}), extra)),
            R"({ "packId" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, )"
            R"("n" : { "$numberInt" : "1" } })");
  EXPECT_EQ(TextAt(query, "packId").kind, TextEntry::kText);
}

// What a writer compares to know whether the store kept its write: the
// same value means the same type and bytes, so a number stored as another
// type, or a list in another order, is not held.
TEST(Doc, WhatAStoredDocumentHolds) {
  const Map stored = Doc("remark", "a")
                         .Add("count", 5)
                         .Add("signUsers", std::vector<ObjectId>{kBill, kUser})
                         .Add("items", Array(Doc("n", 1)));
  struct Case {
    const char* name;
    Map written;
    bool held;
  } cases[] = {
      {"same text", Doc("remark", "a"), true},
      {"other text", Doc("remark", "b"), false},
      {"int32 as stored", Doc("count", 5), true},
      {"the number as int64", Doc("count", int64_t{5}), false},
      {"the number as double", Doc("count", 5.0), false},
      {"same list", Doc("signUsers", std::vector<ObjectId>{kBill, kUser}), true},
      {"list in another order", Doc("signUsers", std::vector<ObjectId>{kUser, kBill}), false},
      {"shorter list", Doc("signUsers", std::vector<ObjectId>{kBill}), false},
      {"same nested document", Doc("items", Array(Doc("n", 1))), true},
      {"nested document changed", Doc("items", Array(Doc("n", 2))), false},
      {"member not stored", Doc("sendTo", "x"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Unheld(c.written, stored).empty(), c.held) << c.name;
  }
  EXPECT_TRUE(SameAt(stored, Doc("other", 1), "missing")) << "no entry in either";
  EXPECT_FALSE(SameAt(stored, Doc("other", 1), "other"));
  // Only what is not held, in the order written.
  EXPECT_EQ(Canonical(Unheld(Doc("sendTo", "x").Add("remark", "a").Add("count", 6), stored)),
            R"({ "sendTo" : "x", "count" : { "$numberInt" : "6" } })");
}

TEST(AllKeys, NamedByTheFieldTable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(AllKeys<model::Unit>(), (V{"_id", "name", "createTime"}));
  EXPECT_EQ(AllKeysBut<model::PriceCalc>({"createTime"}),
            (V{"_id", "category", "name", "remark", "param1", "param2", "param3", "param4",
               "param5", "updateTime", "isDefault"}));
  EXPECT_EQ(AllKeysBut<model::Product>({"createTime", "updateTime", "_id"}),
            (V{"name", "unit", "price", "norm", "category", "remark"}));
  // Stored keys: the plan's update time is stored as "updteTime".
  EXPECT_EQ(
      AllKeysBut<model::ProductPlan>({"updteTime", "pack"}),
      (V{"_id", "name", "thumbnail", "createUser", "total", "status", "totalPrice", "createTime"}));
  EXPECT_THROW(AllKeysBut<model::ProductPlan>({"updateTime"}), std::logic_error);
  EXPECT_THROW(AllKeysBut<model::Unit>({"nmae"}), std::logic_error);
  // A bill's keys begin with the header's thirteen, in the header's order.
  const V bill = AllKeys<model::ProduceBill>();
  const V header = AllKeys<model::BillHeader>();
  ASSERT_EQ(header.size(), 13u);
  ASSERT_GT(bill.size(), header.size());
  EXPECT_EQ(V(bill.begin(), bill.begin() + 13), header);
  EXPECT_EQ(bill[13], "confirmCount");
}

}  // namespace
}  // namespace tolva::repo
