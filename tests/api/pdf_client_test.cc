// What the conversion client prints, that no workbook is never sent, and
// how much memory an answer holds. The exchanges through the service with
// a real conversion peer are in bill_download_test.cc.
#include "api/pdf_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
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

// A peer that answers one request with `body`, declared or sent up to the
// connection's close, in pieces of 16 KiB.
class OneAnswerPeer {
 public:
  OneAnswerPeer(std::string body, bool declared) {
    fd_ = testing::ListenOnLoopback("pdf peer", port_);
    thread_ = std::thread([this, body = std::move(body), declared] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      // The form ends with its last field, "landscape", and the closing
      // boundary.
      while (!in.ends_with("--\r\n") || in.find("true\r\n--") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n";
      out += declared ? "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                      : std::string("Connection: close\r\n\r\n");
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      for (size_t off = 0; off < body.size(); off += 16 << 10) {
        size_t piece = std::min<size_t>(16 << 10, body.size() - off);
        if (::send(c, body.data() + off, piece, MSG_NOSIGNAL) <= 0) break;
      }
      ::close(c);
    });
  }
  ~OneAnswerPeer() {
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An answer's buffer holds no more than the limit (a plain append doubled
// it past twice an answer just over half the limit), and exactly the
// declared length when there is one.
TEST(PdfClientTest, AnswerBufferNeverPassesTheLimit) {
  constexpr size_t kLimit = 8 << 20;
  struct Case {
    const char* what;
    size_t bytes;
    bool declared;
    size_t most;  // the buffer's capacity at most
  } cases[] = {
      {"the limit, up to the close", kLimit, false, kLimit},
      {"just over half the limit, up to the close", kLimit / 2 + 1, false, kLimit},
      {"just over half the limit, declared", kLimit / 2 + 1, true, kLimit / 2 + 1},
      {"the limit, declared", kLimit, true, kLimit},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string body(tc.bytes, 'p');
    OneAnswerPeer peer(body, tc.declared);
    auto converted = excelToPdf("PK workbook", peer.Addr(), kLimit, [](std::string_view) {});
    ASSERT_TRUE(converted.ok()) << converted.error().message();
    EXPECT_EQ(*converted, body);
    EXPECT_LE(converted->capacity(), tc.most);
  }
}

}  // namespace
}  // namespace tolva::api
