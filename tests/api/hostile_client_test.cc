// The HTTP shell against clients that mean harm, through the real port:
// client text that tries to forge printed lines, bodies over the limit
// (declared, chunked, many at once), requests that are not HTTP, and
// clients that take a large answer slowly or not at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/http_test.h"
#include "support/upload_client.h"

namespace tolva::testing {
namespace {

using api::ApiSession;
using api::Context;
using api::Reply;

constexpr int64_t kLimit = 1 << 20;  // the body limit of these tests

// The stalled-reader time of these tests (the service's is 30 s), and an
// answer far larger than the socket buffers on both sides hold.
constexpr std::chrono::seconds kStalled{3};
constexpr size_t kBigAnswer = 16 << 20;

// The big answer's bytes: a position can be told from its byte.
std::string BigAnswer() {
  std::string body(kBigAnswer, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i / 4093) % 26);
  return body;
}

void HostileRoutes(api::Service& svc) {
  svc.SetStalledReader(kStalled);
  api::ApiRouter r = svc.NewApiRouter("/tolva/h");
  r.GET("/big",
        [](Context& c, ApiSession&) { return api::SendAttachment(c, "big.bin", BigAnswer()); });
  r.Use(api::Logger);
  r.GET("/ok", [](Context&, ApiSession&) { return Reply::Json("1"); });
  r.POST("/size",
         [](Context& c, ApiSession&) { return Reply::Text(std::to_string(c.Body().size())); });
  // Failures of protected routes are printed; so are aborts.
  r.GETJWT("/fail/:text",
           [](Context& c, ApiSession&) -> Reply { return Error("refused " + c.Param("text")); });
  r.GET("/throw/:text",
        [](Context& c, ApiSession&) -> Reply { throw std::string("thrown " + c.Param("text")); });
}

std::string Token() {
  return SignToken(R"({"alg":"HS256","typ":"JWT"})",
                   R"({"id":"u1","phone":"1","role":"r","parent":"p","state":1,"exp":)" +
                       std::to_string(UnixNow() + 3600) + "}",
                   kTestJwtKey);
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  if (start < out.size()) lines.push_back(out.substr(start));
  return lines;
}

class HostileClientTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    conf::AppConf app = TestAppConf();
    app.MaxBodyBytes = kLimit;
    StartService("", app, HostileRoutes);
  }
  static void TearDownTestSuite() { StopService(); }
};

TEST(EscapeControls, WritesEveryControlCharacterAsAnEscape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain /path?q=1", "plain /path?q=1"},
      {"x\nFORGED", "x\\nFORGED"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      // The escape character itself, so that an escape reads back as one.
      {"back\\nslash", "back\\\\nslash"},
      // Text beyond ASCII is kept, valid or not.
      {"单位 \xff", "单位 \xff"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(EscapeControls(tc.in), tc.out);
  }
}

// A path with an encoded line break, against a protected route, without a
// token: every step prints its line, and none of them breaks in two.
TEST_F(HostileClientTest, ForgedLineStaysOnItsLine) {
  ::testing::internal::CaptureStdout();
  Http(port(), "POST", "/tolva/units/delete/plain");
  std::string plain = CapturedStdout();
  ::testing::internal::CaptureStdout();
  HttpResponse r = Http(port(), "POST", "/tolva/units/delete/x%0aFORGED-LOG-LINE");
  std::string forged = CapturedStdout();

  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"errorNo\":401"), std::string::npos) << r.body;
  EXPECT_EQ(Lines(forged).size(), Lines(plain).size()) << forged;
  int with_forged = 0;
  for (const auto& line : Lines(forged)) {
    EXPECT_NE(line.rfind("FORGED", 0), 0u) << forged;
    with_forged += line.find("FORGED-LOG-LINE") != std::string::npos;
  }
  // The access line (the path as sent) and the request line (decoded, the
  // line break escaped).
  EXPECT_EQ(with_forged, 2) << forged;
  EXPECT_NE(forged.find("\"/tolva/units/delete/x%0aFORGED-LOG-LINE\"\n"), std::string::npos)
      << forged;
  EXPECT_NE(forged.find("      127.0.0.1=> /tolva/units/delete/x\\nFORGED-LOG-LINE\n"),
            std::string::npos)
      << forged;
}

// Every printed field that can hold client text, with each kind of control
// character: the same lines as for harmless text, nothing raw.
TEST_F(HostileClientTest, ControlCharactersInEveryPrintedField) {
  const std::string token = Token();
  struct Field {
    const char* name;
    std::function<void(const std::string& text)> send;  // text percent-encoded
    std::function<std::vector<std::string>(const std::string& text)> printed;  // text escaped
  } fields[] = {
      {"request line and failure line",
       [&](const std::string& t) {
         Http(port(), "GET", "/tolva/h/fail/a" + t + "b", {{"Authorization", "Bearer " + token}});
       },
       [](const std::string& t) {
         return std::vector<std::string>{"refused a" + t + "b\n", "=> /tolva/h/fail/a" + t + "b\n"};
       }},
      {"abort value",
       [&](const std::string& t) { Http(port(), "GET", "/tolva/h/throw/a" + t + "b"); },
       [](const std::string& t) {
         return std::vector<std::string>{"recover success.\nthrown a" + t + "b\nbuf "};
       }},
      {"unreadable body",
       [&](const std::string& t) {
         std::string body = R"({"createTime":"a)" + t + R"(b"})";
         Http(port(), "POST", "/tolva/units/update", {{"Authorization", "Bearer " + token}}, body);
       },
       [](const std::string& t) {
         return std::vector<std::string>{"json: cannot parse \"a" + t + "b\" as an RFC 3339 time"};
       }},
  };
  struct Control {
    std::string url, json, escaped;
  } controls[] = {
      {"%0A", "\\n", "\\n"},       {"%0D", "\\r", "\\r"},       {"%0D%0A", "\\r\\n", "\\r\\n"},
      {"%00", "\\u0000", "\\x00"}, {"%1B", "\\u001b", "\\x1b"}, {"%7F", "\x7f", "\\x7f"},
      {"%09", "\\t", "\\t"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    bool body = std::string(f.name) == "unreadable body";
    ::testing::internal::CaptureStdout();
    f.send("");
    size_t harmless = Lines(CapturedStdout()).size();
    for (const auto& ctl : controls) {
      SCOPED_TRACE(ctl.url);
      ::testing::internal::CaptureStdout();
      f.send(body ? ctl.json : ctl.url);
      std::string out = CapturedStdout();
      EXPECT_EQ(Lines(out).size(), harmless) << out;
      for (const auto& want : f.printed(ctl.escaped))
        EXPECT_NE(out.find(want), std::string::npos) << want << out;
      for (char ch : out) {
        auto u = static_cast<unsigned char>(ch);
        EXPECT_TRUE(ch == '\n' || (u >= 0x20 && u != 0x7f))
            << "raw byte " << int(u) << " in " << out;
      }
    }
  }
}

TEST_F(HostileClientTest, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  // Only the head is sent: the answer cannot wait for the body.
  for (uint64_t length : {uint64_t(kLimit) + 1, uint64_t(60) << 20, uint64_t(1) << 62}) {
    SCOPED_TRACE(length);
    StreamingClient client(port());
    ASSERT_TRUE(client.Send(StreamingClient::Head("/tolva/h/size", length, false)));
    EXPECT_EQ(client.Status(std::chrono::seconds(5)), 413) << client.received();
    EXPECT_TRUE(client.ServerClosed());
  }
  // A client that sends on regardless is stopped at once too.
  StreamingClient client(port());
  client.Send(StreamingClient::Head("/tolva/h/size", 64 << 20, false));
  EXPECT_FALSE(client.SendBody(64 << 20, false));
  EXPECT_EQ(client.Status(), 413);
  EXPECT_LT(client.sent(), uint64_t(32) << 20);

  // Up to the limit itself, the body is read whole.
  HttpResponse r = Http(port(), "POST", "/tolva/h/size", {}, std::string(kLimit, 'b'));
  EXPECT_EQ(r.body,
            R"({"errorNo":200,"result":")" + std::to_string(kLimit) + R"(","errorDesc":""})");
}

// A client that writes its whole body before it reads (as simple clients
// do) still gets the answer: the service drops what comes after it instead
// of resetting the connection, and then ends it.
TEST_F(HostileClientTest, AnswerReachesAClientThatSendsOn) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  constexpr size_t kBody = 16 << 20;
  std::string request =
      StreamingClient::Head("/tolva/h/size", kBody, false) + std::string(kBody, 'b');
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "sending failed after " << sent << " bytes: " << std::strerror(errno);
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the connection ended with " << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(ParseResponse(answer).status, 413) << answer;
}

TEST_F(HostileClientTest, ChunkedBodyIsCutAtTheLimit) {
  StreamingClient cut(port());
  cut.Send(StreamingClient::Head("/tolva/h/size", 0, true));
  EXPECT_FALSE(cut.SendBody(uint64_t(64) << 20, true));
  EXPECT_EQ(cut.Status(), 413) << cut.received();
  EXPECT_TRUE(cut.ServerClosed());
  EXPECT_LT(cut.sent(), uint64_t(32) << 20);

  // Within the limit, a chunked body is read whole.
  StreamingClient whole(port());
  whole.Send(StreamingClient::Head("/tolva/h/size", 0, true));
  ASSERT_TRUE(whole.SendBody(kLimit, true));
  ASSERT_TRUE(whole.EndChunks());
  EXPECT_EQ(whole.Status(), 200);
  EXPECT_NE(whole.received().find("\"result\":\"" + std::to_string(kLimit) + "\""),
            std::string::npos)
      << whole.received();
}

// Chunked bodies past their free part share one pool as large as the body
// limit: two bodies of 700 KiB fit it (each borrows 444 KiB), a third is
// refused; whatever a body borrowed comes back when it is done or its
// connection is dropped.
TEST_F(HostileClientTest, UnsizedBodiesShareOnePool) {
  constexpr uint64_t kPart = 700 << 10;
  auto start = [](StreamingClient& c) {
    c.Send(StreamingClient::Head("/tolva/h/size", 0, true));
    return c.SendBody(kPart, true);
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  {
    StreamingClient a(port()), b(port()), c(port());
    ASSERT_TRUE(start(a));
    ASSERT_TRUE(start(b));
    settle();
    start(c);
    EXPECT_EQ(c.Status(), 503) << c.received();
    EXPECT_NE(c.received().find("Retry-After: 1"), std::string::npos);
    for (StreamingClient* done : {&a, &b}) {
      ASSERT_TRUE(done->EndChunks());
      EXPECT_EQ(done->Status(), 200) << done->received();
    }
  }
  {
    StreamingClient a(port()), b(port());
    ASSERT_TRUE(start(a));
    ASSERT_TRUE(start(b));
    settle();
    a.Reset();
    b.Reset();
  }
  settle();
  StreamingClient a(port()), b(port());
  ASSERT_TRUE(start(a));
  ASSERT_TRUE(start(b));
  for (StreamingClient* done : {&a, &b}) {
    ASSERT_TRUE(done->EndChunks());
    EXPECT_EQ(done->Status(), 200) << done->received();
  }
}

TEST_F(HostileClientTest, ManyOverLimitUploadsLeaveNormalRequestsAnswered) {
  std::atomic<bool> uploading{true};
  std::atomic<int> refused{0}, other{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < 64; ++i) {
    uploads.emplace_back([&, chunked = i % 2 == 1] {
      StreamingClient c(port());
      c.Send(StreamingClient::Head("/tolva/units/create", 16 << 20, chunked));
      c.SendBody(16 << 20, chunked);
      int status = c.Status();
      (status == 413 || status == 503 ? refused : other).fetch_add(1);
      if (status != 413 && status != 503)
        ADD_FAILURE() << chunked << " sent " << c.sent() << ": " << c.received();
    });
  }
  int answered = 0, asked = 0;
  std::thread normal([&] {
    while (uploading.load()) {
      ++asked;
      HttpResponse r = Http(port(), "GET", "/tolva/h/ok");
      answered += r.status == 200;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (auto& t : uploads) t.join();
  uploading = false;
  normal.join();
  EXPECT_EQ(refused.load(), 64);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(asked, 0);
  EXPECT_EQ(answered, asked);
}

TEST_F(HostileClientTest, MalformedRequestsAreAnswered400AndClosed) {
  struct Case {
    const char* what;
    std::string raw;
    int status;
  } cases[] = {
      {"no method", "garbage\r\n\r\n", 400},
      {"unreadable length", "POST /tolva/h/size HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       400},
      {"length past 64 bits",
       "POST /tolva/h/size HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
       400},
      {"two lengths",
       "POST /tolva/h/size HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"length and chunked",
       "POST /tolva/h/size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"bad chunk size",
       "POST /tolva/h/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"header without colon", "GET /tolva/h/ok HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"NUL in the path", std::string("GET /\0/ HTTP/1.1\r\n\r\n", 20), 400},
      {"ESC in the path", "GET /a\x1b[2Jb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad version", "GET /tolva/h/ok HTTP/1.x\r\nHost: x\r\n\r\n", 400},
      {"oversized head",
       "GET /tolva/h/ok HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'v') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto begun = std::chrono::steady_clock::now();
    HttpResponse r = ParseResponse(RawExchange(port(), tc.raw, std::chrono::seconds(5)));
    EXPECT_EQ(r.status, tc.status) << r.raw;
    EXPECT_EQ(r.Header("Connection"), "close");
    // The service closed the connection: the exchange did not wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
  }
  // On a kept-alive connection, the answers keep their order.
  std::string two = RawExchange(port(),
                                "GET /tolva/h/ok HTTP/1.1\r\nHost: x\r\n\r\n"
                                "garbage\r\n\r\n",
                                std::chrono::seconds(5));
  size_t ok = two.find("HTTP/1.1 200 OK");
  size_t bad = two.find("HTTP/1.1 400 Bad Request");
  EXPECT_NE(ok, std::string::npos) << two;
  EXPECT_NE(bad, std::string::npos) << two;
  EXPECT_LT(ok, bad) << two;
  EXPECT_EQ(Http(port(), "GET", "/tolva/h/ok").status, 200);
}

// A method token the parser has no name for is a method like any other
// the service has no route for: the plain 404, on a connection that goes
// on (its body, if any, read past), and the token as sent in the access
// line.
TEST_F(HostileClientTest, UnknownMethodTokensGetThePlain404) {
  const std::string next = "GET /tolva/h/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string plain = RawExchange(
      port(), "PUT /tolva/h/ok HTTP/1.1\r\nHost: x\r\n\r\n" + next, std::chrono::seconds(5));
  ASSERT_NE(plain.find("HTTP/1.1 404 Not Found"), std::string::npos) << plain;
  ASSERT_NE(plain.find("404 page not found"), std::string::npos) << plain;
  struct Case {
    std::string method, request;
  } cases[] = {
      {"QUERY", "QUERY /tolva/h/ok HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"FOO", "FOO /tolva/h/size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"},
      {"get", "get /tolva/h/ok HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GETX", "\r\nGETX /tolva/h/ok HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"X-DO.IT~1", "X-DO.IT~1 /no/route HTTP/1.1\r\nHost: x\r\n\r\n"},
      // The stand-in the engine reads them with is not fooled by a field
      // of the client's: a known method stays itself.
      {"UNLINK", "UNLINK /tolva/h/ok HTTP/1.1\r\nHost: x\r\nTolva-Unknown-Method: GET\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method);
    ::testing::internal::CaptureStdout();
    std::string two = RawExchange(port(), tc.request + next, std::chrono::seconds(5));
    std::string out = CapturedStdout();
    size_t second = two.find("HTTP/1.1 200 OK");
    ASSERT_NE(second, std::string::npos) << "the connection went on: " << two;
    HttpResponse first = ParseResponse(two.substr(0, second));
    EXPECT_EQ(first.status, 404) << two;
    EXPECT_EQ(first.body, "404 page not found");
    EXPECT_NE(first.Header("Connection"), "close");
    EXPECT_NE(out.find("| " + tc.method + " "), std::string::npos) << out;
  }
  // Not a token, or no request line: still malformed.
  for (const std::string& raw :
       {std::string("G(T /tolva/h/ok HTTP/1.1\r\n\r\n"), std::string("QUERY\r\n\r\n"),
        std::string(40, 'Q') + " /tolva/h/ok HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(raw.substr(0, 12));
    EXPECT_EQ(ParseResponse(RawExchange(port(), raw, std::chrono::seconds(5))).status, 400);
  }
}

// A client of the big answer with a small receive buffer: it goes through
// `phases` (taking `piece` bytes every `pause` for `length`; a piece of 0
// takes nothing), then reads as fast as it can until the connection ends.
struct Phase {
  std::chrono::milliseconds length;
  size_t piece;
  std::chrono::milliseconds pause;
};
struct Taken {
  std::string head, body;
  bool reset = false;  // the connection ended with ECONNRESET, not an end of stream
  int error = 0;       // any other failure of the last read
};
Taken TakeBigAnswer(int port, const std::vector<Phase>& phases) {
  Taken out;
  int s = ConnectLoopback(port, 8 << 10, std::chrono::seconds(30));
  if (s < 0) {
    out.error = errno;
    return out;
  }
  const std::string req = "GET /tolva/h/big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  std::vector<char> buf(1 << 20);
  ssize_t n = 1;
  auto take = [&](size_t most) {
    n = ::recv(s, buf.data(), std::min(most, buf.size()), 0);
    if (n > 0) in.append(buf.data(), static_cast<size_t>(n));
    return n > 0;
  };
  for (const Phase& p : phases) {
    auto until = std::chrono::steady_clock::now() + p.length;
    while (n > 0 && std::chrono::steady_clock::now() < until) {
      if (p.piece > 0) take(p.piece);
      std::this_thread::sleep_for(p.pause);
    }
  }
  while (n > 0 && take(buf.size())) {
  }
  out.reset = n < 0 && errno == ECONNRESET;
  if (n < 0 && !out.reset) out.error = errno;
  ::close(s);
  size_t end = in.find("\r\n\r\n");
  out.head = in.substr(0, end == std::string::npos ? in.size() : end);
  if (end != std::string::npos) out.body = in.substr(end + 4);
  return out;
}

// What a client takes is what its side acknowledged: one that takes a
// piece every 100 ms keeps its answer for many stalled-reader times
// however much of the answer the service's send buffer holds, and gets it
// whole; one that takes nothing for longer than that is reset, whether it
// took some before or not, and never sees a clean end of a short body.
TEST_F(HostileClientTest, SlowReaderKeepsItsAnswerStalledOneIsReset) {
  using std::chrono::milliseconds;
  const milliseconds stalled = kStalled;
  struct Case {
    const char* what;
    std::vector<Phase> phases;
    bool whole;
  } cases[] = {
      {"8 KiB every 100 ms for three stalled times",
       {{3 * stalled, 8 << 10, milliseconds(100)}},
       true},
      {"16 KiB every third of the stalled time", {{3 * stalled, 16 << 10, stalled / 3}}, true},
      {"nothing for twice the stalled time",
       {{2 * stalled + milliseconds(1500), 0, milliseconds(100)}},
       false},
      {"steady, then nothing",
       {{stalled, 8 << 10, milliseconds(100)},
        {2 * stalled + milliseconds(1500), 0, milliseconds(100)}},
       false},
  };
  std::vector<std::future<Taken>> runs;
  for (const Case& tc : cases) {
    runs.push_back(
        std::async(std::launch::async, [&] { return TakeBigAnswer(port(), tc.phases); }));
  }
  const std::string whole = BigAnswer();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Taken t = runs[i].get();
    EXPECT_EQ(t.error, 0) << std::strerror(t.error);
    ASSERT_NE(t.head.find("HTTP/1.1 200 OK"), std::string::npos) << t.head;
    EXPECT_NE(t.head.find("Content-Length: " + std::to_string(kBigAnswer)), std::string::npos);
    // What came is the start of the answer, in order.
    ASSERT_LE(t.body.size(), whole.size());
    EXPECT_TRUE(whole.compare(0, t.body.size(), t.body) == 0);
    if (cases[i].whole) {
      EXPECT_EQ(t.body.size(), kBigAnswer);
      EXPECT_FALSE(t.reset);
    } else {
      EXPECT_LT(t.body.size(), kBigAnswer);
      EXPECT_TRUE(t.reset) << "a cut answer ended with a clean end of stream after "
                           << t.body.size() << " bytes";
    }
  }
  // The service goes on.
  EXPECT_EQ(Http(port(), "GET", "/tolva/h/ok").status, 200);
}

}  // namespace
}  // namespace tolva::testing
