// The API description made from the service's real route registration: a
// valid OpenAPI document by a real validator, every registered route in it
// once and described, records as their field tables say, tokens and
// downloads as registered; served without a token; and the committed
// docs/openapi.json the one the build makes.
#include "api/openapi.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "api/routes/register.h"
#include "api/service.h"
#include "db/model/pack.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/process.h"

namespace tolva::testing {
namespace {

// A service with every route group registered, never started.
std::unique_ptr<api::Service> Registered(const conf::AppConf& app) {
  auto svc = api::NewHttpService(app, nullptr, nullptr, api::routes::RegRouters);
  if (!svc.ok()) throw std::runtime_error(svc.error().message());
  return std::move(*svc);
}

struct Described {
  std::string json;
  rapidjson::Document doc;
  std::unique_ptr<api::Service> svc;
};

Described Describe(const conf::AppConf& app = TestAppConf()) {
  Described d;
  d.svc = Registered(app);
  d.json = api::OpenApiJson(d.svc->routes(), api::ApiInfoFor(app));
  d.doc.Parse(d.json.c_str(), d.json.size());
  if (d.doc.HasParseError() || !d.doc.IsObject()) throw std::runtime_error("not JSON");
  return d;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "/tolva/units/delete/:id" as the document writes it.
std::string DocPath(const std::string& pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':' && i > 0 && pattern[i - 1] == '/') {
      size_t end = pattern.find('/', i);
      if (end == std::string::npos) end = pattern.size();
      out += "{" + pattern.substr(i + 1, end - i - 1) + "}";
      i = end;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

const rapidjson::Value& Operation(const rapidjson::Document& doc, const std::string& path,
                                  const std::string& method) {
  return doc["paths"][path.c_str()][method.c_str()];
}

// The schema a {"$ref": "#/components/schemas/X"} names.
const rapidjson::Value& Resolve(const rapidjson::Document& doc, const rapidjson::Value& ref) {
  std::string name = ref["$ref"].GetString();
  name = name.substr(name.rfind('/') + 1);
  return doc["components"]["schemas"][name.c_str()];
}

TEST(OpenApiTest, EveryRegisteredRouteOnceAndDescribed) {
  Described d = Describe();
  // Operations counted member by member: the parser keeps duplicate keys.
  std::map<std::pair<std::string, std::string>, int> seen;
  size_t operations = 0;
  for (const auto& path : d.doc["paths"].GetObject()) {
    for (const auto& op : path.value.GetObject()) {
      std::string method = op.name.GetString();
      if (method == "parameters") continue;
      ++seen[{path.name.GetString(), method}];
      ++operations;
    }
  }
  const auto& entries = d.svc->routes().entries();
  ASSERT_GT(entries.size(), 80u);
  EXPECT_EQ(operations, entries.size());
  for (const api::RouteEntry& e : entries) {
    SCOPED_TRACE(e.method + " " + e.path);
    EXPECT_EQ((seen[{DocPath(e.path), Lower(e.method)}]), 1);
    EXPECT_TRUE(e.doc.described()) << "registered without a RouteDoc";
    if (e.method == "POST" && e.path.ends_with("/create")) {
      EXPECT_EQ(e.doc.body, api::RouteDoc::Body::kRecord);
    }
  }
}

TEST(OpenApiTest, ValidByTheValidator) {
  Described d = Describe();
  TempDir dir;
  auto validate = [&](const std::string& name, const std::string& text) {
    return testing::Run({"python3", "-m", "openapi_spec_validator", dir.WriteFile(name, text)}, {},
                        std::chrono::seconds(120));
  };
  RunResult ok = validate("openapi.json", d.json);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("OK"), std::string::npos) << ok.out << ok.err;

  // The validator does look: a parameter in no place it knows fails.
  std::string broken = d.json;
  const std::string in_path = "\"in\": \"path\"";
  size_t at = broken.find(in_path);
  ASSERT_NE(at, std::string::npos);
  broken.replace(at, in_path.size(), "\"in\": \"body\"");
  RunResult bad = validate("broken.json", broken);
  EXPECT_NE(bad.status, 0) << bad.out;
}

TEST(OpenApiTest, RecordsAsTheirFieldTablesSay) {
  Described d = Describe();
  // Every body schema holds its record's JSON keys, in table order.
  for (const api::RouteEntry& e : d.svc->routes().entries()) {
    if (e.doc.body != api::RouteDoc::Body::kRecord) continue;
    SCOPED_TRACE(e.method + " " + e.path);
    const rapidjson::Value& op = Operation(d.doc, DocPath(e.path), Lower(e.method));
    const rapidjson::Value& schema =
        Resolve(d.doc, op["requestBody"]["content"]["application/json"]["schema"]);
    std::vector<std::string> keys;
    for (const auto& m : schema["properties"].GetObject()) keys.push_back(m.name.GetString());
    std::vector<std::string> want;
    for (const model::Field& f : e.doc.body_record->fields()) want.emplace_back(f.json_key);
    EXPECT_EQ(keys, want);
  }

  // Each kind of member as the pack's table has it.
  const rapidjson::Value& pack = d.doc["components"]["schemas"]["Pack"]["properties"];
  EXPECT_EQ(std::string(pack["name"]["type"].GetString()), "string");
  EXPECT_EQ(std::string(pack["_id"]["$ref"].GetString()), "#/components/schemas/ObjectId");
  EXPECT_EQ(std::string(pack["createTime"]["format"].GetString()), "date-time");
  const rapidjson::Value& components = pack["components"];
  EXPECT_EQ(std::string(components["type"][0].GetString()), "array");
  const rapidjson::Value& component = Resolve(d.doc, components["items"]);
  EXPECT_TRUE(component["properties"].IsObject());
  bool has_integer = false;
  for (const auto& m : pack.GetObject()) {
    has_integer |= m.value.HasMember("type") && m.value["type"].IsString() &&
                   std::string(m.value["type"].GetString()) == "integer";
  }
  EXPECT_TRUE(has_integer);
}

TEST(OpenApiTest, TokensPagesAndDownloadsAsRegistered) {
  Described d = Describe();
  auto security = [&](const rapidjson::Document& doc, const std::string& path,
                      const std::string& method) {
    return Operation(doc, path, method)["security"].Size();
  };
  EXPECT_EQ(security(d.doc, "/tolva/units/list", "get"), 3u);
  EXPECT_EQ(security(d.doc, "/tolva/units/create", "post"), 3u);
  EXPECT_EQ(security(d.doc, "/tolva/material/list", "get"), 0u);
  EXPECT_EQ(security(d.doc, "/tolva/openapi.json", "get"), 0u);

  // The page shape of a list, with its query parameters.
  const rapidjson::Value& list = Operation(d.doc, "/tolva/units/list", "get");
  const rapidjson::Value& result = list["responses"]["200"]["content"]["application/json"]["schema"]
                                       ["allOf"][1]["properties"]["result"]["properties"];
  for (const char* member : {"list", "total", "page", "size"}) {
    EXPECT_TRUE(result.HasMember(member)) << member;
  }
  EXPECT_EQ(list["parameters"].Size(), 3u);

  // A download answers the file, or the envelope when it fails.
  const rapidjson::Value& download = Operation(d.doc, "/tolva/bill/purchase/download", "get");
  const rapidjson::Value& content = download["responses"]["200"]["content"];
  EXPECT_TRUE(content.HasMember("application/octet-stream"));
  EXPECT_TRUE(content.HasMember("application/json"));
  EXPECT_EQ(std::string(download["parameters"][0]["name"].GetString()), "id");
  EXPECT_TRUE(download["parameters"][0]["required"].GetBool());

  // Path parameters come from the pattern.
  const rapidjson::Value& item = d.doc["paths"]["/tolva/units/delete/{id}"];
  EXPECT_EQ(std::string(item["parameters"][0]["name"].GetString()), "id");
  EXPECT_EQ(std::string(item["parameters"][0]["in"].GetString()), "path");

  // Without a gateway in front every API route needs the token, and says
  // so; the probes' and scrapers' routes outside the prefix stay open.
  conf::AppConf all = TestAppConf();
  all.JwtAllRoutes = true;
  Described closed = Describe(all);
  for (const auto& path : closed.doc["paths"].GetObject()) {
    const bool api = std::string_view(path.name.GetString()).starts_with("/tolva/");
    for (const auto& op : path.value.GetObject()) {
      if (std::string(op.name.GetString()) == "parameters") continue;
      EXPECT_EQ(op.value["security"].Size(), api ? 3u : 0u) << path.name.GetString();
    }
  }
  EXPECT_EQ(security(closed.doc, "/healthz", "get"), 0u);
  EXPECT_EQ(security(closed.doc, "/metrics", "get"), 0u);
}

TEST(OpenApiTest, ServedWithoutAToken) {
  ServiceHarness harness(TestAppConf());
  HttpResponse r = Http(harness.port(), "GET", "/tolva/openapi.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.Header("content-type").find("application/json"), std::string::npos);
  EXPECT_EQ(r.body, api::OpenApiJson(harness.svc().routes(), api::ApiInfoFor(TestAppConf())));
  // Made once; asked again, the same.
  EXPECT_EQ(Http(harness.port(), "GET", "/tolva/openapi.json").body, r.body);
}

TEST(OpenApiTest, CommittedDocumentIsCurrent) {
  auto app = conf::LoadConfFile(std::string(TOLVA_SOURCE_DIR) + "/app.example.yaml");
  ASSERT_TRUE(app.ok()) << app.error().message();
  Described d = Describe(*app);
  // Compared whole, not printed: the document runs to thousands of lines.
  EXPECT_TRUE(ReadFile(std::string(TOLVA_BUILD_DIR) + "/docs/openapi.json") == d.json)
      << "the build's docs/openapi.json is stale: cmake --build build";
  EXPECT_TRUE(ReadFile(std::string(TOLVA_SOURCE_DIR) + "/docs/openapi.json") == d.json)
      << "docs/openapi.json is out of date: cmake --build build --target openapi_docs";
}

}  // namespace
}  // namespace tolva::testing
