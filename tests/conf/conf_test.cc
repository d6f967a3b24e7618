#include "conf/conf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/captured_output.h"
#include "support/process.h"

namespace tolva::conf {
namespace {

using tolva::testing::CapturedOutput;
using tolva::testing::ReadFile;
using tolva::testing::TempDir;

// Sets (or, with nothing, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ParseAppConf, ReadsEveryKeyInAnyCase) {
  const char* yaml = R"(
name: tolva
VERSION: "1.2"
saveType: local
PdfApiAddr: http://127.0.0.1:3000
jwt: {REALM: zone, key: k-123, timeouthour: "24"}
Redis: {Addr: 127.0.0.1:6379, PassWord: pw, DB: 3}
log:
  filename: /var/log/tolva.log
  level: "-1"
  SERVICENAME: tolva-svc
port: "8080"
mongo: {dsn: "mongodb://127.0.0.1:27017", DataBase: cost}
DEBUG: {userid: u1, USERPHONE: "13800000000", UserRole: admin}
NATS: {URL: nats://127.0.0.1:4222, maxreconnect: 0x10, ReconnDelaySecond: 5}
obs: {bucket: b, accesskeyid: ak, secratekey: sk, endpoint: obs.example}
sessionkey: "123456789012"
maxbodybytes: 1048576
signaturebaseurl: https://img.example.org/tessary/v1/tessary/public/
JWTALLROUTES: True
SIGNATURELISTING: yes
maxheavydownloads: 3
MAXPDFBYTES: "0x100000"
)";
  Result<AppConf> r = ParseAppConf(yaml);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const AppConf& c = *r;
  EXPECT_EQ(c.Name, "tolva");
  EXPECT_EQ(c.Version, "1.2");
  EXPECT_EQ(c.SaveType, "local");
  EXPECT_EQ(c.PdfApiAddr, "http://127.0.0.1:3000");
  EXPECT_EQ(c.Jwt.Realm, "zone");
  EXPECT_EQ(c.Jwt.Key, "k-123");
  EXPECT_EQ(c.Jwt.TimeoutHour, 24);
  EXPECT_EQ(c.Redis.Addr, "127.0.0.1:6379");
  EXPECT_EQ(c.Redis.Password, "pw");
  EXPECT_EQ(c.Redis.Db, 3);
  EXPECT_EQ(c.Log.FileName, "/var/log/tolva.log");
  EXPECT_EQ(c.Log.Level, -1);
  EXPECT_EQ(c.Log.ServiceName, "tolva-svc");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.Mongo.DSN, "mongodb://127.0.0.1:27017");
  EXPECT_EQ(c.Mongo.Database, "cost");
  EXPECT_EQ(c.Debug.UserId, "u1");
  EXPECT_EQ(c.Debug.UserPhone, "13800000000");
  EXPECT_EQ(c.Debug.UserRole, "admin");
  EXPECT_EQ(c.Nats.Url, "nats://127.0.0.1:4222");
  EXPECT_EQ(c.Nats.MaxReconnect, 16);
  EXPECT_EQ(c.Nats.ReconnDelaySecond, 5);
  EXPECT_EQ(c.Obs.Bucket, "b");
  EXPECT_EQ(c.Obs.AccessKeyId, "ak");
  EXPECT_EQ(c.Obs.SecrateKey, "sk");
  EXPECT_EQ(c.Obs.Endpoint, "obs.example");
  EXPECT_EQ(c.SessionKey, "123456789012");
  EXPECT_EQ(c.MaxBodyBytes, 1048576);
  EXPECT_EQ(c.BodyLimit(), 1048576);
  EXPECT_EQ(c.SignatureUrlBase(), "https://img.example.org/tessary/v1/tessary/public/");
  EXPECT_TRUE(c.JwtAllRoutes);
  EXPECT_TRUE(c.SignatureListing);
  EXPECT_EQ(c.HeavyDownloadLimit(), 3);
  EXPECT_EQ(c.PdfLimit(), 1 << 20);
}

TEST(ParseAppConf, Cases) {
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(const AppConf&)> check;  // on success
    const char* error = nullptr;                // expected in the message on failure
  };
  const std::vector<Case> cases = {
      {"empty file", "",
       [](const AppConf& c) {
         EXPECT_EQ(c.Name, "");
         EXPECT_EQ(c.Port, 0);
         EXPECT_EQ(c.Nats.Url, "");
         EXPECT_EQ(c.BodyLimit(), 32 << 20);
         EXPECT_EQ(c.SignatureUrlBase(), AppConf::kDefaultSignatureBaseUrl);
         EXPECT_FALSE(c.JwtAllRoutes);
         EXPECT_EQ(c.HeavyDownloadLimit(), std::max(1u, std::thread::hardware_concurrency()));
         EXPECT_EQ(c.PdfLimit(), 64 << 20);
       }},
      {"limits of 0 or less fall back to their defaults", "MaxHeavyDownloads: -1\nMaxPdfBytes: 0\n",
       [](const AppConf& c) {
         EXPECT_EQ(c.HeavyDownloadLimit(), std::max(1u, std::thread::hardware_concurrency()));
         EXPECT_EQ(c.PdfLimit(), 64 << 20);
       }},
      {"comments only", "# nothing here\n", [](const AppConf& c) { EXPECT_EQ(c.Port, 0); }},
      {"unknown keys ignored",
       "Extra: 1\nPort: 81\nLog: {Color: red, Level: 2}\nMore: {Deep: [1, 2]}\n",
       [](const AppConf& c) {
         EXPECT_EQ(c.Port, 81);
         EXPECT_EQ(c.Log.Level, 2);
       }},
      {"absent and empty values stay zero", "Port:\nJwt:\nName: ~\n",
       [](const AppConf& c) {
         EXPECT_EQ(c.Port, 0);
         EXPECT_EQ(c.Name, "");
       }},
      {"a number where text belongs", "Name: 123\nVersion: 1.5\n",
       [](const AppConf& c) {
         EXPECT_EQ(c.Name, "123");
         EXPECT_EQ(c.Version, "1.5");
       }},
      {"level 255 is kept as written", "Log: {Level: 255}\n",
       [](const AppConf& c) { EXPECT_EQ(c.Log.Level, 255); }},
      {"32-bit limits", "Port: 2147483647\nLog: {Level: -2147483648}\n",
       [](const AppConf& c) {
         EXPECT_EQ(c.Port, 2147483647);
         EXPECT_EQ(c.Log.Level, INT32_MIN);
       }},
      {"64-bit limits",
       "Jwt: {TimeoutHour: 9223372036854775807}\nRedis: {Db: -9223372036854775808}\n",
       [](const AppConf& c) {
         EXPECT_EQ(c.Jwt.TimeoutHour, INT64_MAX);
         EXPECT_EQ(c.Redis.Db, INT64_MIN);
       }},
      {"negative body limit uses the default", "MaxBodyBytes: -5\n",
       [](const AppConf& c) { EXPECT_EQ(c.BodyLimit(), 32 << 20); }},
      {"a signature address without its closing slash", "SignatureBaseUrl: https://h/p\n",
       [](const AppConf& c) { EXPECT_EQ(c.SignatureUrlBase(), "https://h/p/"); }},
      {"sign-off attests nothing unless set", "Port: 1\n",
       [](const AppConf& c) {
         EXPECT_EQ(c.SignOff.Required, 0);
         EXPECT_FALSE(c.SignOff.ClearOnChange);
       }},
      {"sign-off settings in any letter case", "signoff: {required: 2, clearonchange: yes}\n",
       [](const AppConf& c) {
         EXPECT_EQ(c.SignOff.Required, 2);
         EXPECT_TRUE(c.SignOff.ClearOnChange);
       }},
      {"a sign-off flag that is neither", "SignOff: {ClearOnChange: 2}\n", nullptr,
       "SignOff.ClearOnChange"},
      {"flags in the forms YAML writes them", "JwtAllRoutes: off\n",
       [](const AppConf& c) { EXPECT_FALSE(c.JwtAllRoutes); }},
      {"a flag written as text", "JwtAllRoutes: \"ON\"\n",
       [](const AppConf& c) { EXPECT_TRUE(c.JwtAllRoutes); }},
      {"a flag that is neither", "JwtAllRoutes: 2\n", nullptr, "JwtAllRoutes"},
      {"text for a number", "Port: abc\n", nullptr, "Port"},
      {"a list for a number", "Port: [1]\n", nullptr, "Port"},
      {"a mapping for text", "Name: {a: 1}\n", nullptr, "Name"},
      {"a fraction for a number", "Port: 80.5\n", nullptr, "Port"},
      {"32-bit field out of range", "Log: {Level: 2147483648}\n", nullptr, "Log.Level"},
      {"64-bit field out of range", "Nats: {MaxReconnect: 9223372036854775808}\n", nullptr,
       "Nats.MaxReconnect"},
      {"a section that is not a mapping", "Jwt: abc\n", nullptr, "Jwt"},
      {"not YAML", "Port: [1, 2\n", nullptr, "conf: line 2, column 1: not valid YAML: "},
      {"not a mapping", "just some words\n", nullptr, "mapping"},
      {"a list at the top", "- Port: 1\n", nullptr, "mapping"},
  };
  for (const Case& c : cases) {
    Result<AppConf> r = ParseAppConf(c.yaml);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      c.check(*r);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.name << ": " << r.error().message();
    }
  }
}

TEST(ParseAppConf, NotesUnknownKeysWithTheirLines) {
  const char* yaml =
      "Name: tolva\n"
      "Prot: 8080\n"
      "Log:\n"
      "  FileName: x.log\n"
      "  Colour: red\n"
      "More: {Deep: [1, 2]}\n"
      "port: 81\n";
  std::vector<UnknownKey> unknown;
  Result<AppConf> r = ParseAppConf(yaml, &unknown);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Port, 81);
  EXPECT_EQ(r->Log.FileName, "x.log");
  // Each as written, under its section; what an unknown key holds is not
  // looked into.
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_EQ(unknown[0].key, "Prot");
  EXPECT_EQ(unknown[0].line, 2);
  EXPECT_EQ(unknown[1].key, "Log.Colour");
  EXPECT_EQ(unknown[1].line, 5);
  EXPECT_EQ(unknown[2].key, "More");
  EXPECT_EQ(unknown[2].line, 6);
  // Each with the known key of its section it is likely a typo of.
  EXPECT_EQ(unknown[0].suggestion, "Port");
  EXPECT_EQ(unknown[1].suggestion, "");
  EXPECT_EQ(unknown[2].suggestion, "");

  unknown.clear();
  ASSERT_TRUE(ParseAppConf("PORT: 1\nlog: {level: 0}\n", &unknown).ok());
  EXPECT_TRUE(unknown.empty()) << "keys in another letter case are known";
}

TEST(ParseAppConf, SuggestsTheNearestKeyOfTheSameSection) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Jwt:\n  TimeOutHours: 2\n", "Jwt.TimeoutHour"},
      {"Nats:\n  MaxReconect: 2\n", "Nats.MaxReconnect"},
      {"Log:\n  Levl: 0\n", "Log.Level"},
      {"Prot: 1\n", "Port"},
      {"SignatureBaseURI: x\n", "SignatureBaseUrl"},
      {"MaxHeavyDownload: 1\n", "MaxHeavyDownloads"},
      // A key of another section is not offered: Level is Log's.
      {"Jwt:\n  Level: 1\n", ""},
      {"Colour: red\n", ""},
  };
  for (const auto& [yaml, want] : cases) {
    std::vector<UnknownKey> unknown;
    ASSERT_TRUE(ParseAppConf(yaml, &unknown).ok()) << yaml;
    ASSERT_EQ(unknown.size(), 1u) << yaml;
    EXPECT_EQ(unknown[0].suggestion, want) << yaml;
  }
}

TEST(CheckAppConf, PortAndName) {
  struct Case {
    const char* yaml;
    const char* refusal;  // nullptr when it passes; else a part of the message
  } cases[] = {
      {"Port: 18080\nName: tolva\n", nullptr},
      {"Port: 1\n", nullptr},
      {"Port: 65535\nName: \"\"\n", nullptr},
      {"Port: 8080\nName: tolva-v2.1_x\n", nullptr},
      {"Name: tolva\n", "Port is missing"},
      {"Port: 0\n", "Port is missing"},
      {"Port:\n", "Port is missing"},
      {"Port: -1\n", "Port -1 is not a TCP port"},
      {"Port: 65536\n", "Port 65536 is not a TCP port"},
      {"Port: 80\nName: api/tolva\n", "Name \"api/tolva\" holds \"/\" or a blank"},
      {"Port: 80\nName: /tolva\n", "Name \"/tolva\""},
      {"Port: 80\nName: my tolva\n", "Name \"my tolva\""},
      {"Port: 80\nName: \"tolva \"\n", "Name \"tolva \""},
      {"Port: 80\nName: \"a\\tb\"\n", "Name \"a\\tb\""},
      {"Port: 80\nSignatureStore: mongo\n", nullptr},
      {"Port: 80\nSignatureStore: Dir\n", nullptr},
      {"Port: 80\nSignatureStore: gridfs\n", "SignatureStore \"gridfs\" is neither"},
      {"Port: 80\nSignOff: {Required: 0}\n", nullptr},
      {"Port: 80\nSignOff: {Required: -1}\n", "SignOff.Required -1 is below 0"},
      {"Port: 80\nMaxHeavyDownloads: 0\n", nullptr},
      {"Port: 80\nMaxHeavyDownloads: -3\n", "MaxHeavyDownloads -3 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<AppConf> r = ParseAppConf(c.yaml);
    ASSERT_TRUE(r.ok()) << r.error().message();
    Status checked = CheckAppConf(*r);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos)
          << checked.error().message();
    }
  }
}

TEST(ParseAppConf, FailuresNeverShowSecrets) {
  for (const char* yaml : {"Jwt: {Key: [s3cret-value]}\n", "Obs: {SecrateKey: {v: s3cret-value}}\n",
                           "SessionKey: [s3cret-value]\n"}) {
    Result<AppConf> r = ParseAppConf(yaml);
    ASSERT_FALSE(r.ok()) << yaml;
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  }
}

TEST(AppConfText, MasksSecrets) {
  AppConf c;
  c.Name = "tolva";
  c.Jwt.Key = "jwt-secret";
  c.Obs.SecrateKey = "obs-secret";
  c.SessionKey = "session-secret";
  c.Redis.Password = "redis-secret";
  c.Mongo.DSN = "mongodb://user:mongo-secret@127.0.0.1:27017/db";
  c.Nats.Url = "nats://nats-secret@127.0.0.1:4222,nats://u:nats-secret@127.0.0.1:4223";
  std::string text = LogText(c);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("Name:tolva"), std::string::npos) << text;
  EXPECT_NE(text.find("mongodb://user:******@127.0.0.1:27017/db"), std::string::npos) << text;
  EXPECT_NE(text.find("Url:nats://******@127.0.0.1:4222,nats://u:******@127.0.0.1:4223 "),
            std::string::npos)
      << text;

  // A password holding "@" is masked whole; a user without a password is
  // a name in a DSN.
  struct Row {
    std::string dsn, shown;
  };
  const Row rows[] = {
      {"mongodb://u:p@ss-secret@h:1,h2:2/db?x=1", "mongodb://u:******@h:1,h2:2/db?x=1"},
      {"mongodb://u@h/db?x=1", "mongodb://u@h/db?x=1"},
      {"mongodb://h/db?x=a@b", "mongodb://h/db?x=a@b"},
  };
  for (const Row& row : rows) {
    c.Mongo.DSN = row.dsn;
    EXPECT_NE(LogText(c).find("DSN:" + row.shown + " "), std::string::npos) << LogText(c);
  }
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { log::testing::RestoreDefaultLogger(); }
  void TearDown() override { log::testing::RestoreDefaultLogger(); }
  TempDir dir_;
};

TEST_F(LoadTest, MissingFileWritesTheErrorEntry) {
  std::string path = dir_.Join("app.yaml");
  CapturedOutput out(1);
  Result<AppConf> r = LoadConfFile(path);
  std::string printed = out.Finish();

  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(path), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("No such file"), std::string::npos) << r.error().message();
  ASSERT_EQ(printed.find('\n'), printed.size() - 1) << "one entry: " << printed;
  rapidjson::Document d;
  d.Parse(printed.c_str());
  ASSERT_TRUE(d.IsObject()) << printed;
  EXPECT_STREQ(d["level"].GetString(), "error");
  EXPECT_EQ(std::string(d["message"].GetString()), "can not open file:" + path);
}

TEST_F(LoadTest, ReadsAFile) {
  Result<AppConf> r = LoadConfFile(dir_.WriteFile("app.yaml", "PORT: 9000\n"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Port, 9000);

  Result<AppConf> bad = LoadConfFile(dir_.WriteFile("bad.yaml", "Port: abc\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("Port"), std::string::npos);
}

TEST_F(LoadTest, NewAppConfAppliesTheEnvironment) {
  struct Case {
    std::optional<std::string> nats, topdf;
    std::string want_url, want_pdf, printed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "nats://file:4222", "http://file-pdf",
       "pdf_config=> http://file-pdf\npdf_env=> \n"},
      {"", "", "nats://file:4222", "http://file-pdf", "pdf_config=> http://file-pdf\npdf_env=> \n"},
      {"nats://127.0.0.1:5222", "http://127.0.0.1:3000", "nats://127.0.0.1:5222",
       "http://127.0.0.1:3000",
       "pdf_config=> http://127.0.0.1:3000\npdf_env=> http://127.0.0.1:3000\n"},
  };
  std::string log_file = dir_.Join("logs/app.log");
  std::string path =
      dir_.WriteFile("app.yaml",
                     "Port: 18080\nPdfApiAddr: http://file-pdf\nNats: {Url: \"nats://file:4222\"}\n"
                     "Jwt: {Key: jwt-secret}\nSessionKey: session-secret\n"
                     "Log: {FileName: " +
                         log_file + ", Level: 0, ServiceName: from-file}\n");
  for (const Case& c : cases) {
    ScopedEnv nats("NATS", c.nats);
    ScopedEnv topdf("TOPDF_ADDR", c.topdf);
    CapturedOutput out(1);
    Result<AppConf> r = NewAppConf(path);
    log::Info("after start");
    std::string printed = out.Finish();
    log::Flush();

    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Nats.Url, c.want_url);
    EXPECT_EQ(r->PdfApiAddr, c.want_pdf);
    EXPECT_EQ(AppConfig().Nats.Url, c.want_url);
    EXPECT_EQ(AppConfig().PdfApiAddr, c.want_pdf);
    EXPECT_EQ(printed, c.printed) << "level 0 logs to the file only";
    std::string logged = ReadFile(log_file);
    EXPECT_NE(logged.find(R"("message":"[after start]","service_name":"from-file"})"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    log::testing::RestoreDefaultLogger();
  }
}

TEST_F(LoadTest, NewAppConfFailsWithoutTouchingTheLogger) {
  // A file that cannot be opened or read is the caller's one line: nothing
  // is logged before it, and the message names the file.
  struct Case {
    std::string file, yaml, want;
  };
  const std::vector<Case> cases = {
      {"absent.yaml", "", "No such file or directory (-conf names the configuration file"},
      {"broken.yaml", "Port: [1, 2\n", ": line 2, column 1: not valid YAML: "},
      {"typed.yaml", "Port: abc\n", ": line 1: Port: can not convert \"abc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = c.yaml.empty() ? dir_.Join(c.file) : dir_.WriteFile(c.file, c.yaml);
    CapturedOutput out(1);
    Result<AppConf> r = NewAppConf(path);
    log::Info("still default");
    std::string printed = out.Finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("conf: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(path), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // The one line printed is the entry written afterwards, on the default
    // logger.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
    EXPECT_NE(printed.find(R"("message":"[still default]","service":"tolva")"), std::string::npos)
        << printed;
  }
}

TEST_F(LoadTest, NewAppConfWarnsOfUnknownKeysAndGoesOn) {
  std::string log_file = dir_.Join("app.log");
  std::string path =
      dir_.WriteFile("app.yaml", "Port: 18080\nProt: 8080\nLog:\n  FileName: " + log_file +
                                     "\n  Levl: -1\nNats:\n  MaxReconnect: -1\n");
  CapturedOutput out(1);
  CapturedOutput err(2);
  Result<AppConf> r = NewAppConf(path);
  std::string warned = err.Finish();
  out.Finish();
  log::Flush();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Port, 18080);
  const std::string prot =
      "conf: " + path + ": line 2: unknown key \"Prot\" ignored (did you mean \"Port\"?)";
  const std::string levl =
      "conf: " + path + ": line 5: unknown key \"Log.Levl\" ignored (did you mean \"Log.Level\"?)";
  EXPECT_EQ(warned, "tolva: warning: " + prot + "\ntolva: warning: " + levl + "\n");
  // In the log, as JSON writes the quotes.
  auto in_json = [](std::string text) {
    for (size_t at = 0; (at = text.find('"', at)) != std::string::npos; at += 2) {
      text.insert(at, 1, '\\');
    }
    return text;
  };
  std::string logged = ReadFile(log_file);
  EXPECT_NE(logged.find(R"({"level":"warn",)"), std::string::npos) << logged;
  EXPECT_NE(logged.find(in_json(prot)), std::string::npos) << logged;
  EXPECT_NE(logged.find(in_json(levl)), std::string::npos) << logged;
}

TEST_F(LoadTest, NewAppConfRefusesWhatCannotStart) {
  for (const char* yaml : {"Name: tolva\n", "Port: 70000\n", "Port: 80\nName: a/b\n",
                           "Port: 80\nMaxHeavyDownloads: -3\n"}) {
    SCOPED_TRACE(yaml);
    std::string log_file = dir_.Join("refused.log");
    std::string path =
        dir_.WriteFile("app.yaml", std::string(yaml) + "Log: {FileName: " + log_file + "}\n");
    CapturedOutput out(1);
    Result<AppConf> r = NewAppConf(path);
    std::string printed = out.Finish();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("conf: "), std::string::npos) << r.error().message();
    // Refused before anything else is done: no logger file, no printed lines.
    EXPECT_FALSE(std::filesystem::exists(log_file));
    EXPECT_EQ(printed, "");
  }
}

}  // namespace
}  // namespace tolva::conf
