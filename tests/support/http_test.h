// The fixture of HTTP tests: the real service on a free loopback port (with
// its own FerretDB database when the suite needs a store), calls through
// that port with a signed token, and the answer's envelope read back. A
// route group's test file holds only its cases:
//
//   class UnitTest : public HttpTest {
//    protected:
//     static void SetUpTestSuite() { StartService("units"); }
//     static void TearDownTestSuite() { StopService(); }
//   };
//   TEST_F(UnitTest, Create) {
//     Envelope e = Call("POST", "/units/create", R"({"name":"张"})");
//     EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
//   }
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/record.h"
#include "db/repo/repo.h"
#include "db/repo/repo_session.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/peers.h"

namespace tolva::testing {

// A token of the test caller ("u1", role admin, state 1) that expires in an
// hour, signed with the test key.
std::string TestToken();

// A token of a caller ("u", role r, state 1) working for the account
// `parent`, that expires in an hour, signed with the test key.
std::string TokenAs(const std::string& parent);

// A new object id as hex, unlike any other of the run.
std::string NewId();

// Percent-escapes everything but letters, digits and "-_." (for query
// parameters).
std::string UrlEncode(const std::string& s);

// The compact JSON text of a value.
std::string JsonOf(const rapidjson::Value& v);

// One answer read as the envelope {"errorNo", "result", "errorDesc"}.
struct Envelope {
  int http = 0;  // the HTTP status
  int errorNo = 0;
  std::string errorDesc;
  std::string result = "null";  // "result" as JSON text
  rapidjson::Document doc;      // the whole envelope

  const rapidjson::Value& Result() const { return doc["result"]; }
  // "result" when it is text (a new id, a message), else "".
  std::string Text() const { return Result().IsString() ? Result().GetString() : ""; }
  // The "_id"s of a page's list, in order.
  std::vector<std::string> ListIds() const;
};

// Reads an answer as an envelope. One that is not (another HTTP status, a
// body that is not a JSON object) fails the test and reads as errorNo 0
// with a null result.
Envelope ReadEnvelope(const HttpResponse& r);

class HttpTest : public ::testing::Test {
 protected:
  // Starts the service for the suite: with a store when `database` is not
  // empty (FerretDB of its own, that database), with the configuration
  // `app`, and the test routes `extra` beside the route groups.
  static void StartService(const std::string& database, const conf::AppConf& app = TestAppConf(),
                           const std::function<void(api::Service&)>& extra = nullptr);
  static void StopService();

  static int port() { return harness_->port(); }
  // The store of the suite, for putting in place what no route writes.
  static const std::shared_ptr<db::MongoDB>& mongo() { return mongo_; }
  static repo::RepoSession Store() { return repo::RepoSession(mongo_); }
  // The loopback port of the suite's store (FerretDB).
  static int mongo_port() { return peers_->mongo_port(); }
  // Stores `record` as it is (for what no route writes); its new id, or ""
  // (and a failed test) when the store refuses it.
  template <class T>
  static std::string Put(const T& record) {
    auto id = repo::RepoAddDoc(Store(), T::kCollection.name, codec::ToBson(record));
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }

  // The suite's local time made UTC+8, so that a day range that ignored
  // the zone would show; RestoreTimeZone puts back the zone it replaced.
  static void UseUtcPlus8();
  static void RestoreTimeZone();

  // A call to "/tolva" + path, read as an envelope; `with_token` adds the
  // test caller's bearer token, and a POST says its body is JSON.
  static Envelope Call(const std::string& method, const std::string& path,
                       const std::string& body = "", bool with_token = true);
  // The same call, its answer as it came.
  static HttpResponse Send(const std::string& method, const std::string& path,
                           const std::string& body = "", bool with_token = true);

 private:
  static inline Peers* peers_ = nullptr;
  static inline std::shared_ptr<db::MongoDB> mongo_;
  static inline ServiceHarness* harness_ = nullptr;
  static inline std::optional<std::string> saved_tz_;
};

}  // namespace tolva::testing
