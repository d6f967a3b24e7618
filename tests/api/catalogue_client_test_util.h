// The fixture of the catalogue group tests: one real service per test suite
// on its own FerretDB database, calls through the real port that read the
// answer's envelope, and a store session for putting in place what no
// route of the suite writes (price entries, odd documents).
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <memory>
#include <string>

#include "db/mongo.h"
#include "db/repo/repo_session.h"
#include "http_client_test_util.h"
#include "service_harness_test_util.h"
#include "support/peers.h"

namespace tolva::testing {

inline std::string UrlEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

inline std::string JsonOf(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return buf.GetString();
}

// One answer: the envelope's members, and "result" both parsed and as text.
struct Answer {
  int errorNo = 0;
  std::string errorDesc;
  std::string result = "null";
  rapidjson::Document doc;
  const rapidjson::Value& Result() const { return doc["result"]; }
  std::string Text() const { return Result().IsString() ? Result().GetString() : ""; }
  // The "_id"s of a page's list, in order.
  std::vector<std::string> ListIds() const {
    std::vector<std::string> ids;
    if (!Result().IsObject() || !Result()["list"].IsArray()) return ids;
    for (const auto& item : Result()["list"].GetArray()) ids.push_back(item["_id"].GetString());
    return ids;
  }
};

class CatalogueTest : public ::testing::Test {
 protected:
  static void StartService(const std::string& database) {
    peers_ = new Peers(Peers::MongoOnly());
    auto mongo = db::MongoDB::Connect(peers_->MongoDsn(database));
    ASSERT_TRUE(mongo.ok()) << mongo.error().message();
    mongo_ = *mongo;
    harness_ = new ServiceHarness(TestAppConf(), mongo_, nullptr);
  }
  static void StopService() {
    delete harness_;
    harness_ = nullptr;
    mongo_.reset();
    delete peers_;
    peers_ = nullptr;
  }

  static std::string Token() {
    return SignToken(
        R"({"alg":"HS256","typ":"JWT"})",
        R"({"id":"u1","phone":"1","role":"admin","parent":"65a1b2c3d4e5f60718293a4b","state":1,"exp":)" +
            std::to_string(UnixNow() + 3600) + "}",
        kTestJwtKey);
  }

  // A call to "/tolva" + path; with_token adds a valid bearer token.
  static Answer Call(const std::string& method, const std::string& path,
                     const std::string& body = "", bool with_token = false) {
    HeaderList h;
    if (with_token) h.emplace_back("Authorization", "Bearer " + Token());
    if (method == "POST") h.emplace_back("Content-Type", "application/json");
    HttpResponse r = Http(harness_->port(), method, "/tolva" + path, h, body);
    Answer a;
    EXPECT_EQ(r.status, 200) << r.raw;
    a.doc.Parse(r.body.c_str());
    if (a.doc.HasParseError() || !a.doc.IsObject()) {
      ADD_FAILURE() << "not an envelope: " << r.raw;
      a.doc.Parse(R"({"result":null})");
      return a;
    }
    a.errorNo = a.doc["errorNo"].GetInt();
    a.errorDesc = a.doc["errorDesc"].GetString();
    a.result = JsonOf(a.doc["result"]);
    return a;
  }
  static Answer Post(const std::string& path, const std::string& body) {
    return Call("POST", path, body);
  }
  static Answer Get(const std::string& path) { return Call("GET", path); }
  // A list route with a "query" text, plus more parameters.
  static Answer List(const std::string& route, const std::string& query,
                     const std::string& more = "") {
    return Get(route + "?query=" + UrlEncode(query) + more);
  }
  // Creates through "/<group>/create" and answers the new id.
  static std::string Create(const std::string& group, const std::string& body,
                            bool with_token = false) {
    Answer a = Call("POST", "/" + group + "/create", body, with_token);
    EXPECT_EQ(a.errorNo, 200) << group << " " << body << ": " << a.errorDesc;
    return a.Text();
  }

  static repo::RepoSession Store() { return repo::RepoSession(mongo_); }

  static inline Peers* peers_ = nullptr;
  static inline std::shared_ptr<db::MongoDB> mongo_;
  static inline ServiceHarness* harness_ = nullptr;
};

}  // namespace tolva::testing
