// Create bodies that are not a JSON object at all, on create routes of
// every kind (the CRUD controller's with and without a hook of their own,
// the record groups', packs, plans, bills): each is refused with the
// route's answer for an unreadable body, the decoder's reason printed, and
// nothing stored. An object with a member of the wrong type keeps the
// lenient rule of the CRUD creates.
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

TEST_F(CreateBodyTest, ObjectWithAWrongTypedMemberKeepsWhatWasRead) {
  // "param1" is text: the scheme is stored with the members read.
  Envelope e =
      Call("POST", "/calc/create", R"({"name":"typed-calc","param1":7,"category":"纸箱"})");
  ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
  ASSERT_EQ(e.Text().size(), 24u);
  Envelope list = Call("GET", "/calc/list?query=" + UrlEncode(R"({"name":"typed-calc"})"));
  ASSERT_EQ(list.errorNo, 200) << list.errorDesc;
  ASSERT_EQ(list.Result()["total"].GetInt(), 1);
  const rapidjson::Value& stored = list.Result()["list"][0];
  EXPECT_EQ(std::string(stored["category"].GetString()), "纸箱");
  EXPECT_FALSE(stored.HasMember("param1"));
}

}  // namespace
}  // namespace tolva::testing
