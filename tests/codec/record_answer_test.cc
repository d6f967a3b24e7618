// Records -> detail answers (exact JSON text), and the type-erased holder
// the generic controller works with.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec/record.h"
#include "db/model/records.h"

namespace tolva::codec {
namespace {

using namespace tolva::model;

// Twelve zero bytes written as 24 hex digits, the text an ObjectId has when nothing was assigned
// to it.
constexpr char kZeroId[] = "000000000000000000000000";
// A default Time is the first instant of year 1, not the 1970 epoch, so an unset time shows up as
// this text in every answer.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// Expected answers are written with $id and $t standing for the quoted zero
// id and zero time.
std::string Expand(std::string_view pattern) {
  std::string out;
  // substr shortens its result at the end of the pattern, so looking two characters ahead is fine
  // even on the last one. Any "$t" is taken as the time mark whatever follows it, so a pattern
  // can't contain other text that begins that way.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 3) == "$id") {
      out += std::string("\"") + kZeroId + "\"";
      // Two characters are skipped here and the loop's own step skips the third. For {"_id":$id}
      // the copy resumes at the closing brace.
      i += 2;
    } else if (pattern.substr(i, 2) == "$t") {
      out += std::string("\"") + kZeroTime + "\"";
      i += 1;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Left open on purpose: there is no closing brace and no trailing comma, so each use must go on
// with a literal that starts with a comma and ends the object. It is a macro because only adjacent
// string literals are joined by the compiler; a char constant could not be continued that way.
#define BILL_HEADER                                                                      \
  R"({"_id":$id,"packId":$id,"planId":$id,"supplierId":$id,"userId":$id,"userName":"",)" \
  R"("type":"","status":"","reviewed":0,"signUsers":null,)"                              \
  R"("createTime":$t,"updateTime":$t,"completeTime":$t)"

// Unlike the bill header this is a complete object, used unchanged for the three kinds that share
// the same members.
#define CATALOGUE                                                                    \
  R"({"_id":$id,"name":"","unit":"","price":0,"norm":"","category":"","remark":"",)" \
  R"("createTime":$t,"updateTime":$t})"

// Every key of every record kind, in table order, each in its zero form.
TEST(RecordAnswer, EmptyRecordOfEachKind) {
  struct Case {
    std::unique_ptr<AnyRecord> record;
    const char* json;
  };
  // The holders are move-only. A plain array can be initialised from these temporaries, while a
  // std::vector built from a braced list would have to copy them.
  Case cases[] = {
      {AnyRecord::Of<Material>(), CATALOGUE},
      {AnyRecord::Of<Craft>(), CATALOGUE},
      {AnyRecord::Of<Product>(), CATALOGUE},
      {AnyRecord::Of<Supplier>(),
       R"({"_id":$id,"name":"","address":"","phone":"","categorys":null,"category":"",)"
       R"("createTime":$t,"updateTime":$t})"},
      {AnyRecord::Of<SupplierPrice>(), R"({"_id":$id,"productId":$id,"supplierId":$id,"price":0,)"
                                       R"("createTime":$t,"updateTime":$t})"},
      {AnyRecord::Of<SupplierCalcPrice>(),
       R"({"_id":$id,"supplierId":$id,"calc":null,"createTime":$t,"updateTime":$t})"},
      {AnyRecord::Of<Pack>(),
       R"({"_id":$id,"name":"","thumbnail":"","compCounts":0,"designer":"","components":null,)"
       R"("createTime":$t,"updateTime":$t})"},
      {AnyRecord::Of<PackComponent>(),
       R"({"id":"","name":"","thumbnail":"","count":0,"uv":"","uvSize":"","stages":null,)"
       R"("remark":"","totalPrice":0})"},
      {AnyRecord::Of<ComponentStage>(),
       R"({"id":"","_id":$id,"orderPrice":0,"orderCount":0,"realPrice":0,"confirmCount":0,)"
       R"("deliveryTime":null,"supplierInfo":null,"batchCount":0,"batchSizeWidth":0,)"
       R"("batchSizeHeight":0,"remark":"","size":"","name":"","category":"","price":0,)"
       R"("unit":"","norm":"","createTime":$t,"updateTime":$t,"type":0,"group":"","billId":""})"},
      {AnyRecord::Of<ProductPlan>(),
       R"({"_id":$id,"name":"","pack":null,"thumbnail":"","createUser":"","total":0,)"
       R"("status":"","totalPrice":0,"updateTime":$t,"createTime":$t})"},
      {AnyRecord::Of<Unit>(), R"({"_id":$id,"name":"","createTime":$t})"},
      {AnyRecord::Of<Category>(), R"({"_id":$id,"name":"","letterName":"","createTime":$t})"},
      {AnyRecord::Of<Setting>(),
       R"({"_id":$id,"updateTime":$t,"address":"","companyName":"","phone":""})"},
      {AnyRecord::Of<PriceCalc>(),
       R"({"_id":$id,"category":"","name":"","remark":"","param1":"","param2":"","param3":"",)"
       R"("param4":"","param5":"","createTime":$t,"updateTime":$t,"isDefault":null})"},
      {AnyRecord::Of<Signature>(),
       R"({"_id":$id,"url":"","path":"","format":"","sort":0,"createTime":$t,"updateTime":$t})"},
      {AnyRecord::Of<PurchaseBill>(),
       BILL_HEADER R"(,"supplier":"","sendTo":"","productName":"","papers":null,)"
                   R"("serialNumber":"","remark":"","realAmount":0,"budgetAmount":0,)"
                   R"("confirmCount":0})"},
      {AnyRecord::Of<PaperBill>(),
       R"({"name":"","norm":"","width":"","height":"","price":0,"price2":0,"priceUnit":"",)"
       R"("price2Unit":"","orderCount":0,"remark":"","deliveryTime":$t})"},
      {AnyRecord::Of<ProduceBill>(),
       BILL_HEADER R"(,"confirmCount":0,"realAmount":0,"budgetAmount":0,"supplier":"",)"
                   R"("sendTo":"","productName":"","produces":null,"serialNumber":""})"},
      {AnyRecord::Of<ProduceBillData>(),
       R"({"name":"","norm":"","price":0,"price2":0,"orderCount":0,"remark":"","paper":"",)"
       R"("paperSize":"","printSize":"","deliveryTime":$t,"confirmCount":0,"batchCount":0,)"
       R"("craftNum":0})"},
      {AnyRecord::Of<ProductBill>(),
       BILL_HEADER R"(,"confirmCount":0,"realAmount":0,"budgetAmount":0,"supplier":"",)"
                   R"("sendTo":"","productName":"","products":null,"serialNumber":"",)"
                   R"("remark":""})"},
      {AnyRecord::Of<ProductBillData>(),
       R"({"name":"","norm":"","price":0,"orderCount":0,"remark":"","deliveryTime":$t,)"
       R"("confirmCount":0,"unit":""})"},
      {AnyRecord::Of<Increment>(), R"({"_id":$id,"index":0,"type":""})"},
      {AnyRecord::Of<UserSmaple>(),
       R"({"_id":$id,"name":"","avatar":"","loginName":"","city":"","roles":null,)"
       R"("createTime":$t,"updateTime":$t})"},
  };
  // By reference, since a Case owns a unique_ptr and can't be copied.
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.record->table().name()));
    // The whole text is compared, so a changed key order, a missing key, or [] in place of null
    // fails just as a wrong value does.
    EXPECT_EQ(tc.record->ToJson(), Expand(tc.json));
  }
}

TEST(RecordAnswer, FilledRecords) {
  Material m;
  m.Id = *ObjectId::FromHex("65a1b2c3d4e5f60718293a4b");
  m.Name = "铜版纸<A&B>";
  m.Price = 0.1;
  // 120 milliseconds must come out as .12, with the trailing zero dropped. The update time below
  // falls on a whole second and must have no fraction at all.
  m.CreateTime = Time::FromMillis(1709281800120);
  m.UpdateTime = Time::FromMillis(1709281800000);
  EXPECT_EQ(ToJson(m),
            R"({"_id":"65a1b2c3d4e5f60718293a4b","name":"铜版纸\u003cA\u0026B\u003e","unit":"",)"
            R"("price":0.1,"norm":"","category":"","remark":"",)"
            R"("createTime":"2024-03-01T08:30:00.12Z",)"
            R"("updateTime":"2024-03-01T08:30:00Z"})");

  PriceCalc c;
  c.Name = "默认";
  // The flag is optional: unset it is written as null, as in the empty record above, so an
  // explicit false must stay distinguishable from it.
  c.IsDefault = false;
  EXPECT_NE(ToJson(c).find(R"("isDefault":false)"), std::string::npos);

  // An empty but present list is [], an absent one null; nested records are
  // written with all their keys.
  ProductPlan p;
  p.Name = "计划";
  p.Total = 500;
  // Go's encoding/json changes to exponent form at 1e21, so this is the smallest power of ten that
  // must be written as 1e+21 instead of as plain digits.
  p.TotalPrice = 1e21;
  // Making the pack present without filling it is enough to turn null into a full object with a
  // zero id and empty texts.
  p.Pack.emplace();
  p.Pack->Components.emplace();
  PackComponent comp;
  comp.Stages.emplace();
  ComponentStage stage;
  stage.DeliveryTime = Time::FromMillis(1714521600000);
  stage.SupplierInfo.emplace();
  stage.SupplierInfo->Categorys = std::vector<std::string>{"印刷"};
  stage.OrderCount = 2.5;
  // Appears in the answer as "confirmCount": the JSON name differs from the member name.
  stage.RealCount = -3;
  // push_back copies, so the stage has to be complete before it goes into the component, and the
  // component before it goes into the pack. A later change to either local would not reach p.
  comp.Stages->push_back(stage);
  p.Pack->Components->push_back(comp);
  p.UpdateTime = Time::FromMillis(1704067200000);
  EXPECT_EQ(ToJson(p),
            Expand(R"({"_id":$id,"name":"计划","pack":{"_id":$id,"name":"","thumbnail":"",)"
                   R"("compCounts":0,"designer":"","components":[{"id":"","name":"",)"
                   R"("thumbnail":"","count":0,"uv":"","uvSize":"","stages":[{"id":"",)"
                   R"("_id":$id,"orderPrice":0,"orderCount":2.5,"realPrice":0,)"
                   R"("confirmCount":-3,"deliveryTime":"2024-05-01T00:00:00Z",)"
                   R"("supplierInfo":{"_id":$id,"name":"","address":"","phone":"",)"
                   R"("categorys":["印刷"],"category":"","createTime":$t,"updateTime":$t},)"
                   R"("batchCount":0,"batchSizeWidth":0,"batchSizeHeight":0,"remark":"",)"
                   R"("size":"","name":"","category":"","price":0,"unit":"","norm":"",)"
                   R"("createTime":$t,"updateTime":$t,"type":0,"group":"","billId":""}],)"
                   R"("remark":"","totalPrice":0}],"createTime":$t,"updateTime":$t},)"
                   R"("thumbnail":"","createUser":"","total":500,"status":"",)"
                   R"("totalPrice":1e+21,"updateTime":"2024-01-01T00:00:00Z","createTime":$t})"));

  PurchaseBill b;
  b.Reviewed = -1;
  b.SignUsers = std::vector<ObjectId>{*ObjectId::FromHex("65a1b2c3d4e5f60718293a4b")};
  // Present but empty, so the answer must hold [] and not null. The member is Paper, its key
  // "papers".
  b.Paper.emplace();
  const std::string json = ToJson(b);
  EXPECT_NE(json.find(R"("reviewed":-1,"signUsers":["65a1b2c3d4e5f60718293a4b"])"),
            std::string::npos);
  EXPECT_NE(json.find(R"("papers":[])"), std::string::npos);
}

TEST(RecordAnswer, AnyRecordHolder) {
  auto rec = AnyRecord::Of<Category>();
  ASSERT_TRUE(
      rec->FromJson(R"({"_id":"65a1b2c3d4e5f60718293a4b","name":"纸张","letterName":"CG"})").ok());
  // Id() hands out a pointer into the held record, null for kinds without an id, so it is checked
  // before it is dereferenced.
  ASSERT_NE(rec->Id(), nullptr);
  EXPECT_EQ(rec->Id()->Hex(), "65a1b2c3d4e5f60718293a4b");
  // Unit and Category share the keys _id, name and createTime, yet the cast goes by the record's
  // exact type, not by its shape.
  EXPECT_EQ(rec->As<Unit>(), nullptr);
  ASSERT_NE(rec->As<Category>(), nullptr);
  EXPECT_EQ(rec->As<Category>()->LetterName, "CG");

  // The generic update clears the id before writing the other members.
  *rec->Id() = ObjectId();
  // The cleared id counts as empty and is left out of the stored document, so an update built from
  // it doesn't touch _id.
  Document doc = rec->ToBson();
  Category back;
  ASSERT_TRUE(FromBson(doc.get(), back).ok());
  EXPECT_TRUE(back.Id.IsZero());
  EXPECT_EQ(back.Name, "纸张");
  // Only name and letterName remain: the id was cleared above and createTime was never sent.
  EXPECT_EQ(bson_count_keys(doc.get()), 2u);

  // A record kind without an "_id" member.
  EXPECT_EQ(AnyRecord::Of<PaperBill>()->Id(), nullptr);

  // A starting value, and a type error that keeps what was read.
  Unit start;
  // One millisecond after 1970, a value that is neither the zero time nor the one in the body, so
  // the last check can tell whether the body's time was really read.
  start.CreateTime = Time::FromMillis(1);
  auto unit = AnyRecord::Of(start);
  // The bad name comes first in the body. The call reports it, but decoding goes on to createTime,
  // which then replaces the starting value.
  EXPECT_FALSE(unit->FromJson(R"({"name":3,"createTime":"2024-01-01T00:00:00Z"})").ok());
  EXPECT_EQ(unit->As<Unit>()->CreateTime.Rfc3339Utc(), "2024-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tolva::codec
