// Heavy work through the real port, against FerretDB and a conversion peer
// of the test's own: a PDF answer longer than MaxPdfBytes fails the
// conversion and closes the peer's connection; report downloads and PDF
// conversions beyond MaxHeavyDownloads wait their turn, and those that
// find the queue full are answered 503 with Retry-After while the others
// finish and the other routes go on answering; a client that takes nothing
// of its answer for the stalled-reader time is reset, one that reads
// slowly is not; answers waiting for their readers past MaxAnswerBytes
// hold back new heavy work.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/admission.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/repo/repo.h"
#include "support/http_test.h"
#include "support/process.h"

namespace tolva::testing {
namespace {

// A report download, read for longer than the heavy-work gate lets a
// request wait for its turn (10 s) before answering 503: a plain call's
// 10 s could end just before that answer on a slow machine.
HttpResponse ReportWithin(int port) {
  return ParseResponse(RawExchange(
      port, "GET /tolva/report/produce/download HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(30)));
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A conversion peer that reads each request whole and then, by its mode,
// answers `bytes` of body (with or without a declared length), answers
// without end, or holds the request until Release() and then answers a
// short body. It notes whether the client closed the connection on it.
class PdfPeer {
 public:
  enum Mode { kAnswer, kAnswerForever, kHold };

  PdfPeer() {
    fd_ = ListenOnLoopback("pdf peer", port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PdfPeer() {
    stopping_ = true;
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string Addr() const { return "http://127.0.0.1:" + std::to_string(port_); }
  static std::string Body(size_t bytes) {
    std::string body = "%PDF-1.4\n";
    body.resize(std::max(bytes, body.size()), 'x');
    body.resize(bytes);
    return body;
  }

  void Answer(size_t bytes, bool declared) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = kAnswer, bytes_ = bytes, declared_ = declared, finished_ = false;
  }
  void AnswerForever() {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = kAnswerForever, declared_ = false, finished_ = false;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = kHold, held_ = false, released_ = false;
  }
  // Waits until a request is held.
  bool WaitHeld(std::chrono::seconds most) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, most, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Whether the last answer's connection was closed by the client, once
  // the peer is done with it.
  bool ClosedByClient() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; }) &&
           closed_by_client_;
  }
  size_t Sent() const { return sent_.load(); }

 private:
  void Serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ReadRequest(c);
      std::unique_lock<std::mutex> lock(mu_);
      if (mode_ == kHold) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        lock.unlock();
        std::string body = Body(64);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
        SendAll(c, head + body);
        ::close(c);
        continue;
      }
      Mode mode = mode_;
      size_t bytes = bytes_;
      bool declared = declared_;
      lock.unlock();
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n";
      head += declared ? "Content-Length: " + std::to_string(bytes) + "\r\n\r\n"
                       : std::string("Connection: close\r\n\r\n");
      sent_ = 0;
      bool ok = SendAll(c, head);
      const std::string chunk(64 << 10, 'x');
      auto until = Clock::now() + std::chrono::seconds(20);
      size_t left = mode == kAnswerForever ? SIZE_MAX : bytes;
      if (mode == kAnswer) ok = ok && SendAll(c, Body(bytes)), left = 0;
      while (ok && left > 0 && Clock::now() < until) {
        ok = SendAll(c, chunk);
        sent_ += chunk.size();
      }
      // A client that stopped the transfer has closed: the send failed, or
      // the socket reads the end of the stream.
      bool closed = !ok;
      if (!closed) {
        ::shutdown(c, SHUT_WR);
        pollfd p{c, POLLIN, 0};
        char buf[256];
        closed = ::poll(&p, 1, 5000) == 1 && ::recv(c, buf, sizeof buf, 0) <= 0;
      }
      ::close(c);
      std::lock_guard<std::mutex> done(mu_);
      closed_by_client_ = closed;
      finished_ = true;
      cv_.notify_all();
    }
  }

  // Reads the headers and the body their Content-Length declares.
  static void ReadRequest(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[65536];
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t at = in.find("Content-Length: ");
        size_t length = at < end ? std::stoul(in.substr(at + 16)) : 0;
        want = end + 4 + length;
      }
    }
  }

  static bool SendAll(int c, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = kAnswer;
  size_t bytes_ = 0;
  bool declared_ = true;
  bool held_ = false, released_ = false;
  bool closed_by_client_ = false, finished_ = false;
  std::atomic<size_t> sent_{0};
};

constexpr int64_t kPdfLimit = 1 << 20;

class HeavyWorkTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    peer_ = new PdfPeer();
    conf::AppConf app = TestAppConf();
    app.PdfApiAddr = peer_->Addr();
    app.MaxPdfBytes = kPdfLimit;
    app.MaxHeavyDownloads = 1;
    StartService("h5heavywork", app);
  }
  static void TearDownTestSuite() {
    StopService();
    delete peer_;
  }

  static std::string PutCompleteBill(bool produce) {
    if (produce) {
      model::ProduceBill b;
      b.Status = "complete";
      b.SerialNumber = "JG-000001";
      model::ProduceBillData item;
      item.Name = "印刷";
      item.Price = 2;
      b.Produces = std::vector{item};
      auto id = repo::RepoAddDoc(Store(), model::ProduceBill::kCollection.name, codec::ToBson(b));
      return id.ok() ? *id : "";
    }
    model::ProductBill b;
    b.Status = "complete";
    b.SerialNumber = "CP-000001";
    auto id = repo::RepoAddDoc(Store(), model::ProductBill::kCollection.name, codec::ToBson(b));
    return id.ok() ? *id : "";
  }

  static HttpResponse Pdf(const std::string& id) {
    return Send("GET", "/bill/product/download?id=" + id + "&isPdf=true", "", false);
  }
  static HttpResponse Report() { return ReportWithin(port()); }

  static inline PdfPeer* peer_ = nullptr;
};

TEST_F(HeavyWorkTest, PdfAnswerBoundedByMaxPdfBytes) {
  const std::string id = PutCompleteBill(false);
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* what;
    size_t bytes;
    bool declared;
    bool forever;
    bool converted;
  } cases[] = {
      {"exactly the limit, declared", kPdfLimit, true, false, true},
      {"exactly the limit, up to the close", kPdfLimit, false, false, true},
      {"one byte over, declared", kPdfLimit + 1, true, false, false},
      {"one byte over, up to the close", kPdfLimit + 1, false, false, false},
      {"without end", 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.forever ? peer_->AnswerForever() : peer_->Answer(c.bytes, c.declared);
    auto started = Clock::now();
    HttpResponse r = Pdf(id);
    double took = SecondsSince(started);
    if (c.converted) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=bill.pdf");
      EXPECT_EQ(r.body, PdfPeer::Body(c.bytes));
      continue;
    }
    Envelope e = ReadEnvelope(r);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, "转化pdf失败");
    // Stopped as the answer passed the limit, not by the five-second
    // limit of the exchange; and the peer's connection is closed.
    EXPECT_LT(took, 4.0);
    EXPECT_TRUE(peer_->ClosedByClient());
    if (c.forever) {
      EXPECT_LT(peer_->Sent(), 64u << 20);
    }
  }
}

// The envelope of a refused heavy request.
void ExpectBusy(const HttpResponse& r) {
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), std::to_string(api::kBusyRetryAfterSeconds));
  rapidjson::Document doc;
  doc.Parse(r.body.c_str());
  ASSERT_TRUE(doc.IsObject()) << r.body;
  EXPECT_EQ(doc["errorNo"].GetInt(), 503);
  EXPECT_STREQ(doc["errorDesc"].GetString(), std::string(api::kBusyMessage).c_str());
}

TEST_F(HeavyWorkTest, BurstBeyondTheLimitIsRefusedWhileOthersFinish) {
  const std::string pdf_bill = PutCompleteBill(false);
  ASSERT_FALSE(PutCompleteBill(true).empty());
  // The one place is taken by a conversion the peer holds.
  peer_->Hold();
  auto pdf = std::async(std::launch::async, [&] { return Pdf(pdf_bill); });
  ASSERT_TRUE(peer_->WaitHeld(std::chrono::seconds(5)));

  // One place and four waiting (four per place): of seven reports asked
  // for now, three find the queue full.
  constexpr int kReports = 7, kQueued = 4;
  std::vector<std::future<HttpResponse>> reports;
  std::atomic<int> answered{0};
  for (int i = 0; i < kReports; ++i) {
    reports.push_back(std::async(std::launch::async, [&] {
      HttpResponse r = Report();
      answered++;
      return r;
    }));
  }
  auto until = Clock::now() + std::chrono::seconds(3);
  while (answered.load() < kReports - kQueued && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(answered.load(), kReports - kQueued);
  // The other routes answer meanwhile.
  Envelope list = ReadEnvelope(Send("GET", "/report/produce/list", "", false));
  EXPECT_EQ(list.errorNo, 200) << list.errorDesc;

  peer_->Release();
  HttpResponse converted = pdf.get();
  EXPECT_EQ(converted.status, 200);
  EXPECT_EQ(converted.body, PdfPeer::Body(64));
  int drawn = 0, refused = 0;
  for (auto& f : reports) {
    HttpResponse r = f.get();
    if (r.status == 200 && r.body.starts_with("PK")) {
      drawn++;
    } else {
      refused++;
      ExpectBusy(r);
    }
  }
  EXPECT_EQ(drawn, kQueued);
  EXPECT_EQ(refused, kReports - kQueued);
  // Once the queue is gone, a report is drawn at once.
  EXPECT_EQ(Report().status, 200);
}

// A client of its own: asks for `target` with a small receive buffer, takes
// nothing for `stall`, then reads `per_second` bytes a second (as fast as
// it comes when 0) until the service closes; the body bytes it got,
// whether that was less than the answer declared, and whether the
// connection ended with a reset.
struct SlowRead {
  size_t got = 0;
  bool cut = true;
  bool reset = false;
};
SlowRead ReadSlowly(int port, const std::string& target, std::chrono::milliseconds stall,
                    size_t per_second) {
  SlowRead out;
  int s = ConnectLoopback(port, 16 << 10, std::chrono::seconds(10));
  if (s < 0) return out;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(stall);
  std::string head;
  size_t length = 0, body = 0;
  bool headed = false;
  char buf[16 << 10];
  ssize_t n = 1;
  for (;;) {
    size_t budget = per_second == 0 ? SIZE_MAX : per_second / 10;
    while (budget > 0 && (n = ::recv(s, buf, std::min(sizeof buf, budget), 0)) > 0) {
      budget -= std::min(budget, static_cast<size_t>(n));
      if (headed) {
        body += static_cast<size_t>(n);
        continue;
      }
      head.append(buf, static_cast<size_t>(n));
      if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
        headed = true;
        size_t at = head.find("Content-Length: ");
        if (at < end) length = std::stoul(head.substr(at + 16));
        body = head.size() - end - 4;
      }
    }
    if (n <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out.reset = n < 0 && errno == ECONNRESET;
  ::close(s);
  out.got = body;
  out.cut = !headed || body < length;
  return out;
}

// The stalled-reader time of this service (the service's own is 30 s),
// and the bytes of answers waiting for their readers past which heavy
// work waits.
constexpr std::chrono::seconds kStalled{3};
constexpr int64_t kAnswerBytes = 16 << 20;

// A service of its own, with the default MaxPdfBytes and a peer that
// answers PDFs larger than the socket buffers hold.
class StalledReaderTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    peer_ = new PdfPeer();
    conf::AppConf app = TestAppConf();
    app.PdfApiAddr = peer_->Addr();
    app.MaxAnswerBytes = kAnswerBytes;
    StartService("h5stalledreader", app, [](api::Service& svc) { svc.SetStalledReader(kStalled); });
  }
  static void TearDownTestSuite() {
    StopService();
    delete peer_;
  }
  // A completed bill of `kind` ("product" or "produce"); its id.
  static std::string PutBill(bool produce) {
    Result<std::string> id = Error("not stored");
    if (produce) {
      model::ProduceBill b;
      b.Status = "complete";
      model::ProduceBillData item;
      item.Name = "印刷";
      b.Produces = std::vector{item};
      id = repo::RepoAddDoc(Store(), model::ProduceBill::kCollection.name, codec::ToBson(b));
    } else {
      model::ProductBill b;
      b.Status = "complete";
      id = repo::RepoAddDoc(Store(), model::ProductBill::kCollection.name, codec::ToBson(b));
    }
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  static HttpResponse Report() { return ReportWithin(port()); }
  static std::string PdfTarget(const std::string& id) {
    return "/tolva/bill/product/download?id=" + id + "&isPdf=true";
  }
  static inline PdfPeer* peer_ = nullptr;
};

TEST_F(StalledReaderTest, ClientThatTakesNothingIsResetSlowReaderIsNot) {
  const std::string target = PdfTarget(PutBill(false));
  const size_t kPdf = 6 << 20;
  peer_->Answer(kPdf, true);
  // One takes the whole answer over about 6 s, in pieces: never a
  // stalled-reader time without taking some. The other takes nothing for
  // more than twice that time.
  auto steady = std::async(std::launch::async, [&] {
    return ReadSlowly(port(), target, std::chrono::seconds(0), kPdf / 6);
  });
  SlowRead stalled = ReadSlowly(port(), target, 2 * kStalled + std::chrono::seconds(2), 0);
  EXPECT_TRUE(stalled.cut) << stalled.got;
  EXPECT_TRUE(stalled.reset) << "a cut answer ended cleanly after " << stalled.got << " bytes";
  SlowRead slow = steady.get();
  EXPECT_FALSE(slow.cut) << slow.got;
  EXPECT_EQ(slow.got, kPdf);
  EXPECT_FALSE(slow.reset);
}

// An answer waiting for a reader that takes nothing holds more than
// MaxAnswerBytes: a report download meanwhile waits its turn and, when no
// turn comes, is answered 503 like a full gate; one that waits when the
// reader goes is drawn at once.
TEST_F(StalledReaderTest, AnswersWaitingForReadersHoldBackHeavyWork) {
  const std::string target = PdfTarget(PutBill(false));
  ASSERT_FALSE(PutBill(true).empty());
  peer_->Answer(kAnswerBytes + (4 << 20), true);
  // A reader that takes a little now and then keeps its answer, nearly all
  // of it unsent, until it is told to go.
  std::atomic<bool> go{false}, reading{false};
  std::thread holder([&] {
    int s = ConnectLoopback(port(), 4 << 10);
    if (s >= 0) {
      std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
      ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      while (!go.load() && ::recv(s, buf, sizeof buf, 0) > 0) {
        reading = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ::close(s);
    }
  });
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!reading.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reading.load());

  auto started = Clock::now();
  HttpResponse refused = Report();
  ExpectBusy(refused);
  EXPECT_GE(SecondsSince(started), 5.0) << "refused before it waited its turn";

  auto waiting = std::async(std::launch::async, [&] {
    auto asked = Clock::now();
    HttpResponse r = Report();
    return std::make_pair(r, SecondsSince(asked));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  go = true;
  holder.join();
  auto [drawn, took] = waiting.get();
  EXPECT_EQ(drawn.status, 200);
  EXPECT_TRUE(drawn.body.starts_with("PK"));
  EXPECT_LT(took, 5.0);
}

}  // namespace
}  // namespace tolva::testing
