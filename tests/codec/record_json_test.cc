// JSON request bodies -> records: the Go encoding/json rules the handlers
// rely on (case-insensitive names, null, type errors that keep the rest).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <string>

#include "codec/record.h"
#include "db/model/records.h"

namespace tolva::codec {
namespace {

using namespace tolva::model;

const ObjectId kId = *ObjectId::FromHex("65a1b2c3d4e5f60718293a4b");

struct Case {
  const char* name;
  const char* body;
  const char* error;  // substring of the expected error, nullptr for success
  std::function<void(const PriceCalc&)> check;
};

// PriceCalc holds an id, texts, times and the optional flag; Signature an
// integer; together they cover every scalar kind.
TEST(RecordJsonDecode, ScalarMembers) {
  const Case cases[] = {
      {"text", R"({"name":"标准方案"})", nullptr,
       [](const PriceCalc& c) { EXPECT_EQ(c.Name, "标准方案"); }},
      {"text wrong type", R"({"name":5,"remark":"kept"})", "PriceCalc.name of type string",
       [](const PriceCalc& c) {
         EXPECT_EQ(c.Name, "");
         EXPECT_EQ(c.Remark, "kept");
       }},
      {"null leaves zero", R"({"name":null,"isDefault":null,"_id":null,"createTime":null})",
       nullptr,
       [](const PriceCalc& c) {
         EXPECT_EQ(c.Name, "");
         EXPECT_FALSE(c.IsDefault.has_value());
         EXPECT_TRUE(c.Id.IsZero());
         EXPECT_TRUE(c.CreateTime.IsZero());
       }},
      {"absent", R"({})", nullptr, [](const PriceCalc& c) { EXPECT_EQ(c, PriceCalc{}); }},
      {"mixed-case keys",
       R"({"NAME":"a","Param1":"p","ISDEFAULT":false,"_ID":"65a1b2c3d4e5f60718293a4b"})", nullptr,
       [](const PriceCalc& c) {
         EXPECT_EQ(c.Name, "a");
         EXPECT_EQ(c.Param1, "p");
         EXPECT_EQ(c.IsDefault, std::optional<bool>(false));
         EXPECT_EQ(c.Id, kId);
       }},
      {"unknown members ignored", R"({"nome":"x","extra":{"a":[1,2]},"name":"y"})", nullptr,
       [](const PriceCalc& c) { EXPECT_EQ(c.Name, "y"); }},
      {"later duplicate wins", R"({"name":"first","Name":"second"})", nullptr,
       [](const PriceCalc& c) { EXPECT_EQ(c.Name, "second"); }},
      {"optional flag true", R"({"isDefault":true})", nullptr,
       [](const PriceCalc& c) { EXPECT_EQ(c.IsDefault, std::optional<bool>(true)); }},
      {"optional flag wrong type", R"({"isDefault":"true","name":"n"})",
       "PriceCalc.isDefault of type bool",
       [](const PriceCalc& c) {
         EXPECT_FALSE(c.IsDefault.has_value());
         EXPECT_EQ(c.Name, "n");
       }},
      {"id hex any case", R"({"_id":"65A1B2C3D4E5F60718293A4B"})", nullptr,
       [](const PriceCalc& c) { EXPECT_EQ(c.Id, kId); }},
      {"id empty text is zero", R"({"_id":""})", nullptr,
       [](const PriceCalc& c) { EXPECT_TRUE(c.Id.IsZero()); }},
      {"id too short", R"({"name":"before","_id":"65a1b2","remark":"after"})", "PriceCalc._id",
       // A bad id stops decoding: what came before it is kept.
       [](const PriceCalc& c) {
         EXPECT_EQ(c.Name, "before");
         EXPECT_EQ(c.Remark, "");
       }},
      {"id not hex", R"({"_id":"65a1b2c3d4e5f60718293a4z"})", "24 hexadecimal digits", nullptr},
      {"id as number", R"({"_id":12})", "of type primitive.ObjectID", nullptr},
      {"time utc", R"({"createTime":"2024-03-01T08:30:00Z"})", nullptr,
       [](const PriceCalc& c) { EXPECT_EQ(c.CreateTime.millis(), 1709281800000); }},
      {"time with offset and fraction", R"({"createTime":"2024-03-01T16:30:00.250+08:00"})",
       nullptr, [](const PriceCalc& c) { EXPECT_EQ(c.CreateTime.millis(), 1709281800250); }},
      {"zero time text", R"({"createTime":"0001-01-01T00:00:00Z"})", nullptr,
       [](const PriceCalc& c) { EXPECT_TRUE(c.CreateTime.IsZero()); }},
      {"time not rfc 3339", R"({"createTime":"2024-03-01 08:30:00"})", "RFC 3339", nullptr},
      {"time as number", R"({"createTime":1709281800000})", "of type time.Time", nullptr},
      {"two type errors: first reported, rest decoded",
       R"({"name":1,"remark":true,"category":"c"})", "PriceCalc.name",
       [](const PriceCalc& c) { EXPECT_EQ(c.Category, "c"); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PriceCalc c;
    Status st = DecodeJson(tc.body, c);
    if (tc.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(tc.error), std::string::npos) << st.error().message();
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    if (tc.check) tc.check(c);
  }
}

TEST(RecordJsonDecode, Numbers) {
  struct NumCase {
    const char* body;
    bool ok;
    int64_t sort;
  };
  // Signature.sort is an integer member.
  const NumCase ints[] = {
      {R"({"sort":3})", true, 3},
      {R"({"sort":-9007199254740993})", true, -9007199254740993},
      {R"({"sort":9223372036854775807})", true, 9223372036854775807},
      {R"({"sort":1.5})", false, 0},
      {R"({"sort":1.0})", false, 0},
      {R"({"sort":1e2})", false, 0},
      {R"({"sort":1e40})", false, 0},
      {R"({"sort":9223372036854775808})", false, 0},
      {R"({"sort":"3"})", false, 0},
  };
  for (const NumCase& tc : ints) {
    SCOPED_TRACE(tc.body);
    Signature s;
    Status st = DecodeJson(tc.body, s);
    EXPECT_EQ(st.ok(), tc.ok);
    EXPECT_EQ(s.Sort, tc.sort);
    if (!st.ok()) {
      EXPECT_NE(st.error().message().find("Signature.sort of type int64"), std::string::npos);
    }
  }
  // A double member takes any number, exactly as written.
  struct DoubleCase {
    const char* body;
    double price;
  };
  const DoubleCase doubles[] = {
      {R"({"price":12})", 12},
      {R"({"price":0.1})", 0.1},
      {R"({"price":-2.5e-3})", -0.0025},
      {R"({"price":1e40})", 1e40},
      {R"({"price":9007199254740993})", 9007199254740992.0},
      {R"({"price":2.2250738585072011e-308})", 2.2250738585072011e-308},
  };
  for (const DoubleCase& tc : doubles) {
    SCOPED_TRACE(tc.body);
    Material m;
    ASSERT_TRUE(DecodeJson(tc.body, m).ok());
    EXPECT_EQ(m.Price, tc.price);
  }
  Increment inc;
  EXPECT_TRUE(DecodeJson(R"({"index":2147483647})", inc).ok());
  EXPECT_EQ(inc.Index, 2147483647);
  EXPECT_FALSE(DecodeJson(R"({"index":2147483648})", inc).ok());
  EXPECT_EQ(inc.Index, 2147483647);
}

TEST(RecordJsonDecode, ExactKeyWinsOverFoldedOne) {
  // "id" (the stage's own text id) and "_id" (the catalogue item) are
  // different members; "ID" folds onto "id" only.
  ComponentStage s;
  ASSERT_TRUE(DecodeJson(R"({"ID":"s1","_id":"65a1b2c3d4e5f60718293a4b"})", s).ok());
  EXPECT_EQ(s.Id, "s1");
  EXPECT_EQ(s.TypeId, kId);

  // The plan's update time is sent as "updateTime" (stored as "updteTime").
  ProductPlan p;
  ASSERT_TRUE(DecodeJson(R"({"updateTime":"2024-01-02T03:04:05Z","updteTime":"x"})", p).ok());
  EXPECT_EQ(p.UpdateTime.Rfc3339Utc(), "2024-01-02T03:04:05Z");
  // "confirmCount" is the JSON name of a stage's RealCount.
  ASSERT_TRUE(DecodeJson(R"({"confirmCount":7,"realCount":9})", s).ok());
  EXPECT_EQ(s.RealCount, 7);
}

TEST(RecordJsonDecode, Lists) {
  Supplier s;
  ASSERT_TRUE(DecodeJson(R"({"categorys":["纸张","印刷"]})", s).ok());
  ASSERT_TRUE(s.Categorys.has_value());
  EXPECT_EQ(*s.Categorys, (std::vector<std::string>{"纸张", "印刷"}));

  // A list that is sent replaces the member whole; [] is present and empty.
  ASSERT_TRUE(DecodeJson(R"({"categorys":[]})", s).ok());
  ASSERT_TRUE(s.Categorys.has_value());
  EXPECT_TRUE(s.Categorys->empty());

  Supplier wrong;
  Status st = DecodeJson(R"({"categorys":"纸张","name":"n"})", wrong);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("Supplier.categorys of type []string"), std::string::npos);
  EXPECT_FALSE(wrong.Categorys.has_value());
  EXPECT_EQ(wrong.Name, "n");

  // A wrong element is a type error; the element stays empty, the rest is read.
  Supplier mixed;
  st = DecodeJson(R"({"categorys":["a",1,null,"d"]})", mixed);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(*mixed.Categorys, (std::vector<std::string>{"a", "", "", "d"}));

  PurchaseBill b;
  ASSERT_TRUE(DecodeJson(R"({"signUsers":["65a1b2c3d4e5f60718293a4b",""]})", b).ok());
  EXPECT_EQ(*b.SignUsers, (std::vector<ObjectId>{kId, ObjectId()}));
  PurchaseBill bad;
  st = DecodeJson(R"({"signUsers":["65a1b2c3d4e5f60718293a4b","nope"]})", bad);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("PurchaseBill.signUsers"), std::string::npos);
}

TEST(RecordJsonDecode, NestedRecords) {
  const char* body = R"({
    "name": "礼盒计划", "total": 500,
    "pack": {"_id": "65a1b2c3d4e5f60718293a4b", "name": "礼盒",
      "components": [
        {"id": "c1", "name": "盒身", "count": 1,
         "stages": [
           {"id": "s1", "type": 1, "billId": "65a1b2c3d4e5f60718293a4c",
            "deliveryTime": "2024-05-01T00:00:00Z",
            "supplierInfo": {"name": "华印", "categorys": ["印刷"]}},
           {"id": "s2", "type": 2}
         ]},
        {"id": "c2", "name": "盒盖"}
      ]}
  })";
  ProductPlan p;
  ASSERT_TRUE(DecodeJson(body, p).ok());
  ASSERT_TRUE(p.Pack.has_value());
  EXPECT_EQ(p.Pack->Id, kId);
  ASSERT_EQ(p.Pack->Components->size(), 2u);
  const PackComponent& c1 = (*p.Pack->Components)[0];
  ASSERT_EQ(c1.Stages->size(), 2u);
  const ComponentStage& s1 = (*c1.Stages)[0];
  EXPECT_EQ(s1.Type, 1);
  EXPECT_EQ(s1.BillId, "65a1b2c3d4e5f60718293a4c");
  ASSERT_TRUE(s1.DeliveryTime.has_value());
  EXPECT_EQ(s1.DeliveryTime->Rfc3339Utc(), "2024-05-01T00:00:00Z");
  ASSERT_TRUE(s1.SupplierInfo.has_value());
  EXPECT_EQ(s1.SupplierInfo->Name, "华印");
  EXPECT_FALSE((*c1.Stages)[1].DeliveryTime.has_value());
  EXPECT_FALSE((*c1.Stages)[1].SupplierInfo.has_value());
  EXPECT_FALSE((*p.Pack->Components)[1].Stages.has_value());

  // A type error deep inside names the innermost record and the whole path,
  // and the sibling members are still read.
  ProductPlan q;
  Status st = DecodeJson(
      R"({"pack":{"components":[{"stages":[{"type":"1","name":"n"}]}]},"name":"after"})", q);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(
                "Go struct field ComponentStage.pack.components.stages.type of type int64"),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ((*(*q.Pack->Components)[0].Stages)[0].Name, "n");
  EXPECT_EQ(q.Name, "after");

  SupplierCalcPrice scp;
  st = DecodeJson(R"({"calc":"x","supplierId":"65a1b2c3d4e5f60718293a4b"})", scp);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("of type model.PriceCalc"), std::string::npos);
  EXPECT_FALSE(scp.Calc.has_value());
  EXPECT_EQ(scp.SupplierId, kId);

  // A list element that is not an object is a type error and stays empty.
  Pack pk;
  st = DecodeJson(R"({"components":[{"name":"a"},7]})", pk);
  EXPECT_FALSE(st.ok());
  ASSERT_EQ(pk.Components->size(), 2u);
  EXPECT_EQ((*pk.Components)[1], PackComponent{});
}

// Numbers are read from their own text: the literals that crashed the JSON
// library, values beyond the double range (a type error of the member that
// receives them, naming the literal), and integers beyond 64 bits.
TEST(RecordJsonDecode, ExtremeNumbers) {
  const std::string digits800 = "9" + std::string(799, '0');
  struct Case {
    std::string body;
    std::string error;  // the whole message, empty for success
    double price;
  } doubles[] = {
      // Below the smallest subnormal: zero.
      {R"({"price":1.1111111105255511e-333})", "", 0},
      {R"({"price":1.2345678901234567e-340})", "", 0},
      {R"({"price":0e40})", "", 0},
      {R"({"price":1e-400})", "", 0},
      {R"({"price":4.9e-324})", "", 0x1p-1074},
      {R"({"price":-9223372036854775809})", "", -9223372036854775808.0},
      {R"({"price":18446744073709551616})", "", 18446744073709551616.0},
      {R"({"price":1e400,"name":"kept"})",
       "json: cannot unmarshal number 1e400 into Go struct field Material.price of type float64",
       0},
      {R"({"price":-1e4000000000})",
       "json: cannot unmarshal number -1e4000000000 into Go struct field Material.price of type "
       "float64",
       0},
      {R"({"price":)" + digits800 + "}",
       "json: cannot unmarshal number " + digits800 +
           " into Go struct field Material.price of type float64",
       0},
      // An unknown member's number is skipped with the member; the message
      // names the literal the member received.
      {R"({"extra":[2e400],"price":3e400})",
       "json: cannot unmarshal number 3e400 into Go struct field Material.price of type float64",
       0},
  };
  for (const Case& c : doubles) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Material m;
    Status st = DecodeJson(c.body, m);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      if (c.body.find("kept") != std::string::npos) {
        EXPECT_EQ(m.Name, "kept");
      }
    }
    EXPECT_EQ(m.Price, c.price);
  }

  struct IntCase {
    const char* body;
    const char* error;  // part of the message, nullptr for success
    int64_t sort;
  } ints[] = {
      {R"({"sort":-9223372036854775808})", nullptr, INT64_MIN},
      {R"({"sort":-0})", nullptr, 0},
      {R"({"sort":-9223372036854775809})", "into Go struct field Signature.sort of type int64", 7},
      {R"({"sort":18446744073709551616})", "into Go struct field Signature.sort of type int64", 7},
      {R"({"sort":0e40})", "into Go struct field Signature.sort of type int64", 7},
      {R"({"sort":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Signature.sort of type int64", 7},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.body);
    Signature s;
    s.Sort = 7;
    Status st = DecodeJson(c.body, s);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    EXPECT_EQ(s.Sort, c.sort);
  }

  // Deep in a body, and as the whole body.
  ProductPlan p;
  Status st = DecodeJson(
      R"({"pack":{"components":[{"stages":[{"type":1e400,"name":"n"}]}]},"total":1e-400})", p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number 1e400 into Go struct field "
            "ComponentStage.pack.components.stages.type of type int64");
  EXPECT_EQ((*(*p.Pack->Components)[0].Stages)[0].Name, "n");
  Material m;
  st = DecodeJson("-1e400", m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number -1e400 into Go value of type model.Material");
}

TEST(RecordJsonDecode, SurrogateEscapesInTexts) {
  Material m;
  ASSERT_TRUE(DecodeJson(R"({"name":"a\uDDD4b","remark":"\uD83D\uDE00","norm":"\uD83D"})", m).ok());
  EXPECT_EQ(m.Name,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(m.Remark, "\xF0\x9F\x98\x80");
  EXPECT_EQ(m.Norm, "\xEF\xBF\xBD");
}

TEST(RecordJsonDecode, WholeBody) {
  // A syntax error decodes nothing at all.
  Unit u;
  Status st = DecodeJson(R"({"name":"kg", "createTime": )", u);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(u.Name, "");
  EXPECT_FALSE(DecodeJson("", u).ok());
  EXPECT_FALSE(DecodeJson(R"({"name":"kg"} x)", u).ok());
  EXPECT_EQ(u.Name, "");

  // A JSON value that is not an object is a type error; null is nothing.
  st = DecodeJson("[1]", u);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("array into Go value of type model.Unit"), std::string::npos);
  EXPECT_TRUE(DecodeJson("null", u).ok());

  // Deeply nested input is read without exhausting the stack.
  std::string deep =
      R"({"extra":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"name":"deep"})";
  ASSERT_TRUE(DecodeJson(deep, u).ok());
  EXPECT_EQ(u.Name, "deep");

  // Escapes and invalid UTF-8 (replaced by U+FFFD, as Go decodes text).
  ASSERT_TRUE(DecodeJson(R"({"name":"a\u0000b\"\u00e9"})", u).ok());
  EXPECT_EQ(u.Name, std::string("a\0b\"\xC3\xA9", 6));
  ASSERT_TRUE(DecodeJson("{\"name\":\"x\xff\xfey\"}", u).ok());
  EXPECT_EQ(u.Name, "x\xEF\xBF\xBD\xEF\xBF\xBDy");
}

TEST(RecordJsonDecode, FromParsedValue) {
  rapidjson::Document doc;
  doc.Parse(R"({"key":"k","model":{"NAME":"箱"}})");
  Unit u;
  ASSERT_TRUE(DecodeJsonValue(doc["model"], u).ok());
  EXPECT_EQ(u.Name, "箱");
}

}  // namespace
}  // namespace tolva::codec
