#include "support/http_test.h"

#include <bson/bson.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

namespace tolva::testing {

std::string TestToken() {
  return SignToken(
      R"({"alg":"HS256","typ":"JWT"})",
      R"({"id":"u1","phone":"1","role":"admin","parent":"65a1b2c3d4e5f60718293a4b","state":1,"exp":)" +
          std::to_string(UnixNow() + 3600) + "}",
      kTestJwtKey);
}

std::string TokenAs(const std::string& parent) {
  return SignToken(R"({"alg":"HS256","typ":"JWT"})",
                   R"({"id":"u","phone":"1","role":"r","parent":")" + parent +
                       R"(","state":1,"exp":)" + std::to_string(UnixNow() + 3600) + "}",
                   kTestJwtKey);
}

std::string NewId() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return hex;
}

std::string UrlEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid as table indexes. UTF-8 text is escaped byte by
  // byte: 张 becomes %E5%BC%A0.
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

std::string JsonOf(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return buf.GetString();
}

std::vector<std::string> Envelope::ListIds() const {
  std::vector<std::string> ids;
  // The tests run in this order because HasMember needs an object; a null result gives an empty
  // list.
  if (!Result().IsObject() || !Result().HasMember("list") || !Result()["list"].IsArray())
    return ids;
  for (const auto& item : Result()["list"].GetArray()) ids.push_back(item["_id"].GetString());
  return ids;
}

Envelope ReadEnvelope(const HttpResponse& r) {
  Envelope e;
  e.http = r.status;
  e.doc.Parse(r.body.c_str());
  if (r.status != 200 || e.doc.HasParseError() || !e.doc.IsObject() ||
      !e.doc.HasMember("errorNo") || !e.doc["errorNo"].IsInt() || !e.doc.HasMember("errorDesc") ||
      !e.doc["errorDesc"].IsString() || !e.doc.HasMember("result")) {
    ADD_FAILURE() << "not an envelope: " << r.raw.substr(0, 300);
    e.doc.Parse(R"({"errorNo":0,"errorDesc":"","result":null})");
  }
  e.errorNo = e.doc["errorNo"].GetInt();
  e.errorDesc = e.doc["errorDesc"].GetString();
  e.result = JsonOf(e.doc["result"]);
  return e;
}

void HttpTest::StartService(const std::string& database, const conf::AppConf& app,
                            const std::function<void(api::Service&)>& extra) {
  if (!database.empty()) {
    peers_ = new Peers(Peers::MongoOnly());
    auto mongo = db::MongoDB::Connect(peers_->MongoDsn(database));
    // A failed assertion returns from here, leaving harness_ null and no service started.
    ASSERT_TRUE(mongo.ok()) << mongo.error().message();
    mongo_ = *mongo;
  }
  harness_ = new ServiceHarness(app, mongo_, extra);
}

void HttpTest::StopService() {
  // The service stops first, while its store is still there; the database process goes last.
  delete harness_;
  harness_ = nullptr;
  mongo_.reset();
  delete peers_;
  peers_ = nullptr;
}

Envelope HttpTest::Call(const std::string& method, const std::string& path, const std::string& body,
                        bool with_token) {
  return ReadEnvelope(Send(method, path, body, with_token));
}

HttpResponse HttpTest::Send(const std::string& method, const std::string& path,
                            const std::string& body, bool with_token) {
  HeaderList h;
  if (with_token) h.emplace_back("Authorization", "Bearer " + TestToken());
  if (method == "POST") h.emplace_back("Content-Type", "application/json");
  return Http(port(), method, "/tolva" + path, h, body);
}

void HttpTest::UseUtcPlus8() {
  if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
}

void HttpTest::RestoreTimeZone() {
  if (saved_tz_) {
    ::setenv("TZ", saved_tz_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  saved_tz_.reset();
  ::tzset();
}

}  // namespace tolva::testing
