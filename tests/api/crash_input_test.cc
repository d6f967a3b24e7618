// Inputs that once took the service down or made it answer wrongly, replayed
// through the real port against FerretDB with a valid token: numbers that
// crashed the JSON library's big-number path and numbers beyond the double
// range, in query texts and request bodies, and lone surrogate escapes that
// made a filter invalid BSON. The service must answer each one and keep
// answering.
#include <gtest/gtest.h>

#include <string>

#include "support/http_test.h"

namespace tolva::testing {
namespace {

// `levels` objects around `leaf`: {"k":{"k":...leaf...}}.
std::string Nested(int levels, const std::string& leaf) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"k":)";
  return text + leaf + std::string(levels, '}');
}

const std::string kDigits800 = "1" + std::string(799, '0');

class CrashInputTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("h5crash"); }
  static void TearDownTestSuite() { StopService(); }

  // The units matching a query text, or -1 when the list failed.
  static int Total(const std::string& query) {
    Envelope a = Call("GET", "/units/list?size=100&query=" + UrlEncode(query));
    EXPECT_EQ(a.http, 200) << query.substr(0, 80);
    EXPECT_EQ(a.errorNo, 200) << query.substr(0, 80) << ": " << a.errorDesc;
    if (a.errorNo != 200) return -1;
    return a.Result()["total"].GetInt();
  }
  static std::string Create(const std::string& body) {
    Envelope a = Call("POST", "/units/create", body);
    EXPECT_EQ(a.errorNo, 200) << body.substr(0, 80) << ": " << a.errorDesc;
    return a.errorNo == 200 ? a.Text() : "";
  }
};

TEST_F(CrashInputTest, NumbersInQueryTexts) {
  ASSERT_EQ(Create(R"({"name":"crash-q"})").size(), 24u);
  const int all = Total("{}");
  ASSERT_GE(all, 1);
  struct Case {
    std::string query;
    bool refused;  // a refused text filters nothing: every unit is listed
  } cases[] = {
      {R"({"name":"crash-q","n":1.1111111105255511e-333})", false},
      {R"({"name":"crash-q","n":1.2345678901234567e-340})", false},
      {R"({"name":"crash-q","n":-1.2345678901234567e-340})", false},
      {R"({"name":"crash-q","n":0e40})", false},
      {R"({"name":"crash-q","n":1e-9999999999})", false},
      {R"({"name":"crash-q","n":[2.2250738585072011e-308,4.9e-324,-9223372036854775809]})", false},
      {R"({"name":"crash-q","n":)" + std::string(30, '[') + "1.1111111105255511e-333" +
           std::string(30, ']') + "}",
       false},
      {R"({"name":"crash-q","n":1e400})", true},
      {R"({"name":"crash-q","n":)" + kDigits800 + "}", true},
      {R"({"name":"crash-q","n":1e+9999999999})", true},
      {R"({"name":"crash-q","x":)" + Nested(29, "1e400") + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 80));
    // Units carry no "n": a filter that was read matches none of them.
    EXPECT_EQ(Total(c.query), c.refused ? all : 0);
  }
}

TEST_F(CrashInputTest, NumbersInCreateAndUpdateBodies) {
  // Unknown members are skipped; a number of the wrong type for "name" is
  // a decode error, which creating ignores and updating refuses.
  const std::string bodies[] = {
      R"({"name":"crash-b","n":1.1111111105255511e-333})",
      R"({"name":"crash-b","n":1.2345678901234567e-340})",
      R"({"name":1.1111111105255511e-333})",
      R"({"name":"crash-b","n":1e400,"m":-1e400})",
      R"({"name":"crash-b","n":)" + kDigits800 + "}",
      R"({"name":"crash-b","deep":)" + Nested(30, "1.2345678901234567e-340") + "}",
      R"({"name":"crash-b","n":0e40,"z":-0,"e":1e-9999999999,"f":1e9999999999})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_EQ(Create(body).size(), 24u);
  }
  EXPECT_EQ(Total(R"({"name":"crash-b"})"), 6);

  std::string id = Create(R"({"name":"crash-u"})");
  ASSERT_EQ(id.size(), 24u);
  for (const std::string& value :
       {std::string("1e400"), kDigits800, std::string("1.1111111105255511e-333")}) {
    SCOPED_TRACE(value.substr(0, 40));
    ::testing::internal::CaptureStdout();
    Envelope a = Call("POST", "/units/update", R"({"_id":")" + id + R"(","name":)" + value + "}");
    std::string printed = CapturedStdout();
    EXPECT_EQ(a.errorNo, 500);
    EXPECT_EQ(a.errorDesc, "参数解析错误");
    EXPECT_NE(printed.find("json: cannot unmarshal number "), std::string::npos) << printed;
    EXPECT_NE(printed.find("Unit.name of type string"), std::string::npos) << printed;
  }
  EXPECT_EQ(Total(R"({"name":"crash-u"})"), 1);
}

TEST_F(CrashInputTest, LoneSurrogatesInQueryTextsAndBodies) {
  // The lone escape reads as U+FFFD in the body and in the query alike.
  std::string id = Create(R"({"name":"crash-s\uDDD4"})");
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(Total(R"({"name":"crash-s\uDDD4"})"), 1);
  EXPECT_EQ(Total("{\"name\":\"crash-s\xEF\xBF\xBD\"}"), 1);
  EXPECT_EQ(Total(R"({"name":"crash-s\uD83D"})"), 1);
  EXPECT_EQ(Total(R"({"\uDDD4":"x"})"), 0);
  EXPECT_EQ(Total(R"({"name":{"$in":["\uD83D\uDE00","\uDE00\uD83D"]}})"), 0);
}

// Last, so a crash anywhere above cannot hide: the service still serves.
TEST_F(CrashInputTest, ServiceStillAnswers) {
  EXPECT_GE(Total("{}"), 1);
  Envelope a = Call("GET", "/units/list?size=1");
  EXPECT_EQ(a.http, 200);
  EXPECT_EQ(a.errorNo, 200);
}

}  // namespace
}  // namespace tolva::testing
