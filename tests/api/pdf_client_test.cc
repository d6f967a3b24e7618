// What the conversion client prints, and that no workbook is never sent.
// The exchanges with a real conversion peer are in bill_download_test.cc.
#include "api/pdf_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace tolva::api {
namespace {

TEST(PdfClientTest, PrintsThroughTheGivenPrinterOnly) {
  // A port nothing listens on: a workbook that is sent fails to connect.
  const std::string host = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string workbook;
    std::string failure_starts;
    std::vector<std::string> printed;
  } cases[] = {
      {"", "no workbook to convert", {" to pdf read data err:no workbook to convert"}},
      {"PK not really a workbook", "conversion request to " + host, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.workbook);
    std::vector<std::string> printed;
    auto converted = excelToPdf(tc.workbook, host, 1 << 20,
                                [&printed](std::string_view line) { printed.emplace_back(line); });
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error().message().rfind(tc.failure_starts, 0), 0u)
        << converted.error().message();
    EXPECT_EQ(printed, tc.printed);
  }
}

}  // namespace
}  // namespace tolva::api
