// The hooks of the generic CRUD controller that the settings do not use,
// on a collection of units registered here: an open list, a search filter
// that overrides the caller's query, a post-processed list, a create hook
// that reports an existing record, the detail route, a replaced delete and
// a controller without update.
#include "api/crud.h"

#include <gtest/gtest.h>

#include "db/model/setting.h"
#include "support/http_test.h"

namespace tolva::testing {
namespace {

using api::ApiSession;
using api::Context;
using api::Reply;

std::unique_ptr<codec::AnyRecord> UnitFromBody(Context& c) {
  auto r = codec::AnyRecord::Of<model::Unit>();
  (void)r->FromJson(c.Body());
  return r;
}

void CrudRoutes(api::Service& svc) {
  api::ApiRouter r = svc.NewApiRouter("/tolva");

  // Open list; the filter forces "name" whatever the caller asks for.
  api::CRUDOption open;
  open.Collection = "crud-open";
  open.NewModel = [](Context& c, ApiSession&) -> Result<std::unique_ptr<codec::AnyRecord>> {
    auto rec = UnitFromBody(c);
    if (rec->As<model::Unit>()->Name == "dup") return std::unique_ptr<codec::AnyRecord>();
    if (rec->As<model::Unit>()->Name == "bad") return Error("hook refuses");
    return rec;
  };
  open.EmtyModel = [](Context&, ApiSession&) { return codec::AnyRecord::Of<model::Unit>(); };
  open.SearchFilter = [](Context& c, ApiSession&, const repo::Map&) {
    repo::Map extra;
    std::string forced = c.Query("forced");
    if (!forced.empty()) BSON_APPEND_UTF8(extra.get(), "name", forced.c_str());
    return extra;
  };
  open.DetailProject = {"name"};
  api::CreateCRUD(r, "/crud/open", std::move(open));

  // Protected list with a post-process, a replaced delete and no update.
  api::CRUDOption closed;
  closed.Collection = "crud-closed";
  closed.JWT = true;
  closed.noUpdate = true;
  closed.SearchPostProcess = [](const repo::PageResult& page, Context&, ApiSession&,
                                const repo::Map&) {
    return Reply::Json("{\"count\":" + std::to_string(page.Total) + "}");
  };
  closed.Remove = [](Context&, ApiSession&, const std::string& id) {
    return Reply::Text("removed " + id);
  };
  api::CreateCRUD(r, "/crud/closed", std::move(closed));

  // Built from the record: an open list without "letterName", a detail
  // route without "createTime".
  api::CreateCRUD(r, "/crud/built",
                  api::CRUDFor<model::Category>(model::Collection{"crud-built"},
                                                {.CreateStamps = api::kStampCreateTime,
                                                 .ListOmits = {"letterName"},
                                                 .Detail = true,
                                                 .DetailOmits = {"createTime"},
                                                 .JWT = false}));
}

class CrudTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("h5crud", TestAppConf(), CrudRoutes); }
  static void TearDownTestSuite() { StopService(); }
  // A call to the routes under "/tolva/crud", the answer as it came.
  static HttpResponse Crud(const std::string& method, const std::string& path,
                           const std::string& body = "", bool token = true) {
    return Send(method, "/crud" + path, body, token);
  }
};

TEST_F(CrudTest, CreateHookOutcomes) {
  EXPECT_EQ(Crud("POST", "/open/create", R"({"name":"dup"})").body,
            R"({"errorNo":500,"result":null,"errorDesc":"数据已存在！"})");
  EXPECT_EQ(Crud("POST", "/open/create", R"({"name":"bad"})").body,
            R"({"errorNo":500,"result":null,"errorDesc":"hook refuses"})");
  // Neither wrote anything.
  HttpResponse r = Crud("GET", "/open/list", "", false);
  EXPECT_EQ(r.body,
            R"({"errorNo":200,"result":{"list":[],"total":0,"page":1,"size":10},"errorDesc":""})");
  // Create still needs a token when the list does not.
  EXPECT_NE(Crud("POST", "/open/create", R"({"name":"x"})", false).body.find("\"errorNo\":401"),
            std::string::npos);
}

TEST_F(CrudTest, OpenListFilterAndDetail) {
  std::string body = Crud("POST", "/open/create", R"({"name":"alpha"})").body;
  std::string id = body.substr(body.find("\"result\":\"") + 10, 24);
  Crud("POST", "/open/create", R"({"name":"beta"})");

  // The filter's "name" replaces the caller's.
  std::string query = "%7B%22name%22%3A%22beta%22%7D";
  HttpResponse r = Crud("GET", "/open/list?forced=alpha&query=" + query, "", false);
  EXPECT_NE(r.body.find("\"total\":1"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"alpha\""), std::string::npos) << r.body;

  // Detail needs no token and shows the projected fields with "_id".
  r = Crud("GET", "/open/detail/" + id, "", false);
  EXPECT_EQ(r.body,
            R"({"errorNo":200,"result":{"_id":")" + id + R"(","name":"alpha"},"errorDesc":""})");
  for (const char* missing : {"65a1b2c3d4e5f60718293a4b", "not-hex"}) {
    SCOPED_TRACE(missing);
    r = Crud("GET", std::string("/open/detail/") + missing, "", false);
    EXPECT_EQ(r.body, R"({"errorNo":500,"result":null,"errorDesc":"没有查询到数据"})");
  }
}

TEST_F(CrudTest, ProtectedListPostProcessRemoveAndNoUpdate) {
  HttpResponse r = Crud("GET", "/closed/list", "", false);
  EXPECT_NE(r.body.find("\"errorNo\":401"), std::string::npos) << r.body;
  r = Crud("GET", "/closed/list");
  EXPECT_EQ(r.body, R"({"errorNo":200,"result":{"count":0},"errorDesc":""})");
  r = Crud("POST", "/closed/delete/abc");
  EXPECT_EQ(r.body, R"({"errorNo":200,"result":"removed abc","errorDesc":""})");
  // No create hook and noUpdate: neither route exists.
  EXPECT_EQ(Crud("POST", "/closed/create", "{}").status, 404);
  EXPECT_EQ(Crud("POST", "/closed/update", "{}").status, 404);
  EXPECT_EQ(Crud("GET", "/closed/detail/abc").status, 404);
}

TEST_F(CrudTest, RoutesBuiltFromTheRecord) {
  std::string body = Crud("POST", "/built/create", R"({"name":"n","letterName":"L"})").body;
  ASSERT_NE(body.find("\"result\":\""), std::string::npos) << body;
  std::string id = body.substr(body.find("\"result\":\"") + 10, 24);
  HttpResponse r = Crud("GET", "/built/list", "", false);
  EXPECT_NE(r.body.find(R"({"_id":")" + id + R"(","name":"n","createTime":")"), std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("letterName"), std::string::npos) << r.body;
  r = Crud("GET", "/built/detail/" + id, "", false);
  EXPECT_EQ(r.body, R"({"errorNo":200,"result":{"_id":")" + id +
                        R"(","name":"n","letterName":"L"},"errorDesc":""})");
}

TEST(CRUDFor, RefusesWhatTheRecordCannotDo) {
  using api::CRUDFor;
  // Setting has no CreateTime, Unit no UpdateTime, and neither the key "nmae".
  EXPECT_THROW(CRUDFor<model::Setting>({.CreateStamps = api::kStampCreateTime}), std::logic_error);
  EXPECT_THROW(CRUDFor<model::Unit>({.UpdateStamps = api::kStampUpdateTime}), std::logic_error);
  EXPECT_THROW(CRUDFor<model::Unit>({.ListOmits = {"nmae"}}), std::logic_error);
  EXPECT_THROW(CRUDFor<model::Unit>({.Detail = true, .DetailOmits = {"nmae"}}), std::logic_error);
  // Only the default database holds CRUD collections.
  EXPECT_THROW(CRUDFor<model::Unit>(model::Collection{"units", "elsewhere"}, {}), std::logic_error);
  api::CRUDOption o = CRUDFor<model::Unit>({});
  EXPECT_EQ(o.Collection, "units");
  EXPECT_TRUE(o.JWT);
  EXPECT_FALSE(o.OnUpdate);
  EXPECT_TRUE(o.DetailProject.empty());
}

TEST(MergeQuery, ReplacesInPlaceAndAppends) {
  repo::Map q, extra;
  BSON_APPEND_UTF8(q.get(), "a", "1");
  BSON_APPEND_UTF8(q.get(), "b", "2");
  BSON_APPEND_UTF8(extra.get(), "c", "3");
  BSON_APPEND_UTF8(extra.get(), "a", "9");
  repo::Map out = api::MergeQuery(q, extra);
  char* json = bson_as_relaxed_extended_json(out.get(), nullptr);
  EXPECT_STREQ(json, R"({ "a" : "9", "b" : "2", "c" : "3" })");
  bson_free(json);
}

}  // namespace
}  // namespace tolva::testing
