// tolva-token, the token printer of the dev stack: what it prints is
// taken by the real service, for the dev users and for claims given as
// options, and what it refuses it says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/http_test.h"
#include "support/process.h"
#include "test_routes.h"

namespace tolva::testing {
namespace {

// TOLVA_BUILD_DIR has to be a string literal, because the path is formed by joining two adjacent
// literals at compile time.
std::string TokenBinary() { return TOLVA_BUILD_DIR "/tolva-token"; }

class TokenToolTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("", TestAppConf(), TestRoutes); }
  static void TearDownTestSuite() { StopService(); }

  TempDir dir;
  // A configuration file of its own for each text.
  std::string Conf(const std::string& yaml) {
    return dir.WriteFile("app" + std::to_string(++files_) + ".yaml", yaml);
  }
  std::string GoodConf() {
    return Conf(std::string("Jwt:\n  Key: ") + kTestJwtKey + "\n  TimeoutHour: 2\n");
  }
  RunResult Token(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), TokenBinary());
    return tolva::testing::Run(args, {}, std::chrono::seconds(30), cwd);
  }
  // The caller the protected route saw, or the refusal.
  std::string Who(const std::string& token) {
    return Http(port(), "GET", "/tolva/t/who", {{"Authorization", "Bearer " + token}}).body;
  }

 private:
  int files_ = 0;
};

// The exact body "/who" answers, compared as text, so the order of the fields counts. The values
// are pasted in without escaping; a caller whose value holds quotes or backslashes must pass it
// already escaped for JSON.
std::string Caller(const std::string& id, const std::string& phone, const std::string& role,
                   const std::string& parent, int state) {
  return R"({"errorNo":200,"result":{"id":")" + id + R"(","phone":")" + phone + R"(","role":")" +
         role + R"(","parent":")" + parent + R"(","perms":"","state":)" + std::to_string(state) +
         R"(},"errorDesc":""})";
}

// Without a line break find() gives npos and the whole output is returned, so the size check in
// PrintedTokensAreTaken then fails.
std::string Line(const RunResult& r) { return r.out.substr(0, r.out.find('\n')); }

TEST_F(TokenToolTest, PrintedTokensAreTaken) {
  const std::string conf = GoodConf();
  const std::string manager = "66a0000000000000000000a1";
  const std::string clerk = "66a0000000000000000000b2";
  // With no user named, the dev manager's claims are used, and each option replaces just its own
  // claim: "-id" alone leaves the manager's phone, role and parent in place. The rows also cover
  // one or two dashes and a value given after "=" or as the next argument.
  struct Case {
    std::vector<std::string> args;
    std::string who;
  } cases[] = {
      {{}, Caller(manager, "13800000001", "manager", manager, 1)},
      {{"-user", "dev-clerk"}, Caller(clerk, "13800000002", "staff", clerk, 1)},
      {{"-user=dev-clerk", "-role", "manager", "--state=7"},
       Caller(clerk, "13800000002", "manager", clerk, 7)},
      {{"-id", "u-9", "-phone", "139", "-role", "采购", "-parent", "65a1b2c3d4e5f60718293a4b"},
       Caller("u-9", "139", "采购", "65a1b2c3d4e5f60718293a4b", 1)},
      {{"-id", "quote\"and\\slash"},
       Caller("quote\\\"and\\\\slash", "13800000001", "manager", manager, 1)},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> args = {"-conf", conf};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    RunResult r = Token(args);
    SCOPED_TRACE(r.out + r.err);
    ASSERT_EQ(r.status, 0);
    // The one extra character is the line break; a second line or a missing break would both
    // change the sum.
    EXPECT_EQ(r.out.size(), Line(r).size() + 1) << "the token alone, on one line";
    EXPECT_EQ(Who(Line(r)), tc.who);
  }
}

TEST_F(TokenToolTest, LivesForTheConfiguredHours) {
  RunResult r = Token({"-conf", GoodConf()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string token = Line(r);
  // A JWT is three parts joined by dots, so the claims lie between the first dot and the last.
  size_t a = token.find('.'), b = token.rfind('.');
  auto claims = Base64Decode(token.substr(a + 1, b - a - 1), Base64Form::kRawUrl);
  ASSERT_TRUE(claims.has_value());
  auto number = [&](const std::string& name) {
    size_t at = claims->find("\"" + name + "\":");
    EXPECT_NE(at, std::string::npos) << *claims;
    // The 3 skips the two quotes and the colon around the name; stoll then stops at the first
    // character that is no digit.
    return std::stoll(claims->substr(at + name.size() + 3));
  };
  // The 2 is the TimeoutHour written by GoodConf(), so the difference must be exactly 7200
  // seconds.
  EXPECT_EQ(number("exp") - number("iat"), 2 * 3600) << *claims;
  // A few seconds are allowed for the tool to start and finish before the clock is read here.
  EXPECT_LE(std::abs(number("iat") - UnixNow()), 5) << *claims;
}

// Whatever it refuses, it says so on standard error alone: its standard
// output is taken as the token.
TEST_F(TokenToolTest, RefusesWhatItCannotSign) {
  // A folder outside any checkout, with no app.yaml.
  TempDir elsewhere;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;  // on standard error
    std::string cwd = "";
  } cases[] = {
      {"no such file", {"-conf", dir.Join("absent.yaml")}, 1, "absent.yaml: No such file"},
      {"no key", {"-conf", Conf("Jwt:\n  TimeoutHour: 2\n")}, 1, "Jwt.Key"},
      {"empty file", {"-conf", Conf("")}, 1, "Jwt.Key"},
      {"a folder", {"-conf", dir.path()}, 1, "tolva-token: "},
      {"bad yaml", {"-conf", Conf("Jwt: [\n")}, 1, "tolva-token: "},
      {"no -conf outside a checkout", {}, 1, "-conf app.yaml", elsewhere.path()},
      {"state not a number", {"-conf", GoodConf(), "-state", "one"}, 2, "-state"},
      {"unknown user", {"-conf", GoodConf(), "-user", "root"}, 2, "no dev user \"root\""},
      {"unknown flag", {"-conf", GoodConf(), "-expire", "1"}, 2, "-expire"},
      {"flag without value", {"-conf", GoodConf(), "-id"}, 2, "-id"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunResult r = Token(tc.args, tc.cwd);
    EXPECT_EQ(r.status, tc.status) << r.out << r.err;
    EXPECT_NE(r.err.find(tc.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A state the service refuses is still printed, with a note.
  RunResult r = Token({"-conf", GoodConf(), "-state", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("403"), std::string::npos) << r.err;
  EXPECT_NE(Who(Line(r)).find("you don't have permission"), std::string::npos);
}

// Without -conf: ./app.yaml, else the checkout's .dev/app.yaml, found from
// any folder inside the checkout and named on standard error.
TEST_F(TokenToolTest, WithoutConfUsesTheDevStackOfTheCheckout) {
  TempDir checkout;
  std::filesystem::create_directories(checkout.Join(".dev"));
  std::filesystem::create_directories(checkout.Join("build"));
  checkout.WriteFile(".dev/app.yaml", std::string("Jwt:\n  Key: ") + kTestJwtKey + "\n");
  const std::string manager = "66a0000000000000000000a1";
  struct Case {
    std::string cwd, says;
  } cases[] = {
      {checkout.path(), "tolva-token: no -conf given: using .dev/app.yaml\n"},
      {checkout.Join("build"), "tolva-token: no -conf given: using ../.dev/app.yaml\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cwd);
    RunResult r = Token({}, tc.cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, tc.says);
    EXPECT_EQ(Who(Line(r)), Caller(manager, "13800000001", "manager", manager, 1));
  }
  // An app.yaml in the working folder is the default, read without a word;
  // this one's key is not the service's, so its token is refused.
  checkout.WriteFile("build/app.yaml", "Jwt:\n  Key: another-key\n");
  RunResult r = Token({}, checkout.Join("build"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      ReadEnvelope(Http(port(), "GET", "/tolva/t/who", {{"Authorization", "Bearer " + Line(r)}}))
          .errorNo,
      401);
}

}  // namespace
}  // namespace tolva::testing
