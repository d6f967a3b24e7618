// Create bodies that are not a JSON object at all, on create routes of
// every kind (the CRUD controller's with and without a hook of their own,
// the record groups', packs, plans, bills): each is refused with the
// route's answer for an unreadable body, the decoder's reason printed, and
// nothing stored. An object with a member of the wrong type keeps the
// lenient rule of the CRUD creates: what came before that member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_test.h"

namespace tolva::testing {
namespace {

class CreateBodyTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("h5createbody"); }
  static void TearDownTestSuite() { StopService(); }

  // The records the list of a group holds, or -1 when the list failed.
  static int Total(const std::string& group) {
    Envelope e = Call("GET", "/" + group + "/list?size=100");
    EXPECT_EQ(e.errorNo, 200) << group << ": " << e.errorDesc;
    return e.errorNo == 200 ? e.Result()["total"].GetInt() : -1;
  }
};

TEST_F(CreateBodyTest, BodiesThatAreNoObjectAreRefusedAndStoreNothing) {
  struct Route {
    std::string group;
    std::string refusal;  // the route's answer for a body it cannot read
  };
  const std::vector<Route> routes = {
      {"units", "参数解析错误"},         // CRUD controller, created from the body
      {"supplier/mat", "参数解析错误"},  // CRUD controller, a create hook of its own
      {"material", "参数错误！"},        // record group with rules
      {"signature", "参数错误！"},       // record group without rules
      {"pack", "参数错误！"},           {"plan", "参数错误！"},
      {"bill/purchase", "参数错误"},  // behind the token
  };
  struct Body {
    std::string text;
    std::string reason;  // what the printed lines say
  };
  const std::vector<Body> bodies = {
      {"", "unexpected end of JSON input"},
      {R"({"name":"cut-short")", "json: "},
      {"not json", "json: "},
      {R"([{"name":"in-array"}])", "json: the body is array, not an object"},
      {"42", "json: the body is number 42, not an object"},
      {"null", "json: the body is null, not an object"},
      {R"("text")", "json: the body is string, not an object"},
      {"name=form&category=encoded", "json: "},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.group);
    ASSERT_EQ(Total(route.group), 0);
    for (const Body& body : bodies) {
      SCOPED_TRACE(body.text);
      ::testing::internal::CaptureStdout();
      Envelope e = Call("POST", "/" + route.group + "/create", body.text);
      std::string printed = CapturedStdout();
      EXPECT_EQ(e.errorNo, 500);
      EXPECT_EQ(e.errorDesc, route.refusal);
      EXPECT_EQ(e.result, "null");
      EXPECT_NE(printed.find(body.reason), std::string::npos) << printed;
    }
    EXPECT_EQ(Total(route.group), 0);
  }
}

// The lenient create: a member of the wrong type is not refused; the
// members before it are stored, it and those after it are left empty.
// null is no wrong type, and unknown members are passed over whatever
// they hold.
TEST_F(CreateBodyTest, ObjectWithAWrongTypedMemberKeepsWhatCameBeforeIt) {
  struct Row {
    std::string body;
    // The stored "name", "category", "norm", "remark" ("" when left empty)
    // and "price".
    std::string name, category, norm, remark;
    double price;
  };
  const std::vector<Row> rows = {
      {R"({"name":"a","price":"7","category":"纸箱","remark":"r"})", "a", "", "", "", 0},
      {R"({"price":[1],"name":"b","category":"纸箱"})", "", "", "", "", 0},
      {R"({"name":"c","category":"纸箱","remark":5})", "c", "纸箱", "", "", 0},
      {R"({"name":"d","price":2.5,"norm":{"x":1},"category":"纸箱"})", "d", "", "", "", 2.5},
      {R"({"name":"e","unit":1,"category":"纸箱","norm":true,"remark":"r"})", "e", "", "", "", 0},
      {R"({"name":"f","price":1e400,"category":"纸箱"})", "f", "", "", "", 0},
      {R"({"name":"g","unit":null,"category":"纸箱","remark":"r"})", "g", "纸箱", "", "r", 0},
      {R"({"name":"h","extra":5,"category":"纸箱","norm":"n"})", "h", "纸箱", "n", "", 0},
      // Member names in another letter case are the same members.
      {R"({"NAME":"i","Category":2,"norm":"n"})", "i", "", "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Envelope e = Call("POST", "/product/create", row.body);
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    ASSERT_EQ(e.Text().size(), 24u);
    Envelope detail = Call("GET", "/product/detail/" + e.Text());
    ASSERT_EQ(detail.errorNo, 200) << detail.errorDesc;
    const rapidjson::Value& stored = detail.Result();
    EXPECT_EQ(std::string(stored["name"].GetString()), row.name);
    EXPECT_EQ(std::string(stored["category"].GetString()), row.category);
    EXPECT_EQ(std::string(stored["norm"].GetString()), row.norm);
    EXPECT_EQ(std::string(stored["remark"].GetString()), row.remark);
    EXPECT_EQ(stored["price"].GetDouble(), row.price);
    EXPECT_STRNE(stored["createTime"].GetString(), "0001-01-01T00:00:00Z");
  }
}

}  // namespace
}  // namespace tolva::testing
