// AppConf: every setting of the service, read from one YAML file.
//
// Each field is a top-level key of the file and each section a nested
// mapping. Keys match in any letter case, unknown keys are ignored (start-up
// warns of each), absent keys leave the zero value ("", 0 or false), a
// number may be written as text, and a flag is true/false (yes/no, on/off)
// in any letter case.
// A value that does not fit its field (Port: abc, a list where a number
// belongs, a 32-bit field out of range) makes loading fail with a message
// naming the key.
//
// Jwt.Key, Obs.SecrateKey and SessionKey are deployment secrets: nothing
// here prints them, and the text form of AppConf masks them, as it masks
// the passwords (and bus tokens) that Mongo.DSN and Nats.Url may carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolva::conf {

struct JwtConf {
  std::string Realm;
  std::string Key;  // secret
  int64_t TimeoutHour = 0;
};

struct RedisConf {
  std::string Addr;
  std::string Password;
  int64_t Db = 0;
};

struct LogConf {
  std::string FileName;
  int32_t Level = 0;  // -1 (or 255) also logs to standard output
  std::string ServiceName;
};

struct MongoConf {
  std::string DSN;
  std::string Database;
};

struct DebugConf {
  std::string UserId;
  std::string UserPhone;
  std::string UserRole;
};

struct NatsConf {
  std::string Url;  // one server, or a comma-separated list of them
  int64_t MaxReconnect = 0;
  int64_t ReconnDelaySecond = 0;
  // Copies of each stream the bus creates in a NATS cluster; 0 means 1.
  int64_t StreamReplicas = 0;
};

struct ObsConf {
  std::string Bucket;
  std::string AccessKeyId;
  std::string SecrateKey;  // secret
  std::string Endpoint;
};

// Managers' sign-off as an attestation of the bill's numbers. Both off by
// default: updates then complete and change bills whatever was signed.
struct SignOffConf {
  // Sign-offs a bill needs before an update may complete it; 0: none.
  int64_t Required = 0;
  // An update that changes what the signers signed (the items, the budget
  // amount, the supplier; a delivery figure that held a value) clears the
  // bill's sign-off.
  bool ClearOnChange = false;
  // Whether signatures attest anything: either setting is on. Bills then
  // are signed off only through sign-off, never by their create body.
  bool Attests() const { return Required > 0 || ClearOnChange; }
};

struct AppConf {
  std::string Name;  // route prefix
  std::string Version;
  std::string SaveType;
  std::string PdfApiAddr;
  JwtConf Jwt;
  RedisConf Redis;
  LogConf Log;
  int32_t Port = 0;
  MongoConf Mongo;
  DebugConf Debug;
  NatsConf Nats;
  ObsConf Obs;
  std::string SessionKey;    // secret
  int64_t MaxBodyBytes = 0;  // HTTP request-body limit; 0 means kDefaultBodyLimit
  std::string ListenHost;    // address the HTTP server binds; empty means every interface
  // Public address under which clients reach the uploaded signature images
  // (the static files of "/tessary/public/" behind the gateway); empty means
  // kDefaultSignatureBaseUrl.
  std::string SignatureBaseUrl;
  // Folder listings on the static route of the signature images; off, a
  // folder there is answered 404, so the stored names stay unknown to
  // whoever does not already have one.
  bool SignatureListing = false;
  // Where the signature images live: "dir" (or empty), the folder
  // "signature" under the working directory, which only this instance sees;
  // "mongo", the GridFS bucket "signature" of the service's MongoDB
  // database, which every instance on that database shares.
  std::string SignatureStore;
  // Every API route behind the token verifier, for deployments with no
  // gateway in front; off, only the routes that always need a token do.
  bool JwtAllRoutes = false;
  // Bill events on the bus (stream "tolva-bills"); on unless set false.
  bool BillEvents = true;
  // The bill events held in memory while the bus is down; 0 means
  // kDefaultBillEventQueue. A full queue drops its oldest.
  int64_t BillEventQueue = 0;
  // On SIGINT/SIGTERM, how long new connections are still served (while
  // /readyz already answers "draining") before the listeners close; 0
  // means 1.
  int64_t ShutdownDrainSeconds = 0;
  // Redis failing makes /readyz fail too; off, its check is reported but
  // does not count (no handler needs it).
  bool RedisRequired = false;
  // Report downloads and PDF conversions under way at once; 0 means the core
  // count, and CheckAppConf refuses a negative one. The rest wait their turn
  // for a while, then are refused.
  int64_t MaxHeavyDownloads = 0;
  // The largest PDF the conversion server may answer, in bytes; 0 or less
  // means kDefaultPdfLimit. A longer answer is a failed conversion.
  int64_t MaxPdfBytes = 0;
  // The bytes of answers waiting for their readers past which no report
  // download or PDF conversion starts; 0 or less means kDefaultAnswerBytes.
  int64_t MaxAnswerBytes = 0;
  SignOffConf SignOff;

  static constexpr int64_t kDefaultBodyLimit = 32ll << 20;
  static constexpr int64_t kDefaultBillEventQueue = 10000;
  static constexpr int64_t kDefaultPdfLimit = 64ll << 20;
  static constexpr int64_t kDefaultAnswerBytes = 128ll << 20;
  static constexpr std::string_view kDefaultSignatureBaseUrl =
      "https://tolva.example.com/tessary/v1/tessary/public/";
  // The request-body limit in bytes: MaxBodyBytes, or 32 MiB when it is not
  // set (0 or less).
  int64_t BodyLimit() const { return MaxBodyBytes > 0 ? MaxBodyBytes : kDefaultBodyLimit; }
  // MaxHeavyDownloads, or the core count when it is not set.
  int64_t HeavyDownloadLimit() const;
  // MaxPdfBytes, or 64 MiB when it is not set.
  int64_t PdfLimit() const { return MaxPdfBytes > 0 ? MaxPdfBytes : kDefaultPdfLimit; }
  // MaxAnswerBytes, or 128 MiB when it is not set.
  int64_t AnswerBytesLimit() const {
    return MaxAnswerBytes > 0 ? MaxAnswerBytes : kDefaultAnswerBytes;
  }
  // The address an uploaded image's name is appended to: SignatureBaseUrl
  // (or the default), with a "/" added when it does not end in one.
  std::string SignatureUrlBase() const;
  // SignatureStore in its two spellings ("dir" for empty); CheckAppConf
  // refuses any other value.
  static constexpr std::string_view kSignatureStoreDir = "dir";
  static constexpr std::string_view kSignatureStoreMongo = "mongo";
  bool SignaturesInMongo() const;
  // ShutdownDrainSeconds, or 1 when it is not set (0 or less).
  int64_t ShutdownDrain() const { return ShutdownDrainSeconds > 0 ? ShutdownDrainSeconds : 1; }
};

// The record in the form "{Name:tolva Version:1 ... Jwt:{Realm:x Key:****** ...} ...}",
// secrets masked. Found by the logger, so log::Info(conf) prints this.
std::string LogText(const AppConf& c);

// A key of the file that names no setting, as written, under its section
// ("Prot", "Log.Colour"), the line it is on (from 1), and the known key of
// its section it is likely a typo of ("Port"; empty when none is near).
struct UnknownKey {
  std::string key;
  int line = 0;
  std::string suggestion;
};

// Reads the YAML text into a fresh AppConf. Unknown keys are ignored; when
// `unknown` is given they are noted there.
Result<AppConf> ParseAppConf(std::string_view yaml, std::vector<UnknownKey>* unknown = nullptr);

// Reads the file at `path`. When it cannot be opened, writes the error entry
// "can not open file:<path>" and returns the open failure; a YAML or
// conversion failure names the file ("conf: <path>: line 3, ...").
Result<AppConf> LoadConfFile(const std::string& path, std::vector<UnknownKey>* unknown = nullptr);
// The same without the log entry, for the tools, which print their
// failures on standard error themselves and never on standard output
// (where the logger writes until it is configured).
Result<AppConf> ReadConfFile(const std::string& path, std::vector<UnknownKey>* unknown = nullptr);

// What the service needs of a loaded record before it can start: a Port
// from 1 to 65535 (missing, 0 or out of range is refused), a Name
// without "/" or blanks (the route prefix is one path segment; empty puts
// the routes under "/"), and a SignatureStore that is empty, "dir" or
// "mongo" (in any letter case), a SignOff.Required of 0 or more, and a
// MaxHeavyDownloads that is not negative. The failure says which key and
// why.
Status CheckAppConf(const AppConf& c);

// The start-up step: loads the file (a failure to open or read it is
// returned without a log entry, for the caller's one line), warns of every
// unknown key on standard error (with its line and the nearest known key;
// start-up goes on), refuses the record when
// CheckAppConf does, installs the configured logger from its Log section and
// writes the warnings there too, lets the environment's NATS and TOPDF_ADDR (when
// not empty) replace Nats.Url and PdfApiAddr, prints "pdf_config=> <PdfApiAddr>" and "pdf_env=>
// <TOPDF_ADDR>" on standard output, and publishes the record as AppConfig().
Result<AppConf> NewAppConf(const std::string& filePath);

// The record published by NewAppConf (all zero before). Set during start-up,
// only read afterwards.
const AppConf& AppConfig();

}  // namespace tolva::conf
