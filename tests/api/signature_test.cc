// Signatures through the real port, against FerretDB: the record routes
// (the fixed placement text on create, the kept "_id", the list by "sort",
// the messages) and the image upload into "signature/" (file names reduced
// to their last element, the image extensions in any case, names that
// never share a file, a failed write that leaves nothing behind).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_test.h"

namespace tolva::testing {
namespace {

constexpr const char* kFixedFormat =
    R"({"autofit":true,"print_obj":true,"lock_aspect_ratio":false,"locked":false,"positioning":"oncell"})";

std::string SignatureDir() { return TestWorkDir() + "/signature"; }

std::set<std::string> StoredFiles() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(SignatureDir())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A multipart form with one file part, as a browser sends it.
std::string FormBody(const std::string& field, const std::string& filename,
                     const std::string& content) {
  return "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
         "\r\n--BoUnDaRy--\r\n";
}

class SignatureTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { StartService("h5signature"); }
  static void TearDownTestSuite() { StopService(); }

  static Envelope Upload(const std::string& body,
                         const std::string& type = "multipart/form-data; boundary=BoUnDaRy") {
    return ReadEnvelope(
        Http(port(), "POST", "/tolva/signature/upload/image", {{"Content-Type", type}}, body));
  }
};

TEST_F(SignatureTest, CreateKeepsTheIdAndSetsTheFixedFormat) {
  const std::string user = "65a1b2c3d4e5f60718293a01";
  Envelope created = Call(
      "POST", "/signature/create",
      R"({"_id":")" + user + R"(","url":"u","path":"signature/x.png","sort":2,"format":"mine"})",
      false);
  ASSERT_EQ(created.errorNo, 200) << created.errorDesc;
  EXPECT_EQ(created.Text(), user);

  Envelope detail = Call("GET", "/signature/detail/" + user, "", false);
  ASSERT_EQ(detail.errorNo, 200) << detail.errorDesc;
  EXPECT_EQ(std::string(detail.Result()["format"].GetString()), kFixedFormat);
  EXPECT_EQ(std::string(kFixedFormat).size(), 97u);
  EXPECT_EQ(detail.Result()["sort"].GetInt(), 2);
  EXPECT_EQ(detail.Result().MemberCount(), 7u);
  EXPECT_STRNE(detail.Result()["createTime"].GetString(), "0001-01-01T00:00:00Z");

  // The same user twice: the store refuses it and nothing changes.
  Envelope again =
      Call("POST", "/signature/create", R"({"_id":")" + user + R"(","url":"other"})", false);
  EXPECT_EQ(again.errorNo, 500);
  EXPECT_NE(again.errorDesc.find("E11000"), std::string::npos) << again.errorDesc;
  EXPECT_STREQ(Call("GET", "/signature/detail/" + user, "", false).Result()["url"].GetString(),
               "u");
}

TEST_F(SignatureTest, Messages) {
  struct Row {
    const char* method;
    std::string path, body, message;
  };
  const std::vector<Row> rows = {
      {"POST", "/signature/create", R"({"sort":"high"})", "参数错误！"},
      {"POST", "/signature/create", "not json", "参数错误！"},
      {"GET", "/signature/detail/not-an-id", "", "非法id"},
      {"GET", "/signature/detail/65a1b2c3d4e5f607182939ff", "", "数据未找到"},
      {"POST", "/signature/update", "[1]", "参数错误"},
      {"POST", "/signature/update", R"({"url":"x"})", "id的为空"},
  };
  for (const Row& row : rows) {
    Envelope e = Call(row.method, row.path, row.body, false);
    EXPECT_EQ(e.errorNo, 500) << row.path << " " << row.body;
    EXPECT_EQ(e.errorDesc, row.message) << row.path << " " << row.body;
  }
}

TEST_F(SignatureTest, ListsBySortAscendingAndUpdatesAndDeletes) {
  std::vector<std::string> ids;
  for (int sort : {3, 1, 2}) {
    Envelope e = Call("POST", "/signature/create",
                      R"({"path":"listed","sort":)" + std::to_string(sort) + "}", false);
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    ids.push_back(e.Text());
  }
  Envelope list =
      Call("GET", "/signature/list?query=" + UrlEncode(R"({"path":"listed"})"), "", false);
  ASSERT_EQ(list.errorNo, 200) << list.errorDesc;
  EXPECT_EQ(list.ListIds(), (std::vector<std::string>{ids[1], ids[2], ids[0]}));

  Envelope updated =
      Call("POST", "/signature/update", R"({"_id":")" + ids[0] + R"(","url":"new"})", false);
  ASSERT_EQ(updated.errorNo, 200) << updated.errorDesc;
  EXPECT_EQ(updated.Result()["MatchedCount"].GetInt(), 1);
  Envelope detail = Call("GET", "/signature/detail/" + ids[0], "", false);
  EXPECT_STREQ(detail.Result()["url"].GetString(), "new");
  EXPECT_STREQ(detail.Result()["path"].GetString(), "listed");

  EXPECT_EQ(
      Call("POST", "/signature/delete/" + ids[0], "", false).Result()["DeletedCount"].GetInt(), 1);
  EXPECT_EQ(
      Call("POST", "/signature/delete/" + ids[0], "", false).Result()["DeletedCount"].GetInt(), 0);
}

TEST_F(SignatureTest, UploadStoresTheImageUnderARandomPrefix) {
  const std::string content =
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "\r\n--BoUnDaR\r\n-BoUnDaRy\r\n";
  struct Row {
    std::string filename;
    std::string stored;  // the client's part of the stored name
  };
  const std::vector<Row> rows = {
      {"Sig.PNG", "Sig.PNG"},        {"photo.jpg", "photo.jpg"},
      {"dir/sub/../x.Jpg", "x.Jpg"}, {"../../escape.png", "escape.png"},
      {"签名 1.png", "签名 1.png"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filename);
    std::set<std::string> before = StoredFiles();
    Envelope e = Upload(FormBody("image", row.filename, content));
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    std::string path = e.Result()["path"].GetString();
    std::string url = e.Result()["url"].GetString();
    EXPECT_EQ(e.Result().MemberCount(), 2u);

    ASSERT_TRUE(path.starts_with("signature/")) << path;
    std::string name = path.substr(10);
    std::string prefix = name.substr(0, 6);
    EXPECT_TRUE(prefix.size() == 6 && std::all_of(prefix.begin(), prefix.end(),
                                                  [](unsigned char c) { return std::isalpha(c); }))
        << name;
    EXPECT_EQ(name.substr(6), row.stored);
    EXPECT_EQ(url, std::string(conf::AppConf::kDefaultSignatureBaseUrl) + UrlEncode(name));
    EXPECT_EQ(FileText(TestWorkDir() + "/" + path), content);

    std::set<std::string> after = StoredFiles();
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(after.count(name));
  }
  EXPECT_FALSE(std::filesystem::exists(TestWorkDir() + "/../escape.png"));
}

TEST_F(SignatureTest, UploadsOfOneNameNeverShareAFile) {
  std::set<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    Envelope e = Upload(FormBody("image", "same.png", "content " + std::to_string(i)));
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    paths.insert(e.Result()["path"].GetString());
    EXPECT_EQ(FileText(TestWorkDir() + "/" + e.Result()["path"].GetString()),
              "content " + std::to_string(i));
  }
  EXPECT_EQ(paths.size(), 5u);
}

TEST_F(SignatureTest, UploadRefusals) {
  struct Row {
    const char* what;
    std::string body;
    std::string type;
    std::string error;  // expected in errorDesc
  };
  const std::string multipart = "multipart/form-data; boundary=BoUnDaRy";
  const std::vector<Row> rows = {
      {".jpeg", FormBody("image", "a.jpeg", "x"), multipart, "只支持jpg/png图片上传"},
      {".gif", FormBody("image", "a.GIF", "x"), multipart, "只支持jpg/png图片上传"},
      {"no extension", FormBody("image", "png", "x"), multipart, "只支持jpg/png图片上传"},
      {"a trailing dot", FormBody("image", "a.png.", "x"), multipart, "只支持jpg/png图片上传"},
      {"a directory", FormBody("image", "dir.png/", "x"), multipart, "文件名不合法"},
      {"the parent", FormBody("image", "a/..", "x"), multipart, "文件名不合法"},
      {"a NUL", FormBody("image", std::string("a\0.png", 6), "x"), multipart, "control character"},
      {"300 characters", FormBody("image", std::string(296, 'n') + ".png", "x"), multipart,
       "File name too long"},
      {"another field", FormBody("file", "a.png", "x"), multipart,
       "no file in form field \"image\""},
      {"a value, not a file",
       "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\nx\r\n--BoUnDaRy--",
       multipart, "no file in form field \"image\""},
      {"not multipart", R"({"image":"a.png"})", "application/json", "isn't multipart/form-data"},
      {"no boundary", FormBody("image", "a.png", "x"), "multipart/form-data", "no boundary"},
      {"cut short", FormBody("image", "a.png", "x").substr(0, 90), multipart, "the body ends"},
  };
  std::set<std::string> before = StoredFiles();
  for (const Row& row : rows) {
    Envelope e = Upload(row.body, row.type);
    EXPECT_EQ(e.errorNo, 500) << row.what;
    EXPECT_NE(e.errorDesc.find(row.error), std::string::npos) << row.what << ": " << e.errorDesc;
  }
  EXPECT_EQ(StoredFiles(), before);
}

TEST_F(SignatureTest, AFailedWriteIsAnsweredAndLeavesNoFile) {
  // The file size limit of the process makes the write fail part-way
  // (EFBIG instead of the signal).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  std::set<std::string> before = StoredFiles();
  rlimit small = old;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Envelope e = Upload(FormBody("image", "big.png", std::string(200 << 10, 'p')));
  ::setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(e.errorNo, 500);
  EXPECT_NE(e.errorDesc.find("write signature/"), std::string::npos) << e.errorDesc;
  EXPECT_NE(e.errorDesc.find("File too large"), std::string::npos) << e.errorDesc;
  EXPECT_EQ(StoredFiles(), before);
}

// The answered url leads to the stored file, whatever the name holds: its
// path, taken as a browser takes it (up to "?" or "#"), is requested as it
// stands.
TEST_F(SignatureTest, AnUploadedImageIsServedAtItsUrl) {
  const std::string base(conf::AppConf::kDefaultSignatureBaseUrl);
  const std::string public_path = "/tessary/v1/tessary/public/";
  ASSERT_NE(base.find(public_path), std::string::npos);
  for (const char* filename : {"served.png", "my sign.png", "100%.png", "50%25.png", "a#b.png",
                               "why?.png", "a+b&c=d;e.png", "签名 2.png"}) {
    SCOPED_TRACE(filename);
    const std::string content = std::string("the image bytes of ") + filename;
    Envelope e = Upload(FormBody("image", filename, content));
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    std::string url = e.Result()["url"].GetString();
    ASSERT_TRUE(url.starts_with(base)) << url;
    std::string segment = url.substr(base.size());
    EXPECT_EQ(segment.find_first_of(" #?/"), std::string::npos) << url;
    // The gateway's prefix is not this service's: the rest of the path is.
    std::string served = url.substr(url.find(public_path) + std::string("/tessary/v1").size());
    served = served.substr(0, served.find_first_of("?#"));
    HttpResponse r = Http(port(), "GET", served);
    EXPECT_EQ(r.status, 200) << served;
    EXPECT_EQ(r.body, content);
    // "path" names the file itself.
    EXPECT_EQ(FileText(TestWorkDir() + "/" + e.Result()["path"].GetString()), content);
  }
}

}  // namespace
}  // namespace tolva::testing
