// The API description made from the service's real route registration: a
// valid OpenAPI document by a real validator, every registered route in it
// once and described, records as their field tables say, tokens and
// downloads as registered, each answer as success or failure, refusals as
// the routes answer them; served without a token; and the committed
// docs/openapi.json the one the build makes.
#include "api/openapi.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/routes/register.h"
#include "api/service.h"
#include "db/model/pack.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/http_test.h"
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
  // The routes, and the signature pictures' GET and HEAD beside them.
  EXPECT_EQ(operations, entries.size() + 2);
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
    const rapidjson::Value* body = &op["requestBody"]["content"]["application/json"]["schema"];
    // The members the route needs: the record, then what it must carry.
    if (body->HasMember("allOf")) body = &(*body)["allOf"][0];
    const rapidjson::Value& schema = Resolve(d.doc, *body);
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
                                       ["oneOf"][0]["properties"]["result"]["properties"];
  for (const char* member : {"list", "total", "page", "size"}) {
    EXPECT_TRUE(result.HasMember(member)) << member;
  }
  EXPECT_EQ(list["parameters"].Size(), 3u);
  // The filter is a plain text parameter (generators drop a parameter
  // given as JSON content), its JSON object rules in its description.
  const rapidjson::Value& query = list["parameters"][2];
  EXPECT_EQ(std::string(query["name"].GetString()), "query");
  EXPECT_FALSE(query.HasMember("content"));
  EXPECT_EQ(std::string(query["schema"]["type"].GetString()), "string");
  EXPECT_NE(std::string(query["description"].GetString()).find("JSON object"), std::string::npos);

  // A download answers the file, or the envelope when it fails.
  const rapidjson::Value& download = Operation(d.doc, "/tolva/bill/purchase/download", "get");
  const rapidjson::Value& content = download["responses"]["200"]["content"];
  EXPECT_TRUE(content.HasMember("application/octet-stream"));
  EXPECT_TRUE(content.HasMember("application/json"));
  EXPECT_EQ(std::string(download["parameters"][0]["name"].GetString()), "id");
  EXPECT_TRUE(download["parameters"][0]["required"].GetBool());
  EXPECT_EQ(std::string(content["application/json"]["schema"]["$ref"].GetString()),
            "#/components/schemas/Failure");
  // Only the text "true" gives the PDF: the parameter is a text.
  const rapidjson::Value& is_pdf = download["parameters"][1];
  EXPECT_EQ(std::string(is_pdf["name"].GetString()), "isPdf");
  EXPECT_EQ(std::string(is_pdf["schema"]["type"].GetString()), "string");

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

TEST(OpenApiTest, AnswersAreSuccessOrFailure) {
  Described d = Describe();
  const rapidjson::Value& schemas = d.doc["components"]["schemas"];
  // The failure form: any errorNo but 200; its result is not typed, since
  // it is null, the token's refusal or an abort's value.
  const rapidjson::Value& failure = schemas["Failure"]["properties"];
  EXPECT_EQ(failure["errorNo"]["not"]["const"].GetInt(), 200);
  EXPECT_FALSE(failure["result"].HasMember("type"));

  for (const api::RouteEntry& e : d.svc->routes().entries()) {
    using A = api::RouteDoc::Answer;
    if (e.doc.answer == A::kFile || e.doc.answer == A::kDocument) continue;
    SCOPED_TRACE(e.method + " " + e.path);
    const rapidjson::Value& forms = Operation(
        d.doc, DocPath(e.path),
        Lower(e.method))["responses"]["200"]["content"]["application/json"]["schema"]["oneOf"];
    ASSERT_EQ(forms.Size(), 2u);
    const rapidjson::Value& success = forms[0]["properties"];
    EXPECT_EQ(success["errorNo"]["const"].GetInt(), 200);
    EXPECT_EQ(std::string(success["errorDesc"]["const"].GetString()), "");
    EXPECT_TRUE(success.HasMember("result"));
    EXPECT_EQ(std::string(forms[1]["$ref"].GetString()), "#/components/schemas/Failure");
  }

  // Integer members say how they are written.
  const rapidjson::Value& total = schemas["ProductPlan"]["properties"]["total"];
  EXPECT_EQ(std::string(total["type"].GetString()), "integer");
  EXPECT_NE(std::string(total["description"].GetString()).find("5.0"), std::string::npos);
}

TEST(OpenApiTest, SignaturePicturesAndTheBillUpdate) {
  Described d = Describe();
  const rapidjson::Value& pictures = d.doc["paths"]["/tessary/public/{name}"];
  ASSERT_TRUE(pictures.IsObject());
  EXPECT_EQ(std::string(pictures["parameters"][0]["name"].GetString()), "name");
  for (const char* method : {"get", "head"}) {
    SCOPED_TRACE(method);
    const rapidjson::Value& responses = pictures[method]["responses"];
    EXPECT_TRUE(responses["200"]["content"].HasMember("image/png"));
    EXPECT_TRUE(responses["200"]["content"].HasMember("image/jpeg"));
    EXPECT_TRUE(responses.HasMember("404"));
    EXPECT_EQ(pictures[method]["security"].Size(), 0u);
  }

  for (const char* kind : {"purchase", "produce", "product"}) {
    SCOPED_TRACE(kind);
    const std::string path = std::string("/tolva/bill/") + kind + "/update";
    const std::string text = Operation(d.doc, path, "post")["description"].GetString();
    EXPECT_NE(text.find("current \"type\""), std::string::npos) << text;
    EXPECT_NE(text.find("new serial number"), std::string::npos) << text;
    EXPECT_NE(text.find("\"未找到该类型\""), std::string::npos) << text;
  }
}

// What a generated client or a tester needs beyond the shapes: which ids
// and members must be given, what the service answers around the handlers,
// and which answers are files.
TEST(OpenApiTest, DeclaresWhatGeneratorsNeed) {
  Described d = Describe();
  const std::string id_pattern = "^[0-9a-fA-F]{24}$";
  int id_params = 0;
  for (const auto& path : d.doc["paths"].GetObject()) {
    if (!path.value.HasMember("parameters")) continue;
    for (const auto& p : path.value["parameters"].GetArray()) {
      if (std::string(p["name"].GetString()) != "id") continue;
      ++id_params;
      EXPECT_EQ(std::string(p["schema"]["pattern"].GetString()), id_pattern)
          << path.name.GetString();
    }
  }
  EXPECT_GT(id_params, 0);

  // The members each body must carry, with the non-empty form of each.
  auto required = [&](const std::string& path) {
    const rapidjson::Value& schema =
        Operation(d.doc, path, "post")["requestBody"]["content"]["application/json"]["schema"];
    std::map<std::string, std::string> out;  // member -> its pattern, or "minLength"
    if (!schema.HasMember("allOf")) return out;
    const rapidjson::Value& need = schema["allOf"][1];
    for (const auto& m : need["required"].GetArray()) {
      const rapidjson::Value& form = need["properties"][m.GetString()];
      out[m.GetString()] = form.HasMember("pattern")     ? form["pattern"].GetString()
                           : form.HasMember("minLength") ? "minLength"
                           : form.HasMember("not")       ? "not 0"
                                                         : "?";
    }
    return out;
  };
  using Members = std::map<std::string, std::string>;
  EXPECT_EQ(required("/tolva/units/update"), (Members{{"_id", id_pattern}}));
  EXPECT_EQ(required("/tolva/material/update"), (Members{{"_id", id_pattern}}));
  EXPECT_EQ(required("/tolva/bill/purchase/update"),
            (Members{{"_id", id_pattern}, {"type", "minLength"}}));
  EXPECT_EQ(required("/tolva/bill/produce/create"),
            (Members{{"packId", id_pattern}, {"planId", id_pattern}, {"type", "minLength"}}));
  EXPECT_EQ(required("/tolva/material/create"),
            (Members{{"name", "minLength"}, {"category", "minLength"}}));
  EXPECT_EQ(required("/tolva/plan/create"), (Members{{"name", "minLength"}, {"total", "not 0"}}));
  EXPECT_EQ(required("/tolva/units/create"), Members{});

  // 413 wherever a body is read; 503 with Retry-After where the gate of
  // heavy work stands, and nowhere else.
  const rapidjson::Value& create = Operation(d.doc, "/tolva/units/create", "post");
  EXPECT_TRUE(create["responses"].HasMember("413"));
  EXPECT_FALSE(create["responses"].HasMember("503"));
  EXPECT_FALSE(Operation(d.doc, "/tolva/units/list", "get")["responses"].HasMember("413"));
  for (const char* path : {"/tolva/bill/purchase/download", "/tolva/report/produce/download",
                           "/tolva/report/purchase/summary/download"}) {
    SCOPED_TRACE(path);
    const rapidjson::Value& responses = Operation(d.doc, path, "get")["responses"];
    ASSERT_TRUE(responses.HasMember("503"));
    EXPECT_TRUE(responses["503"]["headers"].HasMember("Retry-After"));
    EXPECT_EQ(
        std::string(responses["200"]["content"]["application/octet-stream"]["schema"]["format"]
                        .GetString()),
        "binary");
  }

  // The idempotency key as the layer takes it.
  for (const auto& p : create["parameters"].GetArray()) {
    if (std::string(p["name"].GetString()) != "Idempotency-Key") continue;
    EXPECT_EQ(p["schema"]["minLength"].GetInt(), 1);
    EXPECT_EQ(p["schema"]["maxLength"].GetInt(), 255);
    EXPECT_EQ(std::string(p["schema"]["pattern"].GetString()), "^[\\x21-\\x7E]+$");
  }
  EXPECT_NE(std::string(create["description"].GetString()).find("leniently"), std::string::npos);

  const rapidjson::Value& upload = Operation(d.doc, "/tolva/signature/upload/image", "post");
  EXPECT_EQ(std::string(upload["requestBody"]["content"]["multipart/form-data"]["schema"]
                              ["properties"]["image"]["format"]
                                  .GetString()),
            "binary");
  const rapidjson::Value& pack = d.doc["components"]["schemas"]["Pack"]["properties"];
  EXPECT_EQ(pack["createTime"]["minLength"].GetInt(), 1);
}

// Refusals as the routes give them: each bad request gets the text the
// route's description lists, and that text is in the description.
class OpenApiRefusalTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("openapi_refusals"); }
  static void TearDownTestSuite() { StopService(); }

  // The refusals the route registered at that method and pattern lists.
  static std::vector<std::string> Listed(const std::string& method, const std::string& pattern) {
    static Described d = Describe();
    for (const api::RouteEntry& e : d.svc->routes().entries()) {
      if (e.method != method || e.path != "/tolva" + pattern) continue;
      std::vector<std::string> texts;
      for (const api::RouteDoc::Refusal& r : e.doc.refusals) texts.push_back(r.text);
      return texts;
    }
    ADD_FAILURE() << "no route " << method << " " << pattern;
    return {};
  }
};

TEST_F(OpenApiRefusalTest, EachRefusalIsListedByItsRoute) {
  const std::string id = "0123456789abcdef01234567";
  const std::string ids = R"({"packId":")" + id + R"(","planId":")" + id + R"("})";
  struct Case {
    std::string method, pattern, path, body, want;
  };
  const Case cases[] = {
      {"POST", "/material/create", "/material/create", "[]", "参数错误！"},
      {"POST", "/material/create", "/material/create", "{}", "材料名为空"},
      {"POST", "/material/create", "/material/create", R"({"name":"纸"})", "材料类型为空"},
      {"POST", "/craft/create", "/craft/create", "{}", "工艺名为空"},
      {"POST", "/supplier/create", "/supplier/create", R"({"name":"a","address":"b"})",
       "供应商联系电话为空"},
      {"GET", "/material/detail/:id", "/material/detail/xyz", "", "非法id"},
      {"GET", "/craft/detail/:id", "/craft/detail/" + id, "", "数据未找到"},
      {"POST", "/supplier/update", "/supplier/update", "{}", "id的为空"},
      {"POST", "/units/create", "/units/create", "[1]", "参数解析错误"},
      {"POST", "/units/update", "/units/update", R"({"_id":")" + id + R"("})", "文件不存在!"},
      {"POST", "/supplier/mat/create", "/supplier/mat/create", "{}", "产品ID或供应商Id不能为空"},
      {"POST", "/supplier/calc/create", "/supplier/calc/create",
       R"({"supplierId":")" + id + R"("})", "计价方案参数错误"},
      {"GET", "/plan/supplier/list", "/plan/supplier/list?query=" + UrlEncode(R"({"matId":""})"),
       "", "matId(string)为空"},
      {"POST", "/pack/create", "/pack/create", "{}", "包装名为空"},
      {"GET", "/pack/detail/:id", "/pack/detail/1", "", "非法id"},
      {"POST", "/plan/create", "/plan/create", R"({"name":"p"})", "生产计划数应不为0"},
      {"POST", "/plan/update", "/plan/update", "5", "参数错误"},
      {"POST", "/bill/purchase/create", "/bill/purchase/create", ids, "类型为空"},
      {"POST", "/bill/produce/create", "/bill/produce/create", "[]", "参数错误！"},
      {"POST", "/bill/product/create", "/bill/product/create",
       ids.substr(0, ids.size() - 1) + R"(,"type":"无此类"})", "未找到该类型"},
      {"POST", "/bill/purchase/update", "/bill/purchase/update", R"({"_id":")" + id + R"("})",
       "未找到该类型"},
      {"GET", "/bill/purchase/download", "/bill/purchase/download", "", "id不能为空"},
      {"GET", "/bill/product/download", "/bill/product/download?id=zz&isPdf=true", "", "非法id"},
      {"GET", "/bill/produce/download", "/bill/produce/download?id=" + id, "", "数据未找到"},
      {"POST", "/bill/purchase/review/:id", "/bill/purchase/review/zz", "", "id错误"},
      {"POST", "/save/policy", "/save/policy", "{}", "上传文件的key不能为空"},
      {"POST", "/save/policy", "/save/policy", R"({"Key":"a.png"})", "创建ObsClient 失败!"},
      {"GET", "/report/purchase/download", "/report/purchase/download", "", "数据不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Envelope e = Call(c.method, c.path, c.body);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, c.want);
    EXPECT_EQ(e.result, "null");
    const std::vector<std::string> listed = Listed(c.method, c.pattern);
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.want), listed.end())
        << "not among the route's listed refusals";
  }
}

}  // namespace
}  // namespace tolva::testing
