// Bill downloads through the real port, against FerretDB and the real
// conversion peer (tolva-topdf, LibreOffice): the refusals, the xlsx file of
// each kind read back (title from the company information, signature
// pictures of the signers only once signed off), "isPdf" exactly "true",
// PDFs whose text holds the title, and conversion peers that stall, fail
// or are down. No download changes stored data or leaves a file behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/doc_json.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/model/signature.h"
#include "db/repo/repo.h"
#include "support/http_test.h"
#include "support/process.h"
#include "support/topdf_peer.h"
#include "xlsx/workbook.h"
#include "xlsx/xlsx_test_util.h"

namespace tolva::testing {
namespace {

namespace fs = std::filesystem;

// Every stored document of the collections a download reads, as JSON.
std::string StoredState(const repo::RepoSession& s) {
  std::string out;
  for (std::string_view coll :
       {model::PurchaseBill::kCollection.name, model::ProduceBill::kCollection.name,
        model::ProductBill::kCollection.name, model::Signature::kCollection.name,
        model::Setting::kCollection.name}) {
    std::vector<repo::Map> docs;
    EXPECT_TRUE(repo::RepoDocsSearch(s, {.CollectName = std::string(coll)}, docs).ok());
    out += std::string(coll) + ":";
    for (const repo::Map& d : docs) out += codec::DocToJson(d) + ",";
    out += "\n";
  }
  return out;
}

// The files the workbook writer leaves in its folders under TMPDIR (there
// should be none).
std::vector<std::string> LeftBehind(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string path = e.path().string();
    if (e.is_regular_file() && path.find("/tolva-xlsx-") != std::string::npos)
      names.push_back(path);
  }
  return names;
}

class DownloadTestBase : public HttpTest {
 protected:
  static void Start(const std::string& database, const std::string& pdf_addr) {
    // Temporary files of this process, the service's included, go to a
    // folder of the suite's.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    tmpdir_ = new TempDir();
    ::setenv("TMPDIR", tmpdir_->path().c_str(), 1);
    conf::AppConf app = TestAppConf();
    app.PdfApiAddr = pdf_addr;
    StartService(database, app);
  }
  static void Stop() {
    StopService();
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    delete tmpdir_;
    tmpdir_ = nullptr;
  }

  static HttpResponse Download(const std::string& kind, const std::string& query) {
    return Send("GET", "/bill/" + kind + "/download" + query, "", false);
  }

  static model::PurchaseBill PurchaseBill() {
    model::PurchaseBill b;
    b.UserName = "王五";
    b.Type = "纸张";
    b.Status = "created";
    b.Reviewed = -1;
    b.Supplier = "上海某某纸业";
    b.SendTo = "苏州工业园区";
    b.ProductName = "礼盒";
    b.SerialNumber = "CG-000001";
    model::PaperBill item;
    item.Name = "白卡纸";
    item.OrderCount = 1200;
    item.Price = 12.5;
    b.Paper = std::vector{item};
    b.BudgetAmount = 15000;
    return b;
  }
  static model::ProduceBill ProduceBill() {
    model::ProduceBill b;
    b.UserName = "李四";
    b.Type = "印刷";
    b.Status = "created";
    b.Reviewed = -1;
    b.SerialNumber = "JG-000002";
    model::ProduceBillData item;
    item.Name = "印刷";
    b.Produces = std::vector{item};
    b.BudgetAmount = 1234.5;
    return b;
  }
  static model::ProductBill ProductBill() {
    model::ProductBill b;
    b.UserName = "赵六";
    b.Type = "成品";
    b.Status = "complete";
    b.Reviewed = -1;
    b.SerialNumber = "CP-000003";
    b.Remark = "周五前送达";
    return b;  // no items: still downloadable
  }

  static inline TempDir* tmpdir_ = nullptr;
  static inline std::string old_tmpdir_;
};

void ExpectFileHeaders(const HttpResponse& r, const std::string& name) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=" + name);
  EXPECT_EQ(r.Header("Content-Transfer-Encoding"), "binary");
}

// The text of the PDF's first page, by pdftotext.
std::string PdfText(const std::string& pdf) {
  TempDir dir;
  std::string path = dir.WriteFile("bill.pdf", pdf);
  RunResult r = Run({"pdftotext", "-f", "1", "-l", "1", "-layout", path, "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class BillDownloadTest : public DownloadTestBase {
 protected:
  static void SetUpTestSuite() {
    topdf_ = new TopdfPeer();
    Start("h5billdownload", topdf_->Addr());
  }
  static void TearDownTestSuite() {
    Stop();
    delete topdf_;
  }
  static inline TopdfPeer* topdf_ = nullptr;
};

TEST_F(BillDownloadTest, Refusals) {
  model::PurchaseBill empty = PurchaseBill();
  empty.Paper.reset();
  const std::string no_items = Put(empty);
  const std::string state = StoredState(Store());
  struct Case {
    std::string kind, query, want;
  } cases[] = {
      {"purchase", "", "id不能为空"},
      {"produce", "?id=", "id不能为空"},
      {"product", "?isPdf=true", "id不能为空"},
      {"purchase", "?id=xyz", "非法id"},
      {"produce", "?id=65a1b2c3d4e5f60718293a4", "非法id"},
      {"product", "?id=65a1b2c3d4e5f60718293a4g", "非法id"},
      {"purchase", "?id=65a1b2c3d4e5f60718293a4b", "数据未找到"},
      {"produce", "?id=65a1b2c3d4e5f60718293a4b&isPdf=true", "数据未找到"},
      {"purchase", "?id=" + no_items, "数据未找到"},
      {"purchase", "?id=" + no_items + "&isPdf=true", "数据未找到"},
      // A purchase bill's id is no other kind's bill.
      {"product", "?id=" + no_items, "数据未找到"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + c.query);
    Envelope e = ReadEnvelope(Download(c.kind, c.query));
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, c.want);
  }
  EXPECT_EQ(StoredState(Store()), state);
}

TEST_F(BillDownloadTest, WorkbooksOfEachKind) {
  const std::string purchase = Put(PurchaseBill());
  const std::string produce = Put(ProduceBill());
  const std::string product = Put(ProductBill());
  struct Case {
    std::string kind, id, title;
  } cases[] = {
      {"purchase", purchase, "原材料采购单"},
      {"produce", produce, "加工单"},
      {"product", product, "成品采购单"},
  };
  auto titles = [&](const std::string& company) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.kind + " " + company);
      HttpResponse r = Download(c.kind, "?id=" + c.id);
      ExpectFileHeaders(r, "bill.xlsx");
      rapidjson::Document book = ReadBack(r.body);
      ASSERT_TRUE(book.HasMember("cells"));
      EXPECT_EQ(TextOf(CellOf(book, "A1")["value"]), company + c.title);
      EXPECT_EQ(book["sheets"].Size(), 1u);
      ExpectPrintedLandscapeOnePageWide(book);
    }
  };
  // No company information, then one without a name: the built-in name.
  titles("Veldmark");
  model::Setting info;
  info.Address = "苏州";
  const std::string info_id = Put(info);
  titles("Veldmark");
  ASSERT_TRUE(repo::RepoUpdateSetDoc(Store(), model::Setting::kCollection.name, info_id,
                                     repo::Doc("companyName", "苏州某某包装"))
                  .ok());
  titles("苏州某某包装");

  // "isPdf" other than exactly "true" answers the workbook.
  for (const char* flag : {"TRUE", "True", "1", "", "yes"}) {
    SCOPED_TRACE(flag);
    HttpResponse r = Download("produce", "?id=" + produce + "&isPdf=" + flag);
    ExpectFileHeaders(r, "bill.xlsx");
    EXPECT_EQ(r.body.substr(0, 2), "PK");
  }
  EXPECT_EQ(LeftBehind(tmpdir_->path()), std::vector<std::string>{});
}

TEST_F(BillDownloadTest, SignaturesOfTheSignersOnceSignedOff) {
  // Three signers: two with signature records (the second to sign sorts
  // first), one without; and a record for the bill's maker.
  const ObjectId first = *ObjectId::FromHex("65a1b2c3d4e5f60718290001");
  const ObjectId second = *ObjectId::FromHex("65a1b2c3d4e5f60718290002");
  const ObjectId unsigned_ = *ObjectId::FromHex("65a1b2c3d4e5f60718290003");
  const ObjectId maker = *ObjectId::FromHex("65a1b2c3d4e5f60718290004");
  const std::string folder = TestWorkDir() + "/signature/";
  auto signature = [&](const ObjectId& id, const std::string& file, int64_t sort) {
    std::ofstream(folder + file, std::ios::binary) << MakePng(300, 100);
    model::Signature s;
    s.Id = id;
    s.Path = "signature/" + file;
    s.Url = "https://example.invalid/" + file;
    s.Format =
        R"({"autofit":true,"print_obj":true,"lock_aspect_ratio":false,"locked":false,"positioning":"oncell"})";
    s.Sort = sort;
    Put(s);
  };
  signature(first, "dl-first.png", 2);
  signature(second, "dl-second.png", 1);
  signature(maker, "dl-maker.png", 0);

  model::PurchaseBill signed_off = PurchaseBill();
  signed_off.Reviewed = 1;
  signed_off.SignUsers = std::vector{first, unsigned_, second};
  model::ProduceBill never = ProduceBill();
  never.UserId = maker;
  never.SignUsers = std::vector{maker};  // listed, but never signed off
  model::ProductBill reviewed_product = ProductBill();
  reviewed_product.Reviewed = 1;
  reviewed_product.SignUsers = std::vector{first};

  struct Case {
    std::string kind, id;
    std::vector<std::string> anchors, files;
  } cases[] = {
      {"purchase", Put(signed_off), {"I10", "K10"}, {"dl-second.png", "dl-first.png"}},
      {"produce", Put(never), {}, {}},
      // No items: the sign-off area starts in row 12.
      {"product", Put(reviewed_product), {"G12"}, {"dl-first.png"}},
  };
  const std::string state = StoredState(Store());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    HttpResponse r = Download(c.kind, "?id=" + c.id);
    ExpectFileHeaders(r, "bill.xlsx");
    rapidjson::Document book = ReadBack(r.body);
    ASSERT_TRUE(book.HasMember("pictures"));
    std::vector<std::string> anchors, files;
    for (const auto& p : book["pictures"].GetArray()) {
      anchors.push_back(xlsx::CellRef{p["col"].GetInt(), p["row"].GetInt()}.Name());
      files.push_back(TextOf(p["descr"]));
    }
    EXPECT_EQ(anchors, c.anchors);
    EXPECT_EQ(files, c.files);
  }
  // A signer whose picture file is gone: the area stays empty.
  fs::remove(folder + "dl-second.png");
  HttpResponse r = Download("purchase", "?id=" + cases[0].id);
  rapidjson::Document book = ReadBack(r.body);
  ASSERT_EQ(book["pictures"].Size(), 1u);
  EXPECT_EQ(TextOf(book["pictures"][0]["descr"]), "dl-first.png");
  EXPECT_EQ(book["pictures"][0]["col"].GetInt(), 10);  // the second area: K10

  EXPECT_EQ(StoredState(Store()), state);
  EXPECT_EQ(LeftBehind(tmpdir_->path()), std::vector<std::string>{});
}

TEST_F(BillDownloadTest, PdfOfEachKind) {
  model::PurchaseBill many = PurchaseBill();
  for (int i = 0; i < 40; ++i) many.Paper->push_back((*many.Paper)[0]);
  // The first and the last column's captions: the page holds the whole
  // width (landscape, and 宋体 drawn at its own digit width).
  struct Case {
    std::string kind, id, title, first, last;
  } cases[] = {
      {"purchase", Put(many), "原材料采购单", "采购项目", "交货时间"},
      {"produce", Put(ProduceBill()), "加工单", "加工项目", "交货时间"},
      {"product", Put(ProductBill()), "成品采购单", "采购项目", "交货时间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    HttpResponse r = Download(c.kind, "?id=" + c.id + "&isPdf=true");
    ExpectFileHeaders(r, "bill.pdf");
    ASSERT_EQ(r.body.substr(0, 4), "%PDF") << r.body.substr(0, 300);
    std::string text = PdfText(r.body);
    for (const std::string& want : {c.title, c.first, c.last}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << " not in\n" << text;
    }
  }
  // The peer has removed each conversion's folder before answering.
  for (const auto& e : fs::recursive_directory_iterator(topdf_->dir().path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("job-")) << e.path();
  }
  EXPECT_EQ(LeftBehind(tmpdir_->path()), std::vector<std::string>{});
}

// A conversion peer of the test's own: it takes the request and then, by
// its mode, never answers, answers 500, or closes at once. Stopped, its
// port refuses connections.
class CannedPeer {
 public:
  enum Mode { kStall, kFail500, kHangUp };

  CannedPeer() {
    fd_ = ListenOnLoopback("canned peer", port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedPeer() { Stop(); }

  void SetMode(Mode m) { mode_ = m; }
  // Closes the listening socket: nothing listens on the port any more.
  void Stop() {
    if (fd_ < 0) return;
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    for (int c : held_) ::close(c);
    held_.clear();
  }
  std::string Addr() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Read what is sent for a moment, then act.
      char buf[65536];
      timeval tv{0, 300000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      if (mode_ == kFail500) {
        std::string body = "<html>conversion failed</html>";
        std::string answer =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      } else if (mode_ == kHangUp) {
        ::close(c);
      } else {
        held_.push_back(c);  // never answered
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{kStall};
  std::atomic<bool> stopping_{false};
  std::vector<int> held_;
  std::thread thread_;
};

class ConversionFailureTest : public DownloadTestBase {
 protected:
  static void SetUpTestSuite() {
    peer_ = new CannedPeer();
    Start("h5billdownloadfail", peer_->Addr());
  }
  static void TearDownTestSuite() {
    Stop();
    delete peer_;
  }
  static inline CannedPeer* peer_ = nullptr;
};

TEST_F(ConversionFailureTest, PeerThatStallsFailsOrIsDown) {
  const std::string purchase = Put(PurchaseBill());
  const std::string product = Put(ProductBill());
  const std::string state = StoredState(Store());
  struct Case {
    const char* what;
    CannedPeer::Mode mode;
    bool down;
    double min_seconds, max_seconds;
  } cases[] = {
      {"answers 500", CannedPeer::kFail500, false, 0, 4},
      {"hangs up", CannedPeer::kHangUp, false, 0, 4},
      {"stalls: bounded at five seconds", CannedPeer::kStall, false, 4.5, 7},
      {"down", CannedPeer::kStall, true, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->SetMode(c.mode);
    if (c.down) peer_->Stop();
    for (const std::string& kind : {std::string("purchase"), std::string("product")}) {
      SCOPED_TRACE(kind);
      ::testing::internal::CaptureStdout();
      auto started = std::chrono::steady_clock::now();
      Envelope e = ReadEnvelope(
          Download(kind, "?id=" + (kind == "purchase" ? purchase : product) + "&isPdf=true"));
      double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::string printed = CapturedStdout();
      EXPECT_EQ(e.errorNo, 500);
      EXPECT_EQ(e.errorDesc, "转化pdf失败");
      EXPECT_GE(took, c.min_seconds);
      EXPECT_LE(took, c.max_seconds);
      // The purchase download says why on standard output.
      if (kind == "purchase") {
        EXPECT_NE(printed.find("conversion"), std::string::npos) << printed;
      } else {
        EXPECT_EQ(printed.find("conversion"), std::string::npos) << printed;
      }
    }
  }
  // The workbook is still there without conversion.
  ExpectFileHeaders(Download("purchase", "?id=" + purchase), "bill.xlsx");
  EXPECT_EQ(StoredState(Store()), state);
  EXPECT_EQ(LeftBehind(tmpdir_->path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolva::testing
