// The real tolva executable against the real peers: what it prints, what it
// logs and how it ends for a good start-up and for each start-up failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/store_proxy.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;

// Exit status of a start-up abort, and of a stop by SIGINT/SIGTERM.
constexpr int kAbortStatus = 2;
constexpr int kSignalStatus = 1;

// The line printed once every component is built and the service serves.
constexpr const char* kReadyLine = "redis-format addr => ";

// A good configuration: start-up wants a real port, so each gets a free one.
std::string ConfYaml(const std::string& nats_url, const std::string& log_file,
                     const std::string& extra = "", int port = FreePort()) {
  return "Name: tolva\nPort: " + std::to_string(port) +
         "\nListenHost: 127.0.0.1\nPdfApiAddr: http://127.0.0.1:3000\n"
         "Jwt:\n  Realm: tolva\n  Key: jwt-secret-key-123\n  TimeoutHour: 1\n"
         "Log:\n  FileName: " +
         log_file +
         "\n  Level: -1\n  ServiceName: tolva-test\n"
         "Nats:\n  Url: " +
         nats_url +
         "\n  MaxReconnect: 3\n  ReconnDelaySecond: 1\n"
         "Obs:\n  SecrateKey: obs-secret-key-456\n"
         "SessionKey: session-key7\n" +
         extra;
}

class StartupTest : public ::testing::Test {
 protected:
  Peers& peers = Peers::Shared();
  TempDir dir;

  std::string WriteConf(const std::string& yaml) { return dir.WriteFile("app.yaml", yaml); }
  std::string LogFile() const { return dir.Join("tolva.log"); }

  // Starts tolva in the temp folder and waits for it to be up or to end.
  std::unique_ptr<Process> Start(std::vector<std::string> args, const Env& env = {},
                                 const std::string& wait_for = kReadyLine) {
    args.insert(args.begin(), TolvaBinary());
    auto p = std::make_unique<Process>(args, env, dir.Join("out"), dir.Join("err"), dir.path());
    p->WaitForOutput(wait_for, 20s);
    return p;
  }
  RunResult RunToEnd(std::vector<std::string> args, const Env& env = {},
                     std::chrono::milliseconds timeout = 30s) {
    args.insert(args.begin(), TolvaBinary());
    return tolva::testing::Run(args, env, timeout, dir.path());
  }
};

TEST_F(StartupTest, HappyStartPrintsEachStepServesAndStopsOnSignal) {
  int port = FreePort();
  std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile(), "", port));
  auto p = Start({"-conf", conf});
  ASSERT_TRUE(p->running()) << p->Stdout() << p->Stderr();
  std::string out = p->Stdout();
  const std::vector<std::string> in_order = {
      "pdf_config=> http://127.0.0.1:3000\n",
      "pdf_env=> \n",
      "conning to nats ====>  " + peers.NatsUrl() + "\n",
      "nats bus Connected: " + peers.NatsUrl() + "\n",
      "config mongodns => ",
      "env mongodns => ",
      "mongo-format database =>  tolva\n",
      "config rediscnf => ",
      "env rediscnf => ",
      "redis-format addr =>  127.0.0.1:" + std::to_string(peers.redis_port()) + "\n",
  };
  size_t at = 0;
  for (const auto& line : in_order) {
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found + line.size();
  }
  // The HTTP server serves under the route prefix, and a protected route
  // wants a token.
  ASSERT_TRUE(WaitForPort(port, 10s)) << p->Stdout() << p->Stderr();
  // One line says where it listens, once it does.
  const std::string listening =
      "http server listening on 127.0.0.1:" + std::to_string(port) + ", routes under /tolva\n";
  ASSERT_TRUE(p->WaitForOutput(listening, 5s)) << p->Stdout();
  EXPECT_EQ(p->Stdout().find("http server listening"), p->Stdout().rfind("http server listening"));
  EXPECT_GT(p->Stdout().find(listening), p->Stdout().find("redis-format addr =>"));
  HttpResponse r = Http(port, "GET", "/tolva/units/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"errorNo\":401"), std::string::npos) << r.body;
  EXPECT_NE(p->Stdout().find("=> /tolva/units/list"), std::string::npos) << p->Stdout();
  // tolva-token signs with the same file's key: the service takes its token.
  RunResult token = tolva::testing::Run({TOLVA_BUILD_DIR "/tolva-token", "-conf", conf});
  ASSERT_EQ(token.status, 0) << token.err;
  token.out.pop_back();  // its line end
  r = Http(port, "GET", "/tolva/units/list?page=1&size=1",
           {{"Authorization", "Bearer " + token.out}});
  EXPECT_EQ(r.body,
            R"({"errorNo":200,"result":{"list":[],"total":0,"page":1,"size":1},"errorDesc":""})");
  p->Signal(SIGTERM);
  auto status = p->Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kSignalStatus);
}

TEST_F(StartupTest, NoConfigurationFileInWorkingDirectory) {
  RunResult r = RunToEnd({});
  EXPECT_EQ(r.status, kAbortStatus) << r.out << r.err;
  // One line on standard error, naming the file and the flag; no log entry
  // before it.
  EXPECT_EQ(r.err,
            "tolva: start-up aborted: conf: open ./app.yaml: No such file or directory (-conf "
            "names the configuration file; app.example.yaml lists its keys)\n");
  EXPECT_EQ(r.out, "");
}

struct FailureCase {
  std::string name;
  std::string conf;  // "" = a good configuration; "@log" stands for the log file
  Env env;
  std::vector<std::string> config_values;  // key=value pairs set on the configuration service
  std::vector<std::string> expect_out;     // texts printed (standard output or error)
  bool start_fail_entry;                   // "the tolva service start fail" written
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailureTest : public StartupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, EndsWithAbortStatus) {
  const FailureCase& c = GetParam();
  std::string yaml = c.conf.empty() ? ConfYaml(peers.NatsUrl(), LogFile()) : c.conf;
  for (size_t at; (at = yaml.find("@log")) != std::string::npos;) yaml.replace(at, 4, LogFile());
  std::string conf = WriteConf(yaml);
  // Each case sets its own configuration service values ("key=" removes the
  // key); the good values are put back afterwards.
  for (const auto& kv : c.config_values) {
    auto eq = kv.find('=');
    if (eq + 1 == kv.size()) {
      peers.RemoveConfig(kv.substr(0, eq));
    } else {
      peers.SetConfig(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  RunResult r = RunToEnd({"-conf", conf}, c.env);
  if (!c.start_fail_entry) {
    // Nothing on standard output but the store bootstrap's own lines.
    EXPECT_EQ(r.out.find("\"level\":\"error\""), std::string::npos) << r.out;
  }
  peers.SetConfig("tessary-mongo", peers.MongoDsn("tolva"));
  peers.SetConfig("tessary-redis", peers.RedisText());

  EXPECT_EQ(r.status, kAbortStatus) << r.out << r.err;
  // Printed lines are on standard output; the abort reason on standard error.
  for (std::string text : c.expect_out) {
    if (size_t at = text.find("@conf"); at != std::string::npos) text.replace(at, 5, conf);
    EXPECT_NE((r.out + r.err).find(text), std::string::npos) << "missing: " << text << "\n"
                                                             << r.out << r.err;
  }
  // The entry goes wherever the current logger writes: standard output
  // before the configured logger exists, its file (and standard output at
  // level -1) after.
  std::string logged = r.out + ReadFile(LogFile());
  EXPECT_EQ(logged.find("the tolva service start fail") != std::string::npos, c.start_fail_entry)
      << logged;
  EXPECT_EQ(r.out.find(kReadyLine), std::string::npos) << r.out;
}

std::string ClosedPortDsn() {
  return "mongodb://127.0.0.1:" + std::to_string(FreePort()) +
         "/tolva?serverSelectionTimeoutMS=500";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailureTest,
    ::testing::Values(
        // Configuration errors: one line, naming the file, no log entry.
        FailureCase{"NotYaml",
                    "Name: [unclosed\n",
                    {},
                    {},
                    {"tolva: start-up aborted: conf: @conf: line 2, column 1: not valid YAML: "},
                    false},
        FailureCase{"PortNotANumber",
                    "Port: abc\n",
                    {},
                    {},
                    {"tolva: start-up aborted: conf: @conf: line 1: Port: can not convert"},
                    false},
        // Refused before the bus is joined.
        FailureCase{"PortMissing",
                    "Name: tolva\nProt: 18080\n",
                    {},
                    {},
                    {"conf: Port is missing (or 0): set the TCP port the HTTP server listens on, "
                     "1 to 65535"},
                    false},
        FailureCase{"PortOutOfRange",
                    "Port: 65536\n",
                    {},
                    {},
                    {"conf: Port 65536 is not a TCP port: set one from 1 to 65535"},
                    false},
        FailureCase{"NameWithSlash",
                    "Port: 18080\nName: api/tolva\n",
                    {},
                    {},
                    {"conf: Name \"api/tolva\" holds \"/\" or a blank"},
                    false},
        FailureCase{"NameWithBlank",
                    "Port: 18080\nName: \"my tolva\"\n",
                    {},
                    {},
                    {"conf: Name \"my tolva\" holds \"/\" or a blank"},
                    false},
        FailureCase{"HeavyDownloadsNegative",
                    "Port: 18080\nMaxHeavyDownloads: -3\n",
                    {},
                    {},
                    {"conf: MaxHeavyDownloads -3 is negative"},
                    false},
        FailureCase{"NatsUnreachable",
                    "Port: 18080\nLog:\n  FileName: @log\n  Level: 0\n"
                    "Nats:\n  Url: nats://127.0.0.1:1\n  MaxReconnect: 0\n",
                    {},
                    {},
                    {"conn to nats failed ====>  nats://127.0.0.1:1 "},
                    true},
        FailureCase{"EveryListedNatsServerDown",
                    "",
                    {{"NATS", "nats://127.0.0.1:1, nats://127.0.0.1:2"}},
                    {},
                    {"none of the NATS servers nats://127.0.0.1:1, nats://127.0.0.1:2 answered: "},
                    true},
        FailureCase{"MongoKeyUnknownToConfigService", "", {}, {"tessary-mongo="}, {}, false},
        FailureCase{"DsnWithoutDatabaseName",
                    "",
                    {},
                    {"tessary-mongo=mongodb://127.0.0.1:1/?authSource=admin"},
                    {"mongo-format database =>  \n", "config is not format of "},
                    false},
        FailureCase{"DsnWithoutQuery",
                    "",
                    {},
                    {"tessary-mongo=mongodb://127.0.0.1:1/tolva"},
                    {"config is not format of "},
                    false},
        FailureCase{"MongoUnreachable", "", {{"MONGO", ClosedPortDsn()}}, {}, {}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(StartupTest, MalformedRedisTextLeavesNoClientAndStartGoesOn) {
  std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile()));
  // No "redis-format" line: the text is refused before it.
  auto p = Start({"-conf", conf}, {{"REDIS", "no-hash-here"}}, "env rediscnf => ");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(p->running()) << p->Stdout() << p->Stderr();
}

TEST_F(StartupTest, EnvironmentOverridesWin) {
  std::string conf = WriteConf(ConfYaml("nats://127.0.0.1:1", LogFile()));
  auto p = Start({"-conf", conf}, {{"NATS", peers.NatsUrl()},
                                   {"TOPDF_ADDR", "http://127.0.0.1:3999"},
                                   {"MONGO", peers.MongoDsn("override_db")},
                                   {"REDIS", peers.RedisText(3)}});
  ASSERT_TRUE(p->running()) << p->Stdout() << p->Stderr();
  std::string out = p->Stdout();
  EXPECT_NE(out.find("pdf_config=> http://127.0.0.1:3999\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pdf_env=> http://127.0.0.1:3999\n"), std::string::npos) << out;
  EXPECT_NE(out.find("conning to nats ====>  " + peers.NatsUrl()), std::string::npos) << out;
  EXPECT_NE(out.find("mongo-format database =>  override_db\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env rediscnf =>  " + peers.RedisText(3)), std::string::npos) << out;
}

// Where each store setting comes from: the environment or the file gives it
// and the configuration service is not asked for it; the service is asked
// only for what neither gives. The keys removed from the configuration
// service show it is not asked (it would answer 404).
struct SourceCase {
  std::string name;
  std::string conf_extra;
  Env env;
  std::vector<std::string> removed;  // keys the configuration service no longer has
  std::string source_line;
  std::string database;  // the database start-up connected to
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class StoreSourceTest : public StartupTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(StoreSourceTest, AsksOnlyForWhatIsNotGiven) {
  SourceCase c = GetParam();
  for (auto& [k, v] : c.env) {
    if (v == "@mongo") v = peers.MongoDsn("from_env");
    if (v == "@redis") v = peers.RedisText(2);
  }
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"@mongo", peers.MongoDsn("from_file")}, {"@raddr", peers.RedisText()}}) {
    for (size_t at; (at = c.conf_extra.find(from)) != std::string::npos;) {
      c.conf_extra.replace(at, from.size(), to);
    }
  }
  for (const auto& key : c.removed) peers.RemoveConfig(key);
  std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile(), c.conf_extra));
  auto p = Start({"-conf", conf}, c.env);
  peers.SetConfig("tessary-mongo", peers.MongoDsn("tolva"));
  peers.SetConfig("tessary-redis", peers.RedisText());
  ASSERT_TRUE(p->running()) << p->Stdout() << p->Stderr();
  std::string out = p->Stdout();
  for (size_t at; (at = c.source_line.find("@conf")) != std::string::npos;) {
    c.source_line.replace(at, 5, conf);
  }
  EXPECT_NE(out.find("store settings => " + c.source_line + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mongo-format database =>  " + c.database + "\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreSourceTest,
    ::testing::Values(
        SourceCase{"BothFromTheEnvironment",
                   "",
                   {{"MONGO", "@mongo"}, {"REDIS", "@redis"}},
                   {"tessary-mongo", "tessary-redis"},
                   "tessary-mongo from MONGO, tessary-redis from REDIS: the configuration "
                   "service is not asked",
                   "from_env"},
        SourceCase{"BothFromTheFile",
                   "Mongo:\n  DSN: @mongo\nRedis:\n  Addr: @raddr\n  Db: 1\n",
                   {},
                   {"tessary-mongo", "tessary-redis"},
                   "tessary-mongo from Mongo.DSN of @conf, tessary-redis from Redis section of "
                   "@conf: the configuration service is not asked",
                   "from_file"},
        SourceCase{"TheEnvironmentWinsOverTheFile",
                   "Mongo:\n  DSN: @mongo\n",
                   {{"MONGO", "@mongo"}},
                   {"tessary-mongo"},
                   "tessary-mongo from MONGO, tessary-redis from the configuration service "
                   "(\"request.configer.dev\")",
                   "from_env"},
        SourceCase{"OnlyRedisAsked",
                   "",
                   {{"MONGO", "@mongo"}},
                   {"tessary-mongo"},
                   "tessary-mongo from MONGO, tessary-redis from the configuration service "
                   "(\"request.configer.dev\")",
                   "from_env"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StartupTest, NoConfigurationServiceOnTheBus) {
  // A bus nobody answers on: the server tells the request at once that
  // there is no responder. The refusal names the subject, the keys and the
  // settings that would do without the service.
  Peers bare(Peers::Options{.nats = true, .mongo = false, .redis = false, .configer = false});
  std::string conf = WriteConf(ConfYaml(bare.NatsUrl(), LogFile()));
  RunResult r = RunToEnd({"-conf", conf});
  EXPECT_EQ(r.status, kAbortStatus) << r.out << r.err;
  EXPECT_NE(r.out.find("nats bus Connected"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("config mongodns"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("tolva: start-up aborted: the configuration service on "
                       "\"request.configer.dev\" did not answer for \"tessary-mongo\" and "
                       "\"tessary-redis\" ("),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("); set MONGO (or Mongo.DSN in the configuration file) and REDIS (or "
                       "Redis.Addr in the configuration file) to start without it\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ((r.out + ReadFile(LogFile())).find("the tolva service start fail"), std::string::npos);

  // With MONGO alone, the refusal is about the Redis settings only.
  RunResult half = RunToEnd({"-conf", conf}, {{"MONGO", peers.MongoDsn("x")}});
  EXPECT_EQ(half.status, kAbortStatus) << half.out << half.err;
  EXPECT_NE(half.err.find("did not answer for \"tessary-redis\" ("), std::string::npos) << half.err;
  EXPECT_NE(half.err.find("; set REDIS (or Redis.Addr in the configuration file) to start"),
            std::string::npos)
      << half.err;
}

TEST_F(StartupTest, KeysInAnyLetterCase) {
  std::string yaml = "nAmE: tolva\npORT: \"" + std::to_string(FreePort()) +
                     "\"\nlistenhost: 127.0.0.1\npdfapiaddr: http://127.0.0.1:3111\n"
                     "JWT:\n  REALM: r\n  key: k\n"
                     "LOG:\n  filename: " +
                     LogFile() +
                     "\n  LEVEL: 255\n  servicename: mixed-case\n"
                     "nats:\n  URL: " +
                     peers.NatsUrl() + "\n";
  auto p = Start({"-conf", WriteConf(yaml)});
  ASSERT_TRUE(p->running()) << p->Stdout() << p->Stderr();
  EXPECT_NE(p->Stdout().find("pdf_config=> http://127.0.0.1:3111\n"), std::string::npos);
  EXPECT_NE(p->Stdout().find("conning to nats ====>  " + peers.NatsUrl()), std::string::npos);
}

TEST_F(StartupTest, SecretsNeverPrintedOrLogged) {
  const std::string dsn_password = "dsn-pass-789";
  const std::string redis_password = "redis-pass-012";
  std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile()));
  std::string dsn_with_password = "mongodb://admin:" + dsn_password +
                                  "@127.0.0.1:" + std::to_string(peers.mongo_port()) +
                                  "/tolva?authSource=admin&serverSelectionTimeoutMS=1000";
  // Whether the store accepts the credentials or not, nothing may show them:
  // neither the printed lines nor a failure.
  const std::vector<Env> runs = {
      {{"MONGO", dsn_with_password}},
      {{"REDIS", peers.RedisText() + "#user#" + redis_password}},
  };
  for (const Env& env : runs) {
    auto p = Start({"-conf", conf}, env);
    p->Stop();
    std::string all = p->Stdout() + p->Stderr() + ReadFile(LogFile());
    EXPECT_NE(all.find("config mongodns => "), std::string::npos) << all;
    for (const std::string& secret :
         {std::string("jwt-secret-key-123"), std::string("obs-secret-key-456"),
          std::string("session-key7"), dsn_password, redis_password}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << "secret shown: " << secret << "\n" << all;
    }
  }
}

TEST_F(StartupTest, PortTakenIsAnErrorEntryAndAFailureStatus) {
  int port = FreePort();
  Process holder({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)}, {},
                 dir.Join("holder.out"), dir.Join("holder.err"));
  ASSERT_TRUE(WaitForPort(port, 10s));
  std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile(), "", port));
  RunResult r = RunToEnd({"-conf", conf});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string logged = r.out + ReadFile(LogFile());
  EXPECT_NE(logged.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"level\":\"error\""), std::string::npos) << logged;
  // Standard error says which setting to change.
  EXPECT_NE(r.err.find("tolva: cannot serve HTTP: listen tcp 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("another process holds that port: stop it, or set another Port (or "
                       "ListenHost) in " +
                       conf + "\n"),
            std::string::npos)
      << r.err;
}

TEST_F(StartupTest, EmptyJwtKeyStopsStartUp) {
  std::string yaml = ConfYaml(peers.NatsUrl(), LogFile());
  yaml.replace(yaml.find("Key: jwt-secret-key-123"), 23, "Key: \"\"");
  RunResult r = RunToEnd({"-conf", WriteConf(yaml)});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(" JWT Error:"), std::string::npos) << r.err;
}

TEST_F(StartupTest, CommandLine) {
  RunResult help = RunToEnd({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-conf"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("conf file"), std::string::npos) << help.err;

  RunResult unknown = RunToEnd({"-nope"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -nope"), std::string::npos)
      << unknown.err;

  std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile()));
  auto p = Start({"--conf=" + conf});
  EXPECT_TRUE(p->running()) << p->Stdout() << p->Stderr();

  // The version, whatever else the command line holds, and nothing else.
  for (const char* flag : {"-version", "--version"}) {
    RunResult version = RunToEnd({flag, "-conf", dir.Join("absent.yaml")});
    EXPECT_EQ(version.status, 0) << version.out << version.err;
    EXPECT_EQ(version.out, std::string("tolva ") + TOLVA_TEST_VERSION + "\n");
    EXPECT_EQ(version.err, "");
  }
}

// Keys the service does not know are warned of with their lines, and the
// service starts all the same.
TEST_F(StartupTest, UnknownKeysAreWarnedOf) {
  int port = FreePort();
  std::string conf =
      WriteConf(ConfYaml(peers.NatsUrl(), LogFile(), "Prot: 8080\nDebug:\n  UserNmae: x\n", port));
  auto p = Start({"-conf", conf});
  ASSERT_TRUE(WaitForPort(port, 10s)) << p->Stdout() << p->Stderr();
  // Line numbers of the extra keys: after the good configuration's lines.
  int good_lines = 0;
  for (char c : ConfYaml(peers.NatsUrl(), LogFile(), "", port)) good_lines += c == '\n';
  const std::string prot = "conf: " + conf + ": line " + std::to_string(good_lines + 1) +
                           ": unknown key \"Prot\" ignored (did you mean \"Port\"?)";
  const std::string nmae = "conf: " + conf + ": line " + std::to_string(good_lines + 3) +
                           ": unknown key \"Debug.UserNmae\" ignored";
  EXPECT_NE(p->Stderr().find("tolva: warning: " + prot + "\n"), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("tolva: warning: " + nmae + "\n"), std::string::npos) << p->Stderr();
}

// Nats.MaxReconnect 0, written or unset, means the bus never reconnects
// after a loss: start-up warns of it (standard error, then the log), and
// goes on. A number of attempts, or -1, is no warning.
TEST_F(StartupTest, NoReconnectionIsWarnedOf) {
  const std::string warning =
      "tolva: warning: conf: Nats.MaxReconnect is 0 (or unset): the bus will not reconnect "
      "after a loss; -1 reconnects without limit\n";
  struct Case {
    const char* setting;
    bool warned;
  } cases[] = {{"  MaxReconnect: 0\n", true},
               {"", true},
               {"  MaxReconnect: -1\n", false},
               {"  MaxReconnect: 3\n", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.setting);
    int port = FreePort();
    std::string yaml = ConfYaml(peers.NatsUrl(), LogFile(), "", port);
    const std::string given = "  MaxReconnect: 3\n";
    yaml.replace(yaml.find(given), given.size(), tc.setting);
    auto p = Start({"-conf", WriteConf(yaml)});
    ASSERT_TRUE(WaitForPort(port, 10s)) << p->Stdout() << p->Stderr();
    EXPECT_EQ(p->Stderr().find(warning) != std::string::npos, tc.warned) << p->Stderr();
    bool logged = false;
    for (auto until = std::chrono::steady_clock::now() + 2s;
         !logged && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      logged = ReadFile(LogFile()).find("the bus will not reconnect") != std::string::npos;
    }
    EXPECT_EQ(logged, tc.warned);
    p->Stop();
    std::filesystem::remove(LogFile());
  }
}

// A refused configuration still names every key it did not know, before
// the refusal: "Prot" is what explains "Port is missing".
TEST_F(StartupTest, UnknownKeysAreWarnedOfBeforeARefusal) {
  std::string conf = WriteConf("Name: tolva\nProt: 18080\nLog:\n  Levle: -1\nJwtt: {Key: k}\n");
  RunResult r = RunToEnd({"-conf", conf});
  EXPECT_EQ(r.status, kAbortStatus) << r.out << r.err;
  const std::string want =
      "tolva: warning: conf: " + conf +
      ": line 2: unknown key \"Prot\" ignored (did you mean \"Port\"?)\n" +
      "tolva: warning: conf: " + conf +
      ": line 4: unknown key \"Log.Levle\" ignored (did you mean \"Log.Level\"?)\n" +
      "tolva: warning: conf: " + conf +
      ": line 5: unknown key \"Jwtt\" ignored (did you mean \"Jwt\"?)\n" +
      "tolva: start-up aborted: conf: Port is missing (or 0)";
  EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
}

// SIGTERM and SIGINT end the serving process about one second after they
// arrive, with exit status 1.
TEST_F(StartupTest, SignalsEndTheServiceAfterAboutOneSecond) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int port = FreePort();
    std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile(), "", port));
    auto p = Start({"-conf", conf});
    ASSERT_TRUE(WaitForPort(port, 10s)) << p->Stdout() << p->Stderr();
    auto sent = std::chrono::steady_clock::now();
    p->Signal(sig);
    auto status = p->Wait(5s);
    auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, kSignalStatus);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
  }
}

// SIGTERM while a request waits on a slow store: /readyz says "draining"
// at once while new connections are still served for ShutdownDrainSeconds
// (2 here),
// then the listeners close, the request in flight is answered whole, and
// the process ends with status 1. A second SIGTERM meanwhile changes
// nothing.
TEST_F(StartupTest, SigtermDrainsAndLetsTheRequestInFlightFinish) {
  StoreProxy store(peers.mongo_port());
  int port = FreePort();
  std::string conf =
      WriteConf(ConfYaml(peers.NatsUrl(), LogFile(), "ShutdownDrainSeconds: 2\n", port));
  const Env env = {{"MONGO", "mongodb://127.0.0.1:" + std::to_string(store.port()) +
                                 "/startup_drain?authSource=admin"}};
  auto p = Start({"-conf", conf}, env);
  ASSERT_TRUE(WaitForPort(port, 10s)) << p->Stdout() << p->Stderr();
  RunResult token = tolva::testing::Run({TOLVA_BUILD_DIR "/tolva-token", "-conf", conf});
  ASSERT_EQ(token.status, 0) << token.err;
  token.out.pop_back();
  ASSERT_EQ(Http(port, "GET", "/readyz").status, 200);

  constexpr auto kSlow = 6s;
  store.DelayNextAnswer("find", "units", kSlow);
  auto asked = std::chrono::steady_clock::now();
  std::thread slow_request;
  HttpResponse slow;
  slow_request = std::thread([&] {
    slow = Http(port, "GET", "/tolva/units/list?page=1&size=1",
                {{"Authorization", "Bearer " + token.out}});
  });
  std::this_thread::sleep_for(500ms);  // the request waits on the store
  p->Signal(SIGTERM);
  auto signalled = std::chrono::steady_clock::now();
  HttpResponse ready;
  for (auto until = signalled + 1s; std::chrono::steady_clock::now() < until;) {
    ready = Http(port, "GET", "/readyz");
    if (ready.status != 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, R"({"status":"draining"})");
  EXPECT_EQ(Http(port, "GET", "/healthz").status, 200) << "still served in the window";
  p->Signal(SIGTERM);
  // Past the two-second window the listeners close; the request still runs.
  std::this_thread::sleep_until(signalled + 2500ms);
  int late = 200;
  for (auto until = signalled + 4500ms; late != 0 && std::chrono::steady_clock::now() < until;) {
    late = Http(port, "GET", "/healthz").status;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(late, 0) << "a new connection after the window";
  EXPECT_TRUE(p->running());

  slow_request.join();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kSlow);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body,
            R"({"errorNo":200,"result":{"list":[],"total":0,"page":1,"size":1},"errorDesc":""})");
  auto status = p->Wait(10s);
  ASSERT_TRUE(status.has_value()) << p->Stdout();
  EXPECT_EQ(*status, kSignalStatus);
  EXPECT_NE(p->Stdout().find("stopping already: signal ignored"), std::string::npos) << p->Stdout();
  EXPECT_NE(ReadFile(LogFile()).find("the tolva service is draining"), std::string::npos);
}

// A raw loopback connection for the drain cases: what the service sends on
// it, and whether it ended with a close, a reset or not at all.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  enum class End { kClosed, kReset, kOpen };
  // Reads until the service closes the connection or `timeout` passes, or,
  // with `one_answer`, until a whole answer with a body of Content-Length
  // has come.
  End Read(std::chrono::milliseconds timeout, bool one_answer = false) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (one_answer && WholeAnswer()) return End::kOpen;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return End::kOpen;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return End::kClosed;
      if (n < 0) return errno == ECONNRESET ? End::kReset : End::kClosed;
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // Takes the answers read so far.
  std::string Take() { return std::exchange(in_, {}); }

 private:
  bool WholeAnswer() const {
    size_t head = in_.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    HttpResponse r = ParseResponse(in_.substr(0, head + 4));
    return in_.size() >=
           head + 4 +
               std::stoul(r.Header("Content-Length").empty() ? "0" : r.Header("Content-Length"));
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

constexpr const char* kKeptAliveGet = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// From SIGTERM on, every answer closes its connection ("Connection: close"),
// also on a connection kept alive from before; a kept-alive connection left
// idle is closed by the service once the window has passed, without a
// request lost; and the process does not wait for it: it ends about the
// window after the signal.
TEST_F(StartupTest, DrainClosesKeptAliveConnections) {
  int port = FreePort();
  std::string conf =
      WriteConf(ConfYaml(peers.NatsUrl(), LogFile(), "ShutdownDrainSeconds: 2\n", port));
  auto p = Start({"-conf", conf});
  ASSERT_TRUE(WaitForPort(port, 10s)) << p->Stdout() << p->Stderr();
  RawConnection used(port), idle(port);
  for (RawConnection* c : {&used, &idle}) {
    ASSERT_TRUE(c->Send(kKeptAliveGet));
    ASSERT_EQ(c->Read(5s, true), RawConnection::End::kOpen);
    HttpResponse before = ParseResponse(c->Take());
    ASSERT_EQ(before.status, 200);
    EXPECT_NE(before.Header("Connection"), "close") << before.raw;
  }
  p->Signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  // In the window: answered, then closed by the service.
  ASSERT_TRUE(used.Send(kKeptAliveGet));
  EXPECT_EQ(used.Read(5s), RawConnection::End::kClosed);
  HttpResponse in_window = ParseResponse(used.Take());
  EXPECT_EQ(in_window.status, 200);
  EXPECT_EQ(in_window.Header("Connection"), "close") << in_window.raw;
  HttpResponse fresh = Http(port, "GET", "/healthz");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.Header("Connection"), "close") << fresh.raw;
  // The idle one is closed past the window, with nothing sent on it.
  EXPECT_EQ(idle.Read(5s), RawConnection::End::kClosed);
  const auto closed_at = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(idle.Take(), "");
  EXPECT_GE(closed_at, 2s);
  EXPECT_LT(closed_at, 4s);
  auto status = p->Wait(10s);
  const auto ended_at = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kSignalStatus);
  EXPECT_LT(ended_at, 5s);
  std::printf(
      "drain: idle kept-alive connection closed %.2f s after SIGTERM, process ended "
      "after %.2f s (window 2 s)\n",
      std::chrono::duration<double>(closed_at).count(),
      std::chrono::duration<double>(ended_at).count());
}

// Connections the kernel completed while the process could not take them
// (it is stopped across the end of the window, so they wait in the
// listeners' backlog as the listeners close) are each answered, none reset.
TEST_F(StartupTest, ConnectionsPendingAsTheListenersCloseAreAnswered) {
  int port = FreePort();
  std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile(), "", port));
  auto p = Start({"-conf", conf});
  ASSERT_TRUE(WaitForPort(port, 10s)) << p->Stdout() << p->Stderr();
  p->Signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(700ms);
  p->Signal(SIGSTOP);
  constexpr int kPending = 64;
  std::vector<std::unique_ptr<RawConnection>> pending;
  for (int i = 0; i < kPending; ++i) {
    pending.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(pending.back()->connected()) << i;
    ASSERT_TRUE(pending.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Past the one-second window: the process resumes with the listeners'
  // close due at once.
  std::this_thread::sleep_until(signalled + 1500ms);
  p->Signal(SIGCONT);
  int answered = 0, reset = 0, other = 0;
  for (auto& c : pending) {
    RawConnection::End end = c->Read(10s);
    HttpResponse r = ParseResponse(c->Take());
    if (end == RawConnection::End::kReset) {
      reset++;
    } else if (r.status == 200 && r.Header("Connection") == "close") {
      answered++;
    } else {
      other++;
    }
  }
  std::printf("listeners closed with %d connections pending: %d answered, %d reset, %d other\n",
              kPending, answered, reset, other);
  EXPECT_EQ(answered, kPending);
  auto status = p->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kSignalStatus);
}

// NATS may list several servers: start-up goes on while one of them answers.
TEST_F(StartupTest, StartsWhileAnyListedNatsServerAnswers) {
  int port = FreePort();
  std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile(), "", port));
  const std::string list = "nats://127.0.0.1:" + std::to_string(FreePort()) + "," + peers.NatsUrl();
  auto p = Start({"-conf", conf}, {{"NATS", list}});
  ASSERT_TRUE(WaitForPort(port, 10s)) << p->Stdout() << p->Stderr();
  EXPECT_NE(p->Stdout().find("nats bus Connected: " + list + "\n"), std::string::npos)
      << p->Stdout();
  EXPECT_EQ(Http(port, "GET", "/readyz").status, 200);
}

// A folder of migration scripts for the start-up cases.
std::string MigrationDir(const TempDir& dir) {
  std::filesystem::create_directories(dir.Join("migrations"));
  dir.WriteFile(
      "migrations/1_counters.up.json",
      R"([{"createIndexes": "increment", "indexes": [{"key": {"type": 1}, "name": "type_unique", "unique": true}]}])");
  return dir.Join("migrations");
}

TEST_F(StartupTest, MigrationsRunFirstAndAreNotRepeated) {
  std::string conf = WriteConf(ConfYaml(peers.NatsUrl(), LogFile()));
  const std::string entry = MigrationDir(dir) + "==" + peers.MongoDsn("startup_migrations");
  const Env env = {{"MONGO_MIGRATIONS", entry}};
  int run = 0;
  for (const char* outcome : {"", "mongo-migration up err=>no change\n"}) {
    SCOPED_TRACE(outcome);
    const std::string out_file = dir.Join("migrations" + std::to_string(++run) + ".out");
    auto p = std::make_unique<Process>(std::vector<std::string>{TolvaBinary(), "-conf", conf}, env,
                                       out_file, out_file + ".err", dir.path());
    ASSERT_TRUE(p->WaitForOutput(kReadyLine, 20s)) << p->Stdout() << p->Stderr();
    std::string out = p->Stdout();
    const std::string head = "mongo_migrations_dbs:  [" + entry +
                             "]\n"
                             "mongo_migrations_file_source:  file://" +
                             MigrationDir(dir) + "\n" + outcome + "pdf_config=> ";
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    p->Stop();
  }
  // Unset: nothing about migrations at all.
  auto p = Start({"-conf", conf});
  EXPECT_EQ(p->Stdout().find("mongo_migrations"), std::string::npos) << p->Stdout();
}

// A malformed entry ends the process before the command line is read: a
// request for help does not get its usage text.
TEST_F(StartupTest, MalformedMigrationEntryStopsBeforeTheCommandLine) {
  RunResult r = RunToEnd({"-h"}, {{"MONGO_MIGRATIONS", "no-separator"}});
  EXPECT_EQ(r.status, kAbortStatus) << r.out << r.err;
  EXPECT_EQ(r.out,
            "mongo_migrations_dbs:  [no-separator]\nmongo-migration config err=>no-separator\n");
  EXPECT_EQ(r.err.find("conf file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tolva::testing
