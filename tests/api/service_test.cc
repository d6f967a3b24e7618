// The HTTP shell through the real port: the envelope for every kind of
// handler outcome, the abort guard, plain 404s, CORS, the static folder,
// the body limit and requests that are not HTTP at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

#include "api/routes/register.h"
#include "support/http_test.h"
#include "test_routes.h"

namespace tolva::testing {
namespace {

using api::ApiSession;
using api::Context;
using api::Reply;

}  // namespace

void TestRoutes(api::Service& svc) {
  api::ApiRouter r = svc.NewApiRouter("/" + svc.Conf().Name + "/t");
  r.Use(api::Logger);
  r.GET("/value", [](Context&, ApiSession&) { return Reply::Json(R"({"a":1,"b":"<x>"})"); });
  r.GET("/zero", [](Context&, ApiSession&) { return Reply::Json("0"); });
  r.GET("/emptylist", [](Context&, ApiSession&) { return Reply::Json("[]"); });
  r.GET("/fail", [](Context&, ApiSession&) -> Reply { return api::NewError("x"); });
  r.GET("/plain", [](Context&, ApiSession&) -> Reply { return Error("plain failure"); });
  r.GET("/code", [](Context&, ApiSession&) -> Reply { return api::HTTPError{404, "没有"}; });
  r.GET("/envfail",
        [](Context&, ApiSession&) -> Reply { return api::NewFailResultWithCode("env", 499); });
  r.GET("/throw",
        [](Context&, ApiSession&) -> Reply { throw std::runtime_error("boom \"quoted\""); });
  r.GET("/self", [](Context& c, ApiSession&) {
    c.Respond(200, "application/octet-stream", "file-bytes");
    return Reply();
  });
  r.GET("/selfthrow", [](Context& c, ApiSession&) -> Reply {
    c.Respond(200, "application/octet-stream", "file-bytes");
    throw std::runtime_error("after the file");
  });
  r.GET("/nothing", [](Context&, ApiSession&) { return Reply(); });
  r.GET("/param/:id", [](Context& c, ApiSession&) { return Reply::Text(c.Param("id")); });
  r.POST("/echo",
         [](Context& c, ApiSession&) { return Reply::Text(std::to_string(c.Body().size())); });
  r.GETJWT("/who", [](Context&, ApiSession& s) {
    if (!s.User) return Reply::Json("null");
    const api::JWTUser& u = *s.User;
    return Reply::Json(
        "{\"id\":" + api::JsonText(u.ID) + ",\"phone\":" + api::JsonText(u.Phone) +
        ",\"role\":" + api::JsonText(u.Role) + ",\"parent\":" + api::JsonText(u.Parent) +
        ",\"perms\":" + api::JsonText(u.Perms) + ",\"state\":" + std::to_string(u.State) + "}");
  });
  r.GET("/slow", [](Context&, ApiSession&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return Reply::Json("1");
  });
}

namespace {

class ServiceTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    conf::AppConf app = TestAppConf();
    // A small limit lets BodyLimit test both sides of the edge with tiny bodies. It holds for
    // every test of the suite, so other request bodies must fit in it too.
    app.MaxBodyBytes = 1024;
    StartService("", app, TestRoutes);
  }
  static void TearDownTestSuite() { StopService(); }
};

TEST_F(ServiceTest, EnvelopeForEveryOutcome) {
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/tolva/t/value", R"({"errorNo":200,"result":{"a":1,"b":"<x>"},"errorDesc":""})"},
      {"/tolva/t/zero", R"({"errorNo":200,"result":0,"errorDesc":""})"},
      {"/tolva/t/emptylist", R"({"errorNo":200,"result":[],"errorDesc":""})"},
      {"/tolva/t/fail", R"({"errorNo":500,"result":null,"errorDesc":"x"})"},
      {"/tolva/t/plain", R"({"errorNo":500,"result":null,"errorDesc":"plain failure"})"},
      {"/tolva/t/code", R"({"errorNo":404,"result":null,"errorDesc":"没有"})"},
      // An HTTPResult used as a failure counts as a plain one.
      {"/tolva/t/envfail", R"({"errorNo":500,"result":null,"errorDesc":"env"})"},
      {"/tolva/t/param/ab%20c", R"({"errorNo":200,"result":"ab c","errorDesc":""})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    HttpResponse r = Http(port(), "GET", tc.path);
    // The HTTP status is 200 for failures as well; the outcome is told only by errorNo in the
    // body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    // The comparison is byte for byte, so the order of the members and the unescaped "<x>" are
    // part of what is checked.
    EXPECT_EQ(r.body, tc.body);
  }
}

TEST_F(ServiceTest, HandlerAnsweringByItselfGetsNoEnvelope) {
  HttpResponse r = Http(port(), "GET", "/tolva/t/self");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, "file-bytes");

  r = Http(port(), "GET", "/tolva/t/nothing");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(ServiceTest, AbortIsAnsweredAndServiceGoesOn) {
  ::testing::internal::CaptureStdout();
  HttpResponse r = Http(port(), "GET", "/tolva/t/throw");
  std::string out = CapturedStdout();
  EXPECT_EQ(r.status, 200);
  // For an abort the thrown text goes into result and errorDesc holds a fixed text. An ordinary
  // failure is the other way round: result is null and errorDesc carries the message.
  EXPECT_EQ(r.body, R"({"errorNo":500,"result":"boom \"quoted\"","errorDesc":"系统异常"})");
  // The console gets the thrown text raw, while the quotes in the body above are escaped for JSON.
  EXPECT_NE(out.find("recover success.\nboom \"quoted\"\nbuf "), std::string::npos) << out;

  // An abort after the handler has answered by itself leaves the answer
  // as it went, and is still printed.
  ::testing::internal::CaptureStdout();
  r = Http(port(), "GET", "/tolva/t/selfthrow");
  out = CapturedStdout();
  EXPECT_EQ(r.body, "file-bytes");
  EXPECT_NE(out.find("recover success.\nafter the file\nbuf "), std::string::npos) << out;

  for (int i = 0; i < 3; ++i) {
    r = Http(port(), "GET", "/tolva/t/value");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"errorNo":200,"result":{"a":1,"b":"<x>"},"errorDesc":""})");
  }
}

TEST_F(ServiceTest, RequestLineIsPrintedForApiRoutesOnly) {
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is requested.
  std::ofstream(TestWorkDir() + "/signature/logline.png") << "png";
  ::testing::internal::CaptureStdout();
  Http(port(), "GET", "/tolva/t/value");
  Http(port(), "GET", "/tolva/t/param/a%20b%2Fc");
  Http(port(), "GET", "/tessary/public/logline.png");
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("      127.0.0.1=> /tolva/t/value\n"), std::string::npos) << out;
  // The path is printed as the URL means it.
  EXPECT_NE(out.find("      127.0.0.1=> /tolva/t/param/a b/c\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("=> /tessary/public/logline.png"), std::string::npos) << out;
}

TEST_F(ServiceTest, UnknownPathsGetAPlain404) {
  // In turn: an unrouted prefix, one segment too many, the bare group prefix, and an empty value
  // for ":id", which does not match the parameter route.
  for (const char* path :
       {"/nothing/here", "/tolva/t/value/extra", "/tolva/t", "/tolva/t/param/"}) {
    SCOPED_TRACE(path);
    HttpResponse r = Http(port(), "GET", path);
    // This is a real HTTP 404, unlike the one from "/code", which travels in an envelope with
    // status 200.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
  // A route of another method is no match either.
  EXPECT_EQ(Http(port(), "POST", "/tolva/t/value").status, 404);
}

TEST_F(ServiceTest, SlowHandlerDoesNotHoldOthers) {
  std::vector<std::thread> slow;
  for (int i = 0; i < 40; ++i) slow.emplace_back([] { Http(port(), "GET", "/tolva/t/slow"); });
  // Gives the 40 requests time to reach their handlers. They then sleep for about 1.8 seconds
  // more, so a request that had to queue behind them would miss the one-second bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = Http(port(), "GET", "/tolva/t/value");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  // Destroying a joinable thread ends the process, so the checks above are EXPECT, not ASSERT: a
  // failure must still reach this join.
  for (auto& t : slow) t.join();
}

TEST_F(ServiceTest, Cors) {
  std::string self = "127.0.0.1:" + std::to_string(port());
  // Same origin, either scheme, and no Origin at all: untouched.
  for (const std::string& origin : {"http://" + self, "https://" + self, std::string()}) {
    SCOPED_TRACE(origin);
    HeaderList h;
    // The empty entry means that no Origin header is sent, not that an empty one is.
    if (!origin.empty()) h.emplace_back("Origin", origin);
    HttpResponse r = Http(port(), "GET", "/tolva/t/value", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
  }
  // Cross origin: the answer carries the allow header.
  HttpResponse r = Http(port(), "GET", "/tolva/t/value", {{"Origin", "http://other.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.body, R"({"errorNo":200,"result":{"a":1,"b":"<x>"},"errorDesc":""})");

  // Cross-origin preflight: 204 at once, no envelope, on any path.
  for (const char* path : {"/tolva/t/value", "/tolva/units/create", "/not/routed"}) {
    // "/not/routed" gets the same 204, so a preflight is answered without looking for a route.
    SCOPED_TRACE(path);
    r = Http(port(), "OPTIONS", path,
             {{"Origin", "http://other.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,HEAD");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
              "Origin,Content-Length,Content-Type,Authorization");
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "43200");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  }
  // A same-origin OPTIONS is an ordinary request: nothing is routed for it.
  r = Http(port(), "OPTIONS", "/tolva/t/value", {{"Origin", "http://" + self}});
  EXPECT_EQ(r.status, 404);
}

class StaticTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    ServiceTest::SetUpTestSuite();
    PutFiles();
  }
  static void PutFiles() {
    namespace fs = std::filesystem;
    std::string sig = TestWorkDir() + "/signature";
    std::ofstream(sig + "/a.png") << "PNGDATA";
    fs::create_directories(sig + "/sub dir");
    std::ofstream(sig + "/sub dir/b.txt") << "bee";
    std::ofstream(TestWorkDir() + "/secret.txt") << "SECRET";
    fs::remove(sig + "/out");
    fs::remove(sig + "/in");
    fs::create_symlink(TestWorkDir() + "/secret.txt", sig + "/out");
    fs::create_symlink(sig + "/a.png", sig + "/in");
  }
};

TEST_F(StaticTest, ServesFilesFromTheSignatureFolder) {
  HttpResponse r = Http(port(), "GET", "/tessary/public/a.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.body, "PNGDATA");

  r = Http(port(), "HEAD", "/tessary/public/a.png");
  EXPECT_EQ(r.status, 200);
  // HEAD reports the length GET would send, the 7 bytes of "PNGDATA", but no body.
  EXPECT_EQ(r.Header("Content-Length"), "7");
  EXPECT_EQ(r.body, "");

  r = Http(port(), "GET", "/tessary/public/sub%20dir/b.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "bee");

  // A link that stays inside the folder is followed.
  r = Http(port(), "GET", "/tessary/public/in");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PNGDATA");

  // No token needed, and CORS leaves the static folder alone.
  r = Http(port(), "GET", "/tessary/public/a.png", {{"Origin", "http://other.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
}

// Folders are not listed: the signature images of every manager would be
// one request away. A folder is answered like a missing file, whatever
// spelling names it, while its files are served as ever.
TEST_F(StaticTest, FoldersAreNotListed) {
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "/tessary/public/"},           {"HEAD", "/tessary/public/"},
      {"GET", "/tessary/public/."},          {"GET", "/tessary/public/./"},
      {"GET", "/tessary/public/%2e/"},       {"GET", "/tessary/public/%2E"},
      {"GET", "/tessary/public//"},          {"GET", "/tessary/public/sub%20dir"},
      {"GET", "/tessary/public/sub%20dir/"}, {"GET", "/tessary/public/sub%20dir/."},
  };
  const HttpResponse missing = Http(port(), "GET", "/tessary/public/missing.png");
  ASSERT_EQ(missing.status, 404);
  for (const auto& [method, path] : requests) {
    SCOPED_TRACE(method + " " + path);
    HttpResponse r = Http(port(), method, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.HasHeader("Location"));
    if (method == "GET") {
      EXPECT_EQ(r.body, missing.body);
    }
  }
  HttpResponse r = Http(port(), "GET", "/tessary/public/sub%20dir/b.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "bee");
}

// SignatureListing: true brings the listings back.
class ListingStaticTest : public StaticTest {
 protected:
  static void SetUpTestSuite() {
    conf::AppConf app = TestAppConf();
    app.SignatureListing = true;
    StartService("", app, TestRoutes);
    PutFiles();
  }
};

TEST_F(ListingStaticTest, ListsFolders) {
  HttpResponse r = Http(port(), "GET", "/tessary/public/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<a href=\"a.png\">a.png</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"sub%20dir/\">sub dir/</a>"), std::string::npos) << r.body;

  r = Http(port(), "GET", "/tessary/public/sub%20dir");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "sub%20dir/");
}

TEST_F(StaticTest, NothingOutsideTheFolderIsReachable) {
  // Covers a missing file, parent steps both plain and encoded, absolute paths behind the prefix,
  // a link leading out, an encoded NUL after a valid name, and a broken escape. substr(1) drops
  // the leading slash of the work folder, since the prefix already ends in one.
  const std::string paths[] = {
      "/tessary/public/missing.png",
      "/tessary/public/../secret.txt",
      "/tessary/public/%2e%2e/secret.txt",
      "/tessary/public/%2E%2E%2Fsecret.txt",
      "/tessary/public/sub%20dir/../../secret.txt",
      "/tessary/public//etc/passwd",
      "/tessary/public/" + TestWorkDir().substr(1) + "/secret.txt",
      "/tessary/public/out",
      "/tessary/public/a.png%00.txt",
      "/tessary/public/%zz",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    HttpResponse r = Http(port(), "GET", path);
    // Each path gets the same status as the missing file, whether or not its target exists.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
}

TEST_F(ServiceTest, BodyLimit) {
  // The limit is 1024 bytes here.
  HttpResponse r = Http(port(), "POST", "/tolva/t/echo", {}, std::string(1024, 'a'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"errorNo":200,"result":"1024","errorDesc":""})");

  r = Http(port(), "POST", "/tolva/t/echo", {}, std::string(1025, 'a'));
  // The limit is inclusive: 1024 bytes pass and 1025 are refused.
  EXPECT_EQ(r.status, 413);

  // Far over the limit it is the same answer, given before the body comes.
  std::string huge = "POST /tolva/t/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
  // Only the headers are sent, so an answer within five seconds must rest on the announced
  // Content-Length alone.
  r = ParseResponse(RawExchange(port(), huge, std::chrono::seconds(5)));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "413 Payload Too Large");
  EXPECT_EQ(Http(port(), "GET", "/tolva/t/zero").status, 200);
}

TEST_F(ServiceTest, MalformedRequestsNeverHurtTheService) {
  // The request with a NUL needs its length of 20 given, because a plain literal would end at the
  // NUL. The one announcing 50 bytes sends only 5, so its body never completes.
  const std::string bad[] = {
      "garbage\r\n\r\n",
      "GET /tolva/t/value HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /tolva/t/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nshort",
      "POST /tolva/t/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /tolva/t/value HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
      std::string("GET /\0/ HTTP/1.1\r\n\r\n", 20),
      "GET /tolva/t/value HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'v') + "\r\n\r\n",
  };
  for (const auto& raw : bad) {
    // The replies are ignored, since what counts is the request after the loop. The short timeout
    // bounds the wait for requests that stay incomplete.
    RawExchange(port(), raw, std::chrono::milliseconds(300), true);
  }
  EXPECT_EQ(Http(port(), "GET", "/tolva/t/zero").body,
            R"({"errorNo":200,"result":0,"errorDesc":""})");
}

TEST(ServiceRun, PortInUseIsAFailure) {
  TestWorkDir();
  int port = FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  conf::AppConf app = TestAppConf();
  app.Port = port;
  auto svc = api::NewHttpService(app, nullptr, nullptr, api::routes::RegRouters);
  ASSERT_TRUE(svc.ok());
  (*svc)->ListenOn("127.0.0.1");
  ::testing::internal::CaptureStdout();
  Status st = (*svc)->Run();
  std::string out = CapturedStdout();
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(out.find("listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
}

TEST(ServiceRun, PortServedByAnotherServiceIsAFailure) {
  // The listeners share their port among themselves; a second service on
  // the same port must still be refused, not join the first.
  ServiceHarness first(TestAppConf());
  conf::AppConf app = TestAppConf();
  app.Port = first.port();
  auto second = api::NewHttpService(app, nullptr, nullptr, api::routes::RegRouters);
  ASSERT_TRUE(second.ok());
  (*second)->ListenOn("127.0.0.1");
  ::testing::internal::CaptureStdout();
  auto run = std::async(std::launch::async, [&] { return (*second)->Run(); });
  if (run.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    (*second)->Stop();
    ADD_FAILURE() << "the second service joined a port that was already served";
  }
  Status st = run.get();
  CapturedStdout();
  EXPECT_FALSE(st.ok());
  // The first one still answers (a plain 404: it has no routes).
  EXPECT_EQ(Http(first.port(), "GET", "/tolva/none").status, 404);
}

TEST(ServiceRun, EmptyJwtKeyStopsStartUp) {
  conf::AppConf app = TestAppConf();
  app.Jwt.Key = "";
  auto svc = api::NewHttpService(app, nullptr, nullptr, api::routes::RegRouters);
  // The failure comes from building the service, so Run and a free port are not needed here,
  // unlike in the two tests above.
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().message(), "secret key is required");
}

}  // namespace
}  // namespace tolva::testing
