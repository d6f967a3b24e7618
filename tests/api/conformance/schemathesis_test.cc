// The API description against the running service, by a real OpenAPI
// tester: Schemathesis reads the live document, makes requests for every
// operation (valid and invalid inputs, with the test caller's token) and
// checks each answer against what the document says of it. Any answer the
// document does not describe, or a server error, fails the run.
//
// The tester is a PyPI package (scripts/setup installs it); without it the
// test fails rather than passing on nothing.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "codec/record.h"
#include "db/model/user.h"
#include "db/repo/repo.h"
#include "support/http_test.h"
#include "support/process.h"

namespace tolva::testing {
namespace {

// The "parent" of TestToken's caller.
constexpr const char* kTestCallerParent = "65a1b2c3d4e5f60718293a4b";

class SchemathesisTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    // Made-up OBS keys, so that /save/policy signs policies.
    conf::AppConf app = TestAppConf();
    app.Obs = {.Bucket = "tolva-test",
               .AccessKeyId = "TESTACCESSKEYID00000",
               .SecrateKey = "test-obs-secret-key",
               .Endpoint = "obs.test.invalid"};
    StartService("schemathesis", app);
    // The test caller as a manager of the user database, so that its
    // sign-offs of the bills the run makes may succeed.
    model::UserSmaple manager;
    manager.Name = "schemathesis";
    manager.Roles = std::vector<std::string>{std::string(model::kManagerRole)};
    auto put = repo::RepoFindAndModify<model::UserSmaple>(
        Store(), {.Query = repo::Doc("_id", *ObjectId::FromHex(kTestCallerParent)),
                  .Update = repo::Doc("$set", codec::ToBson(manager)),
                  .Upsert = true});
    ASSERT_TRUE(put.ok()) << put.error().message();
  }
  static void TearDownTestSuite() { StopService(); }
};

// Cases per operation: enough for each operation's valid and invalid
// shapes, few enough that the run stays well under two minutes.
constexpr int kCasesPerOperation = 10;

TEST_F(SchemathesisTest, EveryAnswerAsTheDocumentSays) {
  RunResult version = tolva::testing::Run({"python3", "-m", "schemathesis.cli", "--version"});
  ASSERT_EQ(version.status, 0) << "Schemathesis is not installed (scripts/setup installs it): "
                               << version.out << version.err;

  TempDir reports;
  const std::string reach_file = reports.Join("reach.json");
  const std::string base = "http://127.0.0.1:" + std::to_string(port());
  RunResult run = tolva::testing::Run(
      {"python3", "-m", "schemathesis.cli", "run", base + "/tolva/openapi.json", "--url", base,
       "--header", "Authorization: Bearer " + TestToken(), "--checks",
       "not_a_server_error,status_code_conformance,content_type_conformance,"
       "response_schema_conformance",
       "--max-examples", std::to_string(kCasesPerOperation), "--seed", "18",
       // One worker: CPython 3.11 can fail parsing in threads at once
       // ("AST constructor recursion depth mismatch"), a fault of the
       // tester's interpreter, not of the service.
       "--workers", "1",
       // The readiness probe answers 503 by design here (the suite runs no
       // bus and no Redis), which the tester counts as a server error.
       "--exclude-path", "/readyz", "--generation-allow-x00", "false", "--request-timeout", "20",
       "--no-color", "--report", "junit", "--report-dir", reports.path()},
      {{"SCHEMATHESIS_HOOKS", "schemathesis_hooks"},
       {"PYTHONPATH", TOLVA_SOURCE_DIR "/tests/api/conformance"},
       {"TOLVA_REACH_FILE", reach_file}},
      std::chrono::seconds(280), reports.path());
  // The failures and the summary; the progress before them runs to
  // thousands of lines.
  size_t from = std::string::npos;
  for (const char* section : {"= ERRORS =", "= FAILURES =", "= SUMMARY ="}) {
    from = std::min(from, run.out.find(section));
  }
  if (from == std::string::npos) from = 0;
  EXPECT_EQ(run.status, 0) << run.out.substr(from) << run.err;

  // It did test the routes: every operation of the document was run.
  std::smatch tested;
  const bool counted = std::regex_search(run.out, tested, std::regex(R"(Tested:\s+(\d+))"));
  ASSERT_TRUE(counted) << run.out;
  EXPECT_GT(std::stoi(tested[1]), 90) << run.out;

  // Which operations reached a success answer at least once (the hooks
  // record it per operation, and make every second case name what the run
  // has stored). Printed, not yet required: the downloads and reports still
  // need bills with items, and the supplier price lists a stored supplier
  // and item, which the generated cases do not reach.
  rapidjson::Document reach;
  reach.Parse(ReadFile(reach_file).c_str());
  ASSERT_TRUE(reach.IsObject()) << "no record of the answers in " << reach_file;
  std::vector<std::string> never;
  for (const auto& op : reach.GetObject()) {
    if (!op.value.GetBool()) never.emplace_back(op.name.GetString());
  }
  std::string listed;
  for (const std::string& op : never) listed += "\n  " + op;
  std::printf("operations run: %u, never answered with success: %zu%s\n", reach.MemberCount(),
              never.size(), listed.c_str());
}

}  // namespace
}  // namespace tolva::testing
