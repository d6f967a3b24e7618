// Records <-> BSON: round trips of every record kind, the storage rule, and
// what stored documents written by others may hold.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "codec/record.h"
#include "db/model/records.h"

namespace tolva::codec {
namespace {

using namespace tolva::model;

// Fills every member of a record through its table with a distinct,
// non-empty value (lists get two entries), so that a round trip that drops
// or swaps a member shows.
void Fill(const Table& table, char* base, int& seed) {
  // The table gives each member's byte offset and kind, and the kind alone decides which type the
  // address is cast to. A kind that doesn't match the declared member type would make these writes
  // undefined behaviour.
  for (const Field& f : table.fields()) {
    char* m = base + f.offset;
    // Raised before use, so the first value is 1: a zero number would count as empty and be left
    // out of the document. The counter is shared by reference with the nested calls, so members of
    // embedded records get their own values too.
    ++seed;
    ObjectId id;
    id.bytes()[0] = 0x65;
    // The seed is spread over the last two bytes, high byte first: 300 gives 0x01 in byte 10 and
    // 0x2C in byte 11. Byte 0 is set as well, so the id is never the zero id.
    id.bytes()[11] = static_cast<uint8_t>(seed);
    id.bytes()[10] = static_cast<uint8_t>(seed >> 8);
    Time t = Time::FromMillis(1700000000000 + seed * 1001);
    // There is no default branch. A kind without a case would leave its member empty, and the key
    // count in ExpectRoundTrip would then come up short.
    switch (f.kind) {
      case Kind::kText:
        *reinterpret_cast<std::string*>(m) = std::string(f.key) + "-" + std::to_string(seed);
        break;
      // A quarter is exact in binary, so equality holds after the round trip, and the fraction
      // shows if the value ever passes through an integer.
      case Kind::kDouble:
        *reinterpret_cast<double*>(m) = seed + 0.25;
        break;
      case Kind::kInt64:
        // Alternate values that fit in 32 bits and values that do not.
        *reinterpret_cast<int64_t*>(m) = seed % 2 ? seed : int64_t{5000000000} + seed;
        break;
      // Negative, so that a lost sign shows.
      case Kind::kInt32:
        *reinterpret_cast<int32_t*>(m) = -seed;
        break;
      case Kind::kId:
        *reinterpret_cast<ObjectId*>(m) = id;
        break;
      case Kind::kTime:
        *reinterpret_cast<Time*>(m) = t;
        break;
      case Kind::kOptTime:
        *reinterpret_cast<std::optional<Time>*>(m) = t;
        break;
      // Gives true for even seeds and false for odd ones. Both must survive, because presence and
      // not the value decides whether the flag is stored.
      case Kind::kOptBool:
        *reinterpret_cast<std::optional<bool>*>(m) = seed % 2 == 0;
        break;
      case Kind::kTextList:
        *reinterpret_cast<std::optional<std::vector<std::string>>*>(m) =
            std::vector<std::string>{"a" + std::to_string(seed), "b"};
        break;
      // The braces give the second id its own scope, which a declaration between case labels
      // needs. The two ids differ in byte 5, so swapped or repeated entries show.
      case Kind::kIdList: {
        ObjectId other = id;
        other.bytes()[5] = 9;
        *reinterpret_cast<std::optional<std::vector<ObjectId>>*>(m) =
            std::vector<ObjectId>{id, other};
        break;
      }
      // ensure returns the address of the embedded record, which is then filled through its own
      // table, to any depth.
      case Kind::kRecord:
        Fill(*f.sub, static_cast<char*>(f.ops->ensure(m)), seed);
        break;
      case Kind::kRecordList:
        f.ops->make_fresh(m);
        // Each new element is filled before the next one is appended, so no element address is
        // kept while the list grows.
        for (int i = 0; i < 2; ++i) Fill(*f.sub, static_cast<char*>(f.ops->append(m)), seed);
        break;
    }
  }
}

template <class T>
T Filled() {
  // The members must be constructed before Fill runs, since it assigns to strings and optionals
  // through raw addresses.
  T v{};
  int seed = 0;
  Fill(T::Fields(), reinterpret_cast<char*>(&v), seed);
  return v;
}

template <class T>
void ExpectRoundTrip() {
  SCOPED_TRACE(std::string(T::Fields().name()));
  const T in = Filled<T>();
  Document doc = ToBson(in);
  // Starts out empty, so a member lost on either the way out or the way back stays empty and
  // differs from the filled input.
  T out{};
  Status st = FromBson(doc.get(), out);
  // In a helper function an ASSERT returns only from the helper, so the other kinds are still
  // tested after one fails.
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(out == in) << ToJson(out) << "\n" << ToJson(in);
  // A filled record leaves nothing out: one stored key per member.
  EXPECT_EQ(bson_count_keys(doc.get()), T::Fields().fields().size());
  // Each member has its own place in the record and its own keys.
  std::set<size_t> offsets;
  // A set drops repeats, so a size below the field count means two table rows share an offset or a
  // key. Stored and JSON keys are gathered apart because they can differ: a plan's update time is
  // "updteTime" in storage and "updateTime" in JSON.
  std::set<std::string_view> keys, json_keys;
  for (const Field& f : T::Fields().fields()) {
    offsets.insert(f.offset);
    keys.insert(f.key);
    json_keys.insert(f.json_key);
  }
  EXPECT_EQ(offsets.size(), T::Fields().fields().size());
  EXPECT_EQ(keys.size(), T::Fields().fields().size());
  EXPECT_EQ(json_keys.size(), T::Fields().fields().size());
}

TEST(RecordBson, EveryKindRoundTrips) {
  // The kinds are listed by hand, so a new one has no round trip until it gets a line here. Kinds
  // embedded in others are listed too, so that a failure points at the innermost table.
  ExpectRoundTrip<Material>();
  ExpectRoundTrip<Craft>();
  ExpectRoundTrip<Product>();
  ExpectRoundTrip<Supplier>();
  ExpectRoundTrip<SupplierPrice>();
  ExpectRoundTrip<SupplierCalcPrice>();
  ExpectRoundTrip<Pack>();
  ExpectRoundTrip<PackComponent>();
  ExpectRoundTrip<ComponentStage>();
  ExpectRoundTrip<ProductPlan>();
  ExpectRoundTrip<Unit>();
  ExpectRoundTrip<Category>();
  ExpectRoundTrip<Setting>();
  ExpectRoundTrip<PriceCalc>();
  ExpectRoundTrip<Signature>();
  ExpectRoundTrip<PurchaseBill>();
  ExpectRoundTrip<PaperBill>();
  ExpectRoundTrip<ProduceBill>();
  ExpectRoundTrip<ProduceBillData>();
  ExpectRoundTrip<ProductBill>();
  ExpectRoundTrip<ProductBillData>();
  ExpectRoundTrip<Increment>();
  ExpectRoundTrip<UserSmaple>();
}

std::string Canonical(const Document& doc) {
  // Canonical form spells out the number type, so int32, int64 and double storage can be told
  // apart in the expected text. libbson allocates the string, which is why it is copied and then
  // released with bson_free.
  char* s = bson_as_canonical_extended_json(doc.get(), nullptr);
  std::string out = s;
  bson_free(s);
  return out;
}

TEST(RecordBson, StorageRuleLeavesEmptyMembersOut) {
  // Zero ids, zero times, zero numbers, empty texts and absent lists are all left out, which
  // leaves nothing for a default record.
  EXPECT_EQ(Canonical(ToBson(ProductPlan{})), "{ }");
  EXPECT_EQ(Canonical(ToBson(PurchaseBill{})), "{ }");

  PriceCalc calc;
  calc.IsDefault = false;  // an optional flag is written whenever present
  calc.Name = "";
  EXPECT_EQ(Canonical(ToBson(calc)), R"({ "isDefault" : false })");

  Supplier s;
  s.Categorys.emplace();  // present but empty: left out like an absent list
  s.Name = "华印";
  EXPECT_EQ(Canonical(ToBson(s)), R"({ "name" : "华印" })");

  PurchaseBill b;
  b.Reviewed = -1;
  // Beyond 2147483647, so it must be stored as a 64-bit integer, while the -1 above is stored in
  // 32 bits although its member can also hold 64-bit values.
  b.ConfirmCount = 5000000000;
  b.RealAmount = 12.5;
  // Left out of storage although present, whereas the JSON answer writes the same empty list as
  // [].
  b.Paper.emplace();
  b.SignUsers = std::vector<ObjectId>{*ObjectId::FromHex("65a1b2c3d4e5f60718293a4b")};
  b.CreateTime = Time::FromMillis(1709281800000);
  // Keys come in table order, not in the order of the assignments above: confirmCount was set
  // second and is written last.
  EXPECT_EQ(Canonical(ToBson(b)),
            R"({ "reviewed" : { "$numberInt" : "-1" }, )"
            R"("signUsers" : [ { "$oid" : "65a1b2c3d4e5f60718293a4b" } ], )"
            R"("createTime" : { "$date" : { "$numberLong" : "1709281800000" } }, )"
            R"("realAmount" : { "$numberDouble" : "12.5" }, )"
            R"("confirmCount" : { "$numberLong" : "5000000000" } })");

  // Embedded records are written whole, their own empty members left out;
  // a present optional record or time is written even when it is empty.
  ProductPlan p;
  // The 1970 epoch is an ordinary time here. Only the year 1 value counts as empty, so this one is
  // written.
  p.UpdateTime = Time::FromMillis(0);
  p.Pack.emplace();
  p.Pack->Name = "礼盒";
  p.Pack->Components.emplace();
  ComponentStage stage;
  stage.SupplierInfo.emplace();
  // The year 1 value again, but in an optional member: being present is enough for it to be
  // stored, as -62135596800000 milliseconds.
  stage.DeliveryTime = Time();
  stage.Type = 2;
  PackComponent comp;
  comp.Stages = std::vector<ComponentStage>{stage};
  p.Pack->Components->push_back(comp);
  EXPECT_EQ(Canonical(ToBson(p)),
            R"({ "pack" : { "name" : "礼盒", "components" : [ { "stages" : [ { )"
            R"("deliveryTime" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("supplierInfo" : {  }, "type" : { "$numberInt" : "2" } } ] } ] }, )"
            R"("updteTime" : { "$date" : { "$numberLong" : "0" } } })");
}

Document FromJson(const char* json) {
  bson_error_t err;
  // The length -1 tells libbson that the text ends at its null byte. Malformed text gives a null
  // result and fills err, and the caller then gets an empty document, so the test fails without a
  // null dereference.
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
  EXPECT_NE(b, nullptr) << err.message;
  return Document::Adopt(b ? b : bson_new());
}

TEST(RecordBson, StoredValuesGoTolerates) {
  // Numbers stored by other writers: int32, int64, whole doubles into
  // integers; any number into doubles; null as the zero value.
  Document doc = FromJson(R"({
    "_id": {"$oid": "65a1b2c3d4e5f60718293a4b"},
    "reviewed": {"$numberLong": "-1"},
    "confirmCount": {"$numberDouble": "12.0"},
    "realAmount": {"$numberInt": "7"},
    "budgetAmount": {"$numberLong": "9"},
    "supplier": null,
    "userId": "65a1b2c3d4e5f60718293a4c",
    "completeTime": {"$numberLong": "1709281800000"},
    "createTime": "2024-03-01T08:30:00Z",
    "papers": [{"name": "铜版纸", "orderCount": {"$numberInt": "3"}}, null],
    "unknown": {"a": 1}
  })");
  PurchaseBill b;
  // Set beforehand to show that a stored null overwrites the member with its empty value instead
  // of leaving it as it was.
  b.Supplier = "was set";
  Status st = FromBson(doc.get(), b);
  // Success also shows that the key "unknown", which no member has, is skipped without an error.
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(b.Id.Hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(b.Reviewed, -1);
  EXPECT_EQ(b.ConfirmCount, 12);
  EXPECT_EQ(b.RealAmount, 7);
  EXPECT_EQ(b.BudgetAmount, 9);
  EXPECT_EQ(b.Supplier, "");
  EXPECT_EQ(b.UserId.Hex(), "65a1b2c3d4e5f60718293a4c");
  // A plain integer is read as milliseconds since 1970 and the text below as RFC 3339. Both stand
  // for the same instant, so the two checks share one number.
  EXPECT_EQ(b.CompleteTime.millis(), 1709281800000);
  EXPECT_EQ(b.CreateTime.millis(), 1709281800000);
  // The null entry keeps its place in the list and reads as an empty record, so positions don't
  // shift.
  ASSERT_EQ(b.Paper->size(), 2u);
  EXPECT_EQ((*b.Paper)[0].OrderCount, 3);
  EXPECT_EQ((*b.Paper)[1], PaperBill{});

  // An ObjectID stored in a text member reads as its hex text.
  ComponentStage s;
  Document stage = FromJson(R"({"billId": {"$oid": "65a1b2c3d4e5f60718293a4b"}})");
  ASSERT_TRUE(FromBson(stage.get(), s).ok());
  EXPECT_EQ(s.BillId, "65a1b2c3d4e5f60718293a4b");

  // The plan's update time is read from its stored key only.
  ProductPlan p;
  // The temporary document lives until the end of the full expression, so the pointer from get()
  // stays valid during the call.
  ASSERT_TRUE(FromBson(FromJson(R"({"updateTime": {"$date": "2024-01-01T00:00:00Z"},
                                    "updteTime": {"$date": "2024-02-01T00:00:00Z"}})")
                           .get(),
                       p)
                  .ok());
  // The January value sits under the JSON name and must be ignored; February sits under the stored
  // key.
  EXPECT_EQ(p.UpdateTime.Rfc3339Utc(), "2024-02-01T00:00:00Z");
}

TEST(RecordBson, MismatchesAreErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each error is matched as a part of the message, and some rows give only its start. Paths join
  // keys and zero-based list positions with dots, as in papers.1.orderCount. For the integer
  // member, 1.5 fails for its fraction, while 1e300 is whole but out of range.
  const Case cases[] = {
      {R"({"userName": 5})",
       "error decoding key userName: cannot decode 32-bit integer into a string"},
      {R"({"realAmount": "1.5"})",
       "error decoding key realAmount: cannot decode string into a float64"},
      {R"({"reviewed": {"$numberDouble": "1.5"}})", "error decoding key reviewed"},
      {R"({"reviewed": {"$numberDouble": "1e300"}})", "overflows int64"},
      {R"({"_id": "abc"})", "error decoding key _id"},
      {R"({"_id": {"$numberInt": "1"}})", "cannot decode 32-bit integer into an ObjectID"},
      {R"({"createTime": true})", "error decoding key createTime"},
      {R"({"signUsers": {"a": 1}})", "error decoding key signUsers"},
      {R"({"signUsers": [{"$oid": "65a1b2c3d4e5f60718293a4b"}, 5]})",
       "error decoding key signUsers.1: cannot decode 32-bit integer into an ObjectID"},
      {R"({"papers": [{"name": "a"}, {"orderCount": "x"}]})",
       "error decoding key papers.1.orderCount: cannot decode string into an integer"},
      {R"({"papers": ["a"]})", "error decoding key papers.0"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    PurchaseBill b;
    Status st = FromBson(FromJson(tc.json).get(), b);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(tc.error), std::string::npos) << st.error().message();
  }
  Increment inc;
  // This is 2 to the power 32, whose low 32 bits are all zero: a plain narrowing would quietly
  // give 0 instead of an error.
  Status st = FromBson(FromJson(R"({"index": {"$numberLong": "4294967296"}})").get(), inc);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("overflows int32"), std::string::npos);
  // Also stored as a 64-bit integer, but accepted: the value decides, not the stored type.
  ASSERT_TRUE(FromBson(FromJson(R"({"index": {"$numberLong": "41"}})").get(), inc).ok());
  EXPECT_EQ(inc.Index, 41);

  PriceCalc c;
  ASSERT_FALSE(FromBson(FromJson(R"({"isDefault": "yes"})").get(), c).ok());
  ASSERT_TRUE(FromBson(FromJson(R"({"isDefault": false})").get(), c).ok());
  // Compared as an optional, so an absent flag would not pass for false.
  EXPECT_EQ(c.IsDefault, std::optional<bool>(false));
}

}  // namespace
}  // namespace tolva::codec
