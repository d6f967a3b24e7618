// scripts/demo against a test stack: the real peers (FerretDB, nats-server,
// redis-server, the configuration service, the PDF conversion peer), the
// dev users put into the user database by tolva-seed-users, and the real
// tolva executable, configured as scripts/dev configures the dev stack.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/process.h"
#include "support/topdf_peer.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;

std::string SeedUsersBinary() { return TOLVA_BUILD_DIR "/tolva-seed-users"; }
std::string DemoScript() { return TOLVA_SOURCE_DIR "/scripts/demo"; }

// The dev stack's settings on a free port: SignatureBaseUrl on the service
// itself, made-up OBS keys, the example's sign-off policy.
std::string DemoConf(const Peers& peers, const std::string& log_file, int port,
                     const std::string& jwt_key) {
  return "Name: tolva\nPort: " + std::to_string(port) +
         "\nListenHost: 127.0.0.1\n"
         "SignatureBaseUrl: http://127.0.0.1:" +
         std::to_string(port) +
         "/tessary/public/\n"
         "Jwt:\n  Realm: tolva\n  Key: " +
         jwt_key +
         "\n  TimeoutHour: 1\n"
         "Log:\n  FileName: " +
         log_file +
         "\n  Level: 0\n  ServiceName: tolva-demo\n"
         "Nats:\n  Url: " +
         peers.NatsUrl() +
         "\n  MaxReconnect: 3\n  ReconnDelaySecond: 1\n"
         "Obs:\n  Bucket: tolva-dev\n  AccessKeyId: DEVONLYACCESSKEYID00\n"
         "  SecrateKey: dev-only-obs-secret-key\n  Endpoint: obs.dev.invalid\n"
         "SessionKey: dev-session0\n"
         "SignOff:\n  Required: 2\n  ClearOnChange: true\n";
}

// One stack for the program: the peers, the seeded users and the service.
class DemoStack {
 public:
  DemoStack() : peers_(Peers::Shared()) {
    port_ = FreePort();
    conf_ = dir_.WriteFile("app.yaml", DemoConf(peers_, dir_.Join("tolva.log"), port_, kJwtKey));
    RunResult seeded = Run({SeedUsersBinary(), "-mongo", peers_.MongoDsn("tolva")});
    if (seeded.status != 0) throw std::runtime_error("tolva-seed-users: " + seeded.err);
    service_ = std::make_unique<Process>(std::vector<std::string>{TolvaBinary(), "-conf", conf_},
                                         Env{{"TOPDF_ADDR", topdf_.Addr()}}, dir_.Join("tolva.out"),
                                         dir_.Join("tolva.err"), dir_.path());
    if (!service_->WaitForOutput("http server listening on", 30s)) {
      throw std::runtime_error("tolva did not start: " + service_->Stdout() + service_->Stderr());
    }
  }

  static DemoStack& Shared() {
    static DemoStack stack;
    return stack;
  }

  // Runs scripts/demo with this configuration file, its files into `out`.
  RunResult Demo(const std::string& conf, const std::string& out) {
    return Run({"bash", DemoScript()},
               Env{{"TOLVA_CONF", conf}, {"DEMO_DIR", out}, {"BUILD_DIR", TOLVA_BUILD_DIR}}, 300s);
  }

  const std::string& conf() const { return conf_; }
  int port() const { return port_; }
  const Peers& peers() const { return peers_; }
  const TempDir& dir() const { return dir_; }
  std::string ServiceOutput() const { return service_->Stdout() + service_->Stderr(); }

  static constexpr const char* kJwtKey = "demo-test-signing-key";

 private:
  Peers& peers_;
  TopdfPeer topdf_;
  TempDir dir_;
  int port_ = 0;
  std::string conf_;
  std::unique_ptr<Process> service_;
};

// The first bytes of a file.
std::string Head(const std::string& path, size_t n) { return ReadFile(path).substr(0, n); }

// The pictures a workbook holds (its xl/media/ entries).
int PicturesIn(const std::string& xlsx) {
  RunResult r = Run({"python3", "-c",
                     "import sys, zipfile\n"
                     "names = zipfile.ZipFile(sys.argv[1]).namelist()\n"
                     "print(sum(n.startswith('xl/media/') for n in names))",
                     xlsx});
  return r.status == 0 ? std::stoi(r.out) : -1;
}

TEST(DemoScript, WalksEachBillToItsFilesAndReports) {
  DemoStack& stack = DemoStack::Shared();
  TempDir out;
  RunResult r = stack.Demo(stack.conf(), out.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err << "\nservice:\n" << stack.ServiceOutput();
  EXPECT_NE(r.out.find("[demo] done"), std::string::npos) << r.out;

  struct File {
    const char* name;
    const char* magic;
  };
  const std::vector<File> files = {
      {"purchase.xlsx", "PK\x03\x04"},       {"purchase.pdf", "%PDF-"},
      {"produce.xlsx", "PK\x03\x04"},        {"produce.pdf", "%PDF-"},
      {"product.xlsx", "PK\x03\x04"},        {"product.pdf", "%PDF-"},
      {"reportPurchase.xlsx", "PK\x03\x04"}, {"reportProduce.xlsx", "PK\x03\x04"},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = out.Join(f.name);
    ASSERT_TRUE(std::filesystem::exists(path)) << r.out;
    EXPECT_EQ(Head(path, 5).substr(0, std::string(f.magic).size()), f.magic);
  }
  // Signed off by both managers, each with a registered picture: every bill
  // prints two signatures.
  for (const char* bill : {"purchase.xlsx", "produce.xlsx", "product.xlsx"}) {
    EXPECT_EQ(PicturesIn(out.Join(bill)), 2) << bill;
  }
  // The upload answered the service's own address, which serves the picture;
  // the upload policy was signed.
  const std::string calls = ReadFile(out.Join("calls.log"));
  EXPECT_NE(
      calls.find("\"url\":\"http://127.0.0.1:" + std::to_string(stack.port()) + "/tessary/public/"),
      std::string::npos)
      << calls;
  EXPECT_EQ(Head(out.Join("served-signature-1.png"), 4), "\x89PNG");
  EXPECT_NE(calls.find("\"saveType\":\"obs\""), std::string::npos) << calls;
}

// Tokens signed with another key are refused on the first call: the walk
// stops there, naming the step and its answer, and goes no further.
TEST(DemoScript, StopsAtTheFirstRefusedStep) {
  DemoStack& stack = DemoStack::Shared();
  TempDir out;
  const std::string other_key =
      out.WriteFile("app.yaml", DemoConf(stack.peers(), stack.dir().Join("other.log"), stack.port(),
                                         "not-the-service-signing-key"));
  RunResult r = stack.Demo(other_key, out.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[demo] step failed: POST /tolva/info/create answered errorNo 401"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("/units/create"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(out.Join("purchase.xlsx")));
}

}  // namespace
}  // namespace tolva::testing
