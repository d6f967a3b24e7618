// The API description against the running service, by a real OpenAPI
// tester: Schemathesis reads the live document, makes requests for every
// operation (valid and invalid inputs, with the test caller's token) and
// checks each answer against what the document says of it. Any answer the
// document does not describe, or a server error, fails the run.
//
// The tester is a PyPI package (scripts/setup installs it); without it the
// test fails rather than passing on nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "support/http_test.h"
#include "support/process.h"

namespace tolva::testing {
namespace {

class SchemathesisTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("schemathesis"); }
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
      {{"SCHEMATHESIS_HOOKS", ""}}, std::chrono::seconds(280), reports.path());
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
}

}  // namespace
}  // namespace tolva::testing
