// Signatures through the real port, against FerretDB: the record routes
// (the fixed placement text on create, the kept "_id", the list by "sort",
// the messages) and the image upload into "signature/" (file names reduced
// to their last element, the image extensions in any case, names that
// never share a file, a failed write that leaves nothing behind); and, with
// SignatureStore: mongo, two service processes on one store: an image
// uploaded through one is served by the other (its validators and 304s),
// printed on the other's bill sheets, never served in part when a chunk is
// missing, and tolva-signatures import copies a folder in once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/repo/repo.h"
#include "signatures/store.h"
#include "support/http_service.h"
#include "support/http_test.h"
#include "support/service_process.h"
#include "xlsx/xlsx_test_util.h"

namespace tolva::testing {
namespace {

// Compared byte for byte with what the detail route returns, so member order and spacing count as
// much as the values.
constexpr const char* kFixedFormat =
    R"({"autofit":true,"print_obj":true,"lock_aspect_ratio":false,"locked":false,"positioning":"oncell"})";

std::string SignatureDir() { return TestWorkDir() + "/signature"; }

// Lists one level of the directory by bare name, so an entry compares directly with the part of an
// upload's path after "signature/". The iterator throws if the directory does not exist.
std::set<std::string> StoredFiles() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(SignatureDir())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Binary mode keeps the CR, LF and NUL bytes of an image as stored. A file that can't be opened
// reads as empty text, so a comparison with non-empty content also proves the file exists.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A multipart form with one file part, as a browser sends it.
std::string FormBody(const std::string& field, const std::string& filename,
                     const std::string& content) {
  // The boundary has to match the one in Upload's default type. The filename goes in unescaped,
  // which lets a test send slashes, ".." or a NUL exactly as given.
  return "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
         "\r\n--BoUnDaRy--\r\n";
}

class SignatureTest : public HttpTest {
 protected:
  // Runs once for the suite, so the tests share one service and its upload directory. Upload tests
  // therefore compare with a listing taken beforehand instead of expecting an empty directory.
  static void SetUpTestSuite() { StartService("h5signature"); }
  static void TearDownTestSuite() { StopService(); }

  // The type can be replaced on its own, so a well-formed body can be sent under a header that
  // doesn't fit it.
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

  // The same user twice: refused in the service's own words (never the
  // store's), and nothing changes.
  Envelope again =
      Call("POST", "/signature/create", R"({"_id":")" + user + R"(","url":"other"})", false);
  EXPECT_EQ(again.errorNo, 500);
  EXPECT_EQ(again.errorDesc, "该用户已有签名，请修改原签名");
  EXPECT_STREQ(Call("GET", "/signature/detail/" + user, "", false).Result()["url"].GetString(),
               "u");
}

TEST_F(SignatureTest, Messages) {
  struct Row {
    const char* method;
    std::string path, body, message;
  };
  // The two detail rows separate text that is no id from a well-formed id that matches no record.
  // The two update rows separate a body that is no object from an object without "_id".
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
    // Whole messages are compared: create's parameter error ends in "！", update's does not.
    EXPECT_EQ(e.errorDesc, row.message) << row.path << " " << row.body;
  }
}

TEST_F(SignatureTest, ListsBySortAscendingAndUpdatesAndDeletes) {
  std::vector<std::string> ids;
  // Created out of order so that insertion order can't pass for sorting: ids[0] has sort 3, ids[1]
  // has 1 and ids[2] has 2, hence the expected ids[1], ids[2], ids[0].
  for (int sort : {3, 1, 2}) {
    Envelope e = Call("POST", "/signature/create",
                      R"({"path":"listed","sort":)" + std::to_string(sort) + "}", false);
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    ids.push_back(e.Text());
  }
  // The shared path "listed" keeps records created by other tests out of the exact comparison
  // below.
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
  // The update sent only "url"; members it leaves out must keep their stored values.
  EXPECT_STREQ(detail.Result()["path"].GetString(), "listed");

  EXPECT_EQ(
      Call("POST", "/signature/delete/" + ids[0], "", false).Result()["DeletedCount"].GetInt(), 1);
  // Deleting a record that is already gone still answers with a result, with a count of 0.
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
  // The set drops repeats, so a path handed out twice would leave fewer than five.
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
  // "png" has no dot and "a.png." has nothing after its last one, so neither counts as an image
  // extension. "dir.png/" and "a/.." leave no usable last element. The NUL name needs its length
  // of 6 to survive. The 300-character name has a valid extension and fails only at the file
  // system. The first 90 bytes of the last body end just after "Content-Type: ", inside the part's
  // headers.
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
  // One listing taken before the loop covers all rows: no refusal may leave even an empty file.
  EXPECT_EQ(StoredFiles(), before);
}

TEST_F(SignatureTest, AFailedWriteIsAnsweredAndLeavesNoFile) {
  // The file size limit of the process makes the write fail part-way
  // (EFBIG instead of the signal).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  std::set<std::string> before = StoredFiles();
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without privileges.
  rlimit small = old;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 200 KiB against a limit of 64 KiB, so the write starts and then fails. The limit binds only
  // this process, so the test relies on the service running in it. No assertion may return between
  // the two setrlimit calls, or the limit would stay for later tests.
  Envelope e = Upload(FormBody("image", "big.png", std::string(200 << 10, 'p')));
  ::setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(e.errorNo, 500);
  EXPECT_NE(e.errorDesc.find("write signature/"), std::string::npos) << e.errorDesc;
  // The system's text for EFBIG, which shows that the size limit caused the failure and not some
  // other write error.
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

// The image names a path below the folder may give, and the record paths
// that name an image.
TEST(SignatureNames, OnlyNamesBelowTheFolder) {
  struct Row {
    std::string path;
    std::optional<std::string> name;
  };
  const std::vector<Row> clean = {
      {"a.png", "a.png"},
      {"a//./b.png", "a/b.png"},
      {"/a.png", "a.png"},
      {"sub/", "sub"},
      {"", std::nullopt},
      {"./.", std::nullopt},
      {"../x.png", std::nullopt},
      {"a/../b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Row& row : clean) EXPECT_EQ(signatures::CleanName(row.path), row.name) << row.path;
  const std::vector<Row> records = {
      {"signature/a.png", "a.png"},
      {"signature/old/x.png", "old/x.png"},
      {"signature/", std::nullopt},
      {"signature", std::nullopt},
      {"signatures/a.png", std::nullopt},
      {"/signature/a.png", std::nullopt},
      {"signature/../outside.png", std::nullopt},
      {"outside.png", std::nullopt},
  };
  for (const Row& row : records) EXPECT_EQ(signatures::NameOfPath(row.path), row.name) << row.path;
}

TEST(SignatureValidators, NotModified) {
  signatures::StoredImage image{"a.png", 10, *Time::ParseRfc3339("2026-03-05T08:09:10.700Z"),
                                "abc123"};
  struct Row {
    std::string if_none_match, if_modified_since;
    bool not_modified;
  };
  const std::vector<Row> rows = {
      {"\"abc123\"", "", true},
      {"W/\"abc123\"", "", true},
      {"\"x\", \"abc123\"", "", true},
      {"*", "", true},
      {"\"abc12\"", "", false},
      {"abc123", "", false},  // not a quoted tag
      // If-None-Match decides when present.
      {"\"other\"", "Thu, 05 Mar 2026 08:09:10 GMT", false},
      {"", "Thu, 05 Mar 2026 08:09:10 GMT", true},  // the same second
      {"", "Thu, 05 Mar 2026 09:00:00 GMT", true},
      {"", "Thu, 05 Mar 2026 08:09:09 GMT", false},
      {"", "Thursday, 05-Mar-26 08:09:10 GMT", true},
      {"", "Thu Mar  5 08:09:10 2026", true},
      {"", "yesterday", false},
      {"", "", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(api::NotModified(image, row.if_none_match, row.if_modified_since), row.not_modified)
        << row.if_none_match << " | " << row.if_modified_since;
  }
  EXPECT_EQ(api::ETagOf(image), "\"abc123\"");
  EXPECT_EQ(api::HttpDate(image.uploaded), "Thu, 05 Mar 2026 08:09:10 GMT");
}

// Two service processes with SignatureStore: mongo on one FerretDB
// database, each in a working folder of its own.
class SharedSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers();
    dsn_ = peers_->MongoDsn("h5signatureshared");
    auto mongo = db::MongoDB::Connect(dsn_);
    ASSERT_TRUE(mongo.ok()) << mongo.error().message();
    mongo_ = *mongo;
    for (auto*& p : processes_) {
      p = new ServiceProcess(*peers_, dsn_, TolvaBinary(), "SignatureStore: mongo\n");
    }
  }
  static void TearDownTestSuite() {
    for (auto*& p : processes_) delete std::exchange(p, nullptr);
    mongo_.reset();
    delete peers_;
  }

  static int port(int i) { return processes_[i]->port(); }

  // Uploads through process `i`; answers the stored name.
  static std::string Upload(int i, const std::string& filename, const std::string& content) {
    Envelope e = ReadEnvelope(Http(port(i), "POST", "/tolva/signature/upload/image",
                                   {{"Content-Type", "multipart/form-data; boundary=BoUnDaRy"}},
                                   FormBody("image", filename, content)));
    EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    if (e.errorNo != 200) return "";
    std::string path = e.Result()["path"].GetString();
    EXPECT_TRUE(path.starts_with("signature/")) << path;
    return path.substr(10);
  }

  static HttpResponse Get(int i, const std::string& name, const HeaderList& headers = {},
                          const std::string& method = "GET") {
    return Http(port(i), method, "/tessary/public/" + UrlEncode(name), headers);
  }

  // Removes chunk `n` of an image, as a damaged store would have it.
  static void DropChunk(const std::string& name, int n) {
    db::Collection chunks = mongo_->GetCollection("signature.chunks");
    bson_t selector;
    bson_init(&selector);
    BSON_APPEND_UTF8(&selector, "files_id", name.c_str());
    BSON_APPEND_INT32(&selector, "n", n);
    bson_t reply;
    bson_error_t error;
    bool ok = mongoc_collection_delete_one(chunks.get(), &selector, nullptr, &reply, &error);
    bson_iter_t it;
    int64_t deleted =
        bson_iter_init_find(&it, &reply, "deletedCount") ? bson_iter_as_int64(&it) : 0;
    bson_destroy(&reply);
    bson_destroy(&selector);
    ASSERT_TRUE(ok) << error.message;
    ASSERT_EQ(deleted, 1) << name << " has no chunk " << n;
  }

  static inline Peers* peers_ = nullptr;
  static inline std::string dsn_;
  static inline std::shared_ptr<db::MongoDB> mongo_;
  static inline ServiceProcess* processes_[2] = {nullptr, nullptr};
};

// Bytes over two chunk boundaries, so the image is stored in three chunks.
std::string ThreeChunks() {
  std::string bytes = MakePng(40, 20);
  while (bytes.size() < 2 * signatures::kChunkBytes + 1000) {
    bytes += static_cast<char>('a' + bytes.size() % 26);
  }
  return bytes;
}

TEST_F(SharedSignatureTest, UploadedThroughOneServedByTheOther) {
  const std::string small = MakePng(30, 10);
  const std::string large = ThreeChunks();
  for (const auto& [filename, content, type] :
       {std::tuple{std::string("shared.png"), small, "image/png"},
        std::tuple{std::string("签名 大.jpg"), large, "image/jpeg"}}) {
    SCOPED_TRACE(filename);
    std::string name = Upload(0, filename, content);
    ASSERT_EQ(name.substr(6), filename);

    HttpResponse r = Get(1, name);
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, content);
    EXPECT_EQ(r.Header("content-type"), type);
    const std::string etag = r.Header("etag");
    const std::string modified = r.Header("last-modified");
    EXPECT_EQ(etag, "\"" + signatures::Sha256Hex(content) + "\"");
    EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

    HttpResponse head = Get(1, name, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(head.Header("etag"), etag);

    struct Conditional {
      HeaderList headers;
      int status;
    };
    const std::vector<Conditional> conditionals = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "W/" + etag}}, 304},
        {{{"If-None-Match", "\"stale\""}}, 200},
        {{{"If-Modified-Since", modified}}, 304},
        {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200},
        {{{"If-None-Match", "\"stale\""}, {"If-Modified-Since", modified}}, 200},
    };
    for (const Conditional& c : conditionals) {
      for (int i : {0, 1}) {
        HttpResponse again = Get(i, name, c.headers);
        EXPECT_EQ(again.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
        EXPECT_EQ(again.Header("etag"), etag);
        EXPECT_EQ(again.body, c.status == 200 ? content : "");
      }
    }
  }
}

TEST_F(SharedSignatureTest, NamesNotInTheStoreAre404) {
  std::string name = Upload(0, "there.png", "the bytes");
  for (const std::string& target :
       {std::string("/tessary/public/never-uploaded.png"), std::string("/tessary/public/"),
        "/tessary/public/../" + name, "/tessary/public/%2e%2e/" + name,
        std::string("/tessary/public/a%00.png"), std::string("/tessary/public/%zz")}) {
    HttpResponse r = Http(port(1), "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_NE(r.body, "the bytes") << target;
  }
  EXPECT_EQ(Get(1, name).body, "the bytes");
}

// The public route tells an anonymous client only that the image failed;
// which chunk of which bucket of which database is in the log.
TEST_F(SharedSignatureTest, AMissingChunkIsAFailureNotAShorterPicture) {
  for (int missing : {0, 1, 2}) {  // the first, one in the middle, the last one
    SCOPED_TRACE(missing);
    std::string name = Upload(0, "damaged.png", ThreeChunks());
    DropChunk(name, missing);
    for (const std::string method : {"GET", "HEAD"}) {
      HttpResponse r = Get(1, name, {}, method);
      EXPECT_EQ(r.status, 500) << method;
      if (method == "GET") {
        EXPECT_EQ(r.body, "500 Internal Server Error");
      }
    }
    const std::string log = processes_[1]->LogText();
    EXPECT_NE(log.find("Missing chunk " + std::to_string(missing)), std::string::npos) << log;
    EXPECT_NE(log.find("GridFS bucket signature of database h5signatureshared"), std::string::npos)
        << log;
  }
}

// A chunk of the right number but the wrong size (a store that kept part of
// it) is a failure too.
TEST_F(SharedSignatureTest, AShortChunkIsAFailure) {
  std::string name = Upload(0, "short.png", ThreeChunks());
  db::Collection chunks = mongo_->GetCollection("signature.chunks");
  bson_t selector, update, set;
  bson_init(&selector);
  BSON_APPEND_UTF8(&selector, "files_id", name.c_str());
  BSON_APPEND_INT32(&selector, "n", 1);
  bson_init(&update);
  BSON_APPEND_DOCUMENT_BEGIN(&update, "$set", &set);
  bson_append_binary(&set, "data", 4, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>("short"), 5);
  bson_append_document_end(&update, &set);
  bson_error_t error;
  ASSERT_TRUE(
      mongoc_collection_update_one(chunks.get(), &selector, &update, nullptr, nullptr, &error))
      << error.message;
  bson_destroy(&update);
  bson_destroy(&selector);
  EXPECT_EQ(Get(1, name).status, 500);
  EXPECT_NE(processes_[1]->LogText().find("chunk 1 holds 5 bytes"), std::string::npos);
}

// Images another GridFS writer stored (libmongoc's upload stream: chunk ids
// of its own) are served as before.
TEST_F(SharedSignatureTest, ImagesOfOtherGridfsWritersStayReadable) {
  const std::string content = ThreeChunks();
  for (const std::string name : {"gridfs-written.png", "gridfs-damaged.png"}) {
    mongoc_client_t* client = mongoc_client_pool_pop(mongo_->pool());
    mongoc_database_t* db = mongoc_client_get_database(client, "h5signatureshared");
    bson_t opts;
    bson_init(&opts);
    BSON_APPEND_UTF8(&opts, "bucketName", "signature");
    bson_error_t error;
    mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(db, &opts, nullptr, &error);
    ASSERT_NE(bucket, nullptr) << error.message;
    bson_value_t id{};
    id.value_type = BSON_TYPE_UTF8;
    id.value.v_utf8.str = const_cast<char*>(name.c_str());
    id.value.v_utf8.len = static_cast<uint32_t>(name.size());
    mongoc_stream_t* up =
        mongoc_gridfs_bucket_open_upload_stream_with_id(bucket, &id, name.c_str(), nullptr, &error);
    ASSERT_NE(up, nullptr) << error.message;
    EXPECT_EQ(mongoc_stream_write(up, const_cast<char*>(content.data()), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    EXPECT_EQ(mongoc_stream_close(up), 0);
    mongoc_stream_destroy(up);
    mongoc_gridfs_bucket_destroy(bucket);
    bson_destroy(&opts);
    mongoc_database_destroy(db);
    mongoc_client_pool_push(mongo_->pool(), client);
  }
  DropChunk("gridfs-damaged.png", 1);
  for (int i : {0, 1}) {
    HttpResponse r = Get(i, "gridfs-written.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content);
    EXPECT_EQ(Get(i, "gridfs-damaged.png").status, 500);
  }
  EXPECT_NE(processes_[0]->LogText().find("Missing chunk 1"), std::string::npos);
}

// The xlsx's media parts: name -> bytes.
std::map<std::string, std::string> MediaOf(const std::string& xlsx) {
  TempDir dir;
  std::string book = dir.WriteFile("book.xlsx", xlsx);
  RunResult r = Run({"/usr/bin/python3", "-c",
                     "import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "for n in z.namelist():\n"
                     "    if n.startswith('xl/media/'): z.extract(n, sys.argv[2])\n",
                     book, dir.Join("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> media;
  if (!std::filesystem::exists(dir.Join("out/xl/media"))) return media;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("out/xl/media"))) {
    media[e.path().filename().string()] = FileText(e.path().string());
  }
  return media;
}

TEST_F(SharedSignatureTest, BillSheetsPrintPicturesFromTheStore) {
  const std::string signer = "65a1b2c3d4e5f607182a0001";
  const std::string damaged_signer = "65a1b2c3d4e5f607182a0002";
  const std::string picture = MakePng(300, 100);
  std::string name = Upload(0, "signer.png", picture);
  std::string damaged = Upload(0, "damaged-signer.png", ThreeChunks());
  DropChunk(damaged, 1);
  for (const auto& [id, stored, sort] :
       {std::tuple{signer, name, 1}, std::tuple{damaged_signer, damaged, 2}}) {
    Envelope created = ReadEnvelope(Http(port(0), "POST", "/tolva/signature/create",
                                         {{"Content-Type", "application/json"}},
                                         R"({"_id":")" + id + R"(","path":"signature/)" + stored +
                                             R"(","sort":)" + std::to_string(sort) + "}"));
    ASSERT_EQ(created.errorNo, 200) << created.errorDesc;
  }

  model::PurchaseBill bill;
  bill.UserName = "王五";
  bill.Status = "created";
  bill.Reviewed = 1;
  bill.SerialNumber = "CG-000009";
  model::PaperBill item;
  item.Name = "白卡纸";
  bill.Paper = std::vector{item};
  bill.SignUsers = std::vector{*ObjectId::FromHex(signer), *ObjectId::FromHex(damaged_signer)};
  auto id = repo::RepoAddDoc(repo::RepoSession(mongo_), model::PurchaseBill::kCollection.name,
                             codec::ToBson(bill));
  ASSERT_TRUE(id.ok()) << id.error().message();

  // Through the process that did not take the uploads: the picture is the
  // stored image itself; the damaged one is left out, not printed in part.
  HttpResponse r = Http(port(1), "GET", "/tolva/bill/purchase/download?id=" + *id);
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  ASSERT_EQ(r.body.substr(0, 2), "PK");
  std::map<std::string, std::string> media = MediaOf(r.body);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media.begin()->second, picture);
}

TEST_F(SharedSignatureTest, ImportCopiesAFolderOnce) {
  TempDir folder;
  std::filesystem::create_directories(folder.Join("old"));
  const std::string a = MakePng(20, 20), b = ThreeChunks();
  folder.WriteFile("imported-a.png", a);
  folder.WriteFile("old/imported-b.jpg", b);
  std::filesystem::create_symlink("/etc/hostname", folder.Join("link.png"));
  auto import = [&] {
    return testing::Run({std::string(TOLVA_BUILD_DIR) + "/tolva-signatures", "-mongo", dsn_,
                         "import", folder.path()});
  };

  RunResult first = import();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("2 stored, 0 unchanged, 0 differing, 1 skipped, 0 failed"),
            std::string::npos)
      << first.out;
  RunResult second = import();
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("0 stored, 2 unchanged, 0 differing, 1 skipped"), std::string::npos)
      << second.out;

  // Other bytes under a stored name: the stored image stays, and says so.
  folder.WriteFile("imported-a.png", "other bytes");
  RunResult third = import();
  EXPECT_EQ(third.status, 1) << third.out << third.err;
  EXPECT_NE(third.out.find("differs imported-a.png"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("0 stored, 1 unchanged, 1 differing"), std::string::npos) << third.out;

  for (int i : {0, 1}) {
    EXPECT_EQ(Get(i, "imported-a.png").body, a);
    HttpResponse sub = Http(port(i), "GET", "/tessary/public/old/imported-b.jpg");
    EXPECT_EQ(sub.status, 200);
    EXPECT_EQ(sub.body, b);
    EXPECT_EQ(Get(i, "link.png").status, 404);
  }

  RunResult usage =
      testing::Run({std::string(TOLVA_BUILD_DIR) + "/tolva-signatures", "export", "x"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("unknown command: export"), std::string::npos) << usage.err;
}

// The store goes away for 10 s while 12 clients upload two-chunk images,
// and comes back with its data: every upload answered 200 reads back
// whole, no image of the bucket is stored in part, and the uploads that
// failed left no chunks behind once the store could take them back.
TEST(SignatureStoreOutage, NoUploadIsLeftHalfStored) {
  constexpr int kClients = 12;
  constexpr auto kOutage = std::chrono::seconds(10);
  Peers peers(Peers::MongoOnly());
  auto mongo = db::MongoDB::Connect(peers.MongoDsn("h5signatureoutage"));
  ASSERT_TRUE(mongo.ok()) << mongo.error().message();
  conf::AppConf app = TestAppConf();
  app.SignatureStore = "mongo";
  ServiceHarness service(app, *mongo);

  std::mutex mu;
  std::map<std::string, std::string> answered;  // stored name -> bytes
  int failed = 0;
  int held_up = 0;  // uploads the outage held up
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        std::string content = "client " + std::to_string(t) + " upload " + std::to_string(i);
        content.resize(signatures::kChunkBytes + 40 * 1024, static_cast<char>('a' + t));
        // The client waits out the outage: an upload the store held up is
        // answered once it is back.
        const std::string form = FormBody("image", "drill.png", content);
        const auto sent = std::chrono::steady_clock::now();
        HttpResponse r = ParseResponse(RawExchange(
            service.port(),
            "POST /tolva/signature/upload/image HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Connection: close\r\nContent-Type: multipart/form-data; boundary=BoUnDaRy\r\n"
            "Content-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form,
            std::chrono::seconds(60)));
        std::optional<Envelope> e;
        if (r.status == 200) e = ReadEnvelope(r);
        std::lock_guard lock(mu);
        if (std::chrono::steady_clock::now() - sent > kOutage / 2) ++held_up;
        if (e && e->errorNo == 200) {
          answered[std::string(e->Result()["path"].GetString()).substr(10)] = content;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  peers.Stop(Peers::Peer::kMongo);
  std::this_thread::sleep_for(kOutage);
  peers.Restart(Peers::Peer::kMongo);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (std::thread& c : clients) c.join();

  // What the bucket holds: each image's length, and the sizes of the
  // chunks of each file, in one pass over each collection.
  std::map<std::string, int64_t> lengths;
  std::map<std::string, std::map<int64_t, int64_t>> chunks;  // files_id -> n -> bytes
  auto each = [&](const char* collection, auto take) {
    db::Collection c = (*mongo)->GetCollection(collection);
    bson_t all;
    bson_init(&all);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.get(), &all, nullptr, nullptr);
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) take(doc);
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    mongoc_cursor_destroy(cursor);
    bson_destroy(&all);
  };
  auto text = [](const bson_t* doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)
               ? std::string(bson_iter_utf8(&it, nullptr))
               : std::string();
  };
  auto number = [](const bson_t* doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, doc, key) ? bson_iter_as_int64(&it) : int64_t{-1};
  };
  each("signature.files",
       [&](const bson_t* doc) { lengths[text(doc, "_id")] = number(doc, "length"); });
  each("signature.chunks", [&](const bson_t* doc) {
    bson_iter_t it;
    uint32_t size = 0;
    const uint8_t* data = nullptr;
    if (bson_iter_init_find(&it, doc, "data") && BSON_ITER_HOLDS_BINARY(&it)) {
      bson_iter_binary(&it, nullptr, &size, &data);
    }
    chunks[text(doc, "files_id")][number(doc, "n")] = size;
  });
  auto whole = [&](const std::string& name) {
    auto length = lengths.find(name);
    if (length == lengths.end()) return false;
    int64_t held = 0;
    const auto& of = chunks[name];
    for (int64_t n = 0; held < length->second; ++n) {
      auto chunk = of.find(n);
      if (chunk == of.end()) return false;
      held += chunk->second;
    }
    return held == length->second;
  };
  int half_stored = 0, not_whole = 0, orphaned = 0;
  for (const auto& [name, length] : lengths) {
    if (!whole(name)) {
      ++half_stored;
      ADD_FAILURE() << "half stored: " << name << ", " << length << " bytes";
    }
  }
  for (const auto& [name, content] : answered) {
    if (!whole(name)) {
      ++not_whole;
      ADD_FAILURE() << name << " was answered 200 and is not whole";
    }
  }
  for (const auto& [name, of] : chunks) orphaned += lengths.count(name) == 0 ? 1 : 0;
  // A few answered images read back through the store, byte for byte.
  std::shared_ptr<signatures::Store> store = signatures::NewMongoStore((*mongo)->database());
  int read_back = 0;
  for (auto it = answered.begin(); it != answered.end() && read_back < 10; ++it, ++read_back) {
    auto image = store->Read(it->first);
    ASSERT_TRUE(image.ok()) << image.error().message();
    ASSERT_TRUE(*image) << it->first;
    EXPECT_TRUE((*image)->bytes == it->second) << it->first;
  }
  std::printf(
      "uploads answered 200: %zu, failed: %d, held up by the outage: %d; images in the "
      "bucket: %zu, half stored: %d, answered 200 but not whole: %d; images with chunks "
      "and no file record: %d\n",
      answered.size(), failed, held_up, lengths.size(), half_stored, not_whole, orphaned);
  EXPECT_GT(answered.size(), 0u);
  EXPECT_GT(held_up, 0) << "the outage met no upload: it tested nothing";
  EXPECT_EQ(orphaned, 0);
}

}  // namespace
}  // namespace tolva::testing
