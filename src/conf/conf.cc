#include "conf/conf.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <variant>
#include <vector>

#include "base/text.h"
#include "log/log.h"

namespace tolva::conf {
namespace {

// A field of the record as the reader sees it: a text, integer or flag
// member, or a section with fields of its own.
using Target = std::variant<std::monostate, std::string*, int64_t*, int32_t*, bool*>;

// One row of the key table: either a single setting with a target and no fields, or a section with
// fields and an empty (monostate) target. Targets point into the AppConf given to Table, so rows
// must not outlive that record.
struct Entry {
  std::string_view key;
  Target target;
  std::vector<Entry> fields;  // a section when not empty
};

// The key table of the record, bound to `c`, in declaration order.
std::vector<Entry> Table(AppConf& c) {
  return {
      {"Name", &c.Name, {}},
      {"Version", &c.Version, {}},
      {"SaveType", &c.SaveType, {}},
      {"PdfApiAddr", &c.PdfApiAddr, {}},
      {"Jwt",
       {},
       {{"Realm", &c.Jwt.Realm, {}},
        {"Key", &c.Jwt.Key, {}},
        {"TimeoutHour", &c.Jwt.TimeoutHour, {}}}},
      {"Redis",
       {},
       {{"Addr", &c.Redis.Addr, {}}, {"Password", &c.Redis.Password, {}}, {"Db", &c.Redis.Db, {}}}},
      {"Log",
       {},
       {{"FileName", &c.Log.FileName, {}},
        {"Level", &c.Log.Level, {}},
        {"ServiceName", &c.Log.ServiceName, {}}}},
      {"Port", &c.Port, {}},
      {"Mongo", {}, {{"DSN", &c.Mongo.DSN, {}}, {"Database", &c.Mongo.Database, {}}}},
      {"Debug",
       {},
       {{"UserId", &c.Debug.UserId, {}},
        {"UserPhone", &c.Debug.UserPhone, {}},
        {"UserRole", &c.Debug.UserRole, {}}}},
      {"Nats",
       {},
       {{"Url", &c.Nats.Url, {}},
        {"MaxReconnect", &c.Nats.MaxReconnect, {}},
        {"ReconnDelaySecond", &c.Nats.ReconnDelaySecond, {}},
        {"StreamReplicas", &c.Nats.StreamReplicas, {}}}},
      {"Obs",
       {},
       {{"Bucket", &c.Obs.Bucket, {}},
        {"AccessKeyId", &c.Obs.AccessKeyId, {}},
        {"SecrateKey", &c.Obs.SecrateKey, {}},
        {"Endpoint", &c.Obs.Endpoint, {}}}},
      {"SessionKey", &c.SessionKey, {}},
      {"MaxBodyBytes", &c.MaxBodyBytes, {}},
      {"ListenHost", &c.ListenHost, {}},
      {"SignatureBaseUrl", &c.SignatureBaseUrl, {}},
      {"SignatureListing", &c.SignatureListing, {}},
      {"SignatureStore", &c.SignatureStore, {}},
      {"JwtAllRoutes", &c.JwtAllRoutes, {}},
      {"BillEvents", &c.BillEvents, {}},
      {"BillEventQueue", &c.BillEventQueue, {}},
      {"ShutdownDrainSeconds", &c.ShutdownDrainSeconds, {}},
      {"RedisRequired", &c.RedisRequired, {}},
      {"MaxHeavyDownloads", &c.MaxHeavyDownloads, {}},
      {"MaxPdfBytes", &c.MaxPdfBytes, {}},
      {"MaxAnswerBytes", &c.MaxAnswerBytes, {}},
      {"SignOff",
       {},
       {{"Required", &c.SignOff.Required, {}}, {"ClearOnChange", &c.SignOff.ClearOnChange, {}}}},
  };
}

// The default case takes in both null and undefined nodes.
const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a single value";
    default:
      return "nothing";
  }
}

Error Fail(const YAML::Node& n, const std::string& key, const std::string& what) {
  return Error(fmt::format("conf: line {}: {}: {}", n.Mark().line + 1, key, what));
}

// An integer written in decimal or with a 0x prefix, with an optional sign.
std::optional<int64_t> ParseInt(std::string_view s) {
  // The sign is taken off first and the prefix second, so "-0x10" gives base 16, magnitude 16 and
  // the result -16. A leading zero alone does not change the base: "010" is ten.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // At least one character must follow the prefix; a bare "0x" stays decimal and fails below,
  // where parsing stops at the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  // Parsing into an unsigned type makes from_chars refuse a second sign, as in "--5". The
  // end-pointer test refuses trailing text such as "12a", which from_chars alone would accept as
  // 12.
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    // The negative range reaches one further than the positive. That last magnitude, 2^63, is
    // returned as INT64_MIN directly, because negating it as an int64_t would overflow.
    if (mag > kMaxPos + 1) return std::nullopt;
    return mag == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// A flag as YAML writes one, in any letter case.
std::optional<bool> ParseFlag(std::string_view s) {
  // Words outside these two lists, "1" and "y" among them, give no value, and Assign reports them
  // as an error.
  for (std::string_view yes : {"true", "yes", "on"}) {
    if (EqualFold(s, yes)) return true;
  }
  for (std::string_view no : {"false", "no", "off"}) {
    if (EqualFold(s, no)) return false;
  }
  return std::nullopt;
}

// Stores one scalar through its typed pointer, or fails with the line, the key and the kind of
// value wanted. The target must hold a pointer: the std::get at the end throws on an empty one.
Status Assign(const Target& target, const YAML::Node& v, const std::string& key) {
  if (v.IsNull()) return {};  // "Key:" with no value leaves the zero value
  bool is_text = std::holds_alternative<std::string*>(target);
  const char* want = is_text                                    ? "text"
                     : std::holds_alternative<bool*>(target)    ? "true or false"
                     : std::holds_alternative<int32_t*>(target) ? "a 32-bit integer"
                                                                : "a 64-bit integer";
  if (!v.IsScalar()) return Fail(v, key, fmt::format("want {}, found {}", want, KindName(v)));
  const std::string& text = v.Scalar();
  // Text is taken as written, without a number or flag reading: an unquoted 1.10 stays "1.10".
  if (is_text) {
    *std::get<std::string*>(target) = text;
    return {};
  }
  if (auto* p = std::get_if<bool*>(&target)) {
    std::optional<bool> flag = ParseFlag(text);
    if (!flag) return Fail(v, key, fmt::format("can not convert \"{}\" to {}", text, want));
    **p = *flag;
    return {};
  }
  std::optional<int64_t> n = ParseInt(text);
  // The value was parsed as 64 bits, so the narrower range is tested before the cast: 2147483648
  // parses but is refused here instead of wrapping to a negative number.
  if (auto* p = std::get_if<int32_t*>(&target)) {
    if (!n || *n < INT32_MIN || *n > INT32_MAX) {
      return Fail(v, key, fmt::format("can not convert \"{}\" to {}", text, want));
    }
    **p = static_cast<int32_t>(*n);
    return {};
  }
  if (!n) return Fail(v, key, fmt::format("can not convert \"{}\" to {}", text, want));
  *std::get<int64_t*>(target) = *n;
  return {};
}

// The edit distance of two keys in any letter case (a swap of two
// neighbouring letters counts as one edit).
size_t KeyDistance(std::string_view a, std::string_view b) {
  std::string x = LowerAscii(a), y = LowerAscii(b);
  std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
  for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[x.size()][y.size()];
}

// The known key of the section nearest to `key`, when one is near enough
// to be a typo of it (one edit, or one per four letters of the known key).
std::string_view NearestKey(const std::vector<Entry>& entries, std::string_view key) {
  std::string_view best;
  size_t best_distance = SIZE_MAX;
  for (const Entry& e : entries) {
    size_t d = KeyDistance(key, e.key);
    if (d < best_distance && d <= std::max<size_t>(1, e.key.size() / 4)) {
      best = e.key;
      best_distance = d;
    }
  }
  return best;
}

// Fills the entries from the mapping `m`; `prefix` names the section in
// messages ("Log."). Keys the table does not know are passed over and, when
// `unknown` is given, noted there.
Status Fill(const std::vector<Entry>& entries, const YAML::Node& m, const std::string& prefix,
            std::vector<UnknownKey>* unknown) {
  for (const auto& kv : m) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const Entry* e =
        FindFold(entries, key, [](const Entry& cand) { return std::string_view(cand.key); });
    if (e == nullptr) {
      if (unknown) {
        std::string_view near = NearestKey(entries, key);
        unknown->push_back({prefix + key, kv.first.Mark().line + 1,
                            near.empty() ? "" : prefix + std::string(near)});
      }
      continue;
    }
    std::string name = prefix + std::string(e->key);
    const YAML::Node& v = kv.second;
    if (e->fields.empty()) {
      if (Status s = Assign(e->target, v, name); !s) return s;
      continue;
    }
    if (v.IsNull()) continue;
    if (!v.IsMap()) return Fail(v, name, fmt::format("want a mapping, found {}", KindName(v)));
    if (Status s = Fill(e->fields, v, name + ".", unknown); !s) return s;
  }
  return {};
}

// The mask has a fixed length, so the text shows whether a secret is set but not how long it is.
std::string Secret(const std::string& s) { return s.empty() ? "" : "******"; }

// Allocated once and not destroyed, so references from AppConfig stay valid even while static
// objects are torn down at exit.
AppConf& Published() {
  static AppConf* c = new AppConf();
  return *c;
}

}  // namespace

std::string LogText(const AppConf& c) {
  return fmt::format(
      "{{Name:{} Version:{} SaveType:{} PdfApiAddr:{} "
      "Jwt:{{Realm:{} Key:{} TimeoutHour:{}}} "
      "Redis:{{Addr:{} Password:{} Db:{}}} "
      "Log:{{FileName:{} Level:{} ServiceName:{}}} Port:{} "
      "Mongo:{{DSN:{} Database:{}}} "
      "Debug:{{UserId:{} UserPhone:{} UserRole:{}}} "
      "Nats:{{Url:{} MaxReconnect:{} ReconnDelaySecond:{} StreamReplicas:{}}} "
      "Obs:{{Bucket:{} AccessKeyId:{} SecrateKey:{} Endpoint:{}}} "
      "SessionKey:{} MaxBodyBytes:{} ListenHost:{} SignatureBaseUrl:{} SignatureListing:{} "
      "SignatureStore:{} JwtAllRoutes:{} BillEvents:{} BillEventQueue:{} ShutdownDrainSeconds:{} "
      "RedisRequired:{} MaxHeavyDownloads:{} MaxPdfBytes:{} MaxAnswerBytes:{} "
      "SignOff:{{Required:{} ClearOnChange:{}}}}}",
      c.Name, c.Version, c.SaveType, c.PdfApiAddr, c.Jwt.Realm, Secret(c.Jwt.Key),
      c.Jwt.TimeoutHour, c.Redis.Addr, Secret(c.Redis.Password), c.Redis.Db, c.Log.FileName,
      c.Log.Level, c.Log.ServiceName, c.Port, MaskUrlCredentials(c.Mongo.DSN, false),
      c.Mongo.Database, c.Debug.UserId, c.Debug.UserPhone, c.Debug.UserRole,
      MaskUrlCredentials(c.Nats.Url, true), c.Nats.MaxReconnect, c.Nats.ReconnDelaySecond,
      c.Nats.StreamReplicas, c.Obs.Bucket, c.Obs.AccessKeyId, Secret(c.Obs.SecrateKey),
      c.Obs.Endpoint, Secret(c.SessionKey), c.MaxBodyBytes, c.ListenHost, c.SignatureBaseUrl,
      c.SignatureListing, c.SignatureStore, c.JwtAllRoutes, c.BillEvents, c.BillEventQueue,
      c.ShutdownDrainSeconds, c.RedisRequired, c.MaxHeavyDownloads, c.MaxPdfBytes, c.MaxAnswerBytes,
      c.SignOff.Required, c.SignOff.ClearOnChange);
}

int64_t AppConf::HeavyDownloadLimit() const {
  if (MaxHeavyDownloads > 0) return MaxHeavyDownloads;
  return std::max(1u, std::thread::hardware_concurrency());
}

// The result ends in exactly the slash the setting has, or in one added here, so callers can
// append a relative path directly.
std::string AppConf::SignatureUrlBase() const {
  std::string base =
      SignatureBaseUrl.empty() ? std::string(kDefaultSignatureBaseUrl) : SignatureBaseUrl;
  if (base.back() != '/') base += '/';
  return base;
}

bool AppConf::SignaturesInMongo() const { return EqualFold(SignatureStore, kSignatureStoreMongo); }

Result<AppConf> ParseAppConf(std::string_view yaml, std::vector<UnknownKey>* unknown) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("conf: line {}, column {}: not valid YAML: {}", e.mark.line + 1,
                             e.mark.column + 1, e.msg));
  }
  AppConf c;
  if (root.IsNull()) return c;  // an empty file: every field zero
  if (!root.IsMap()) {
    return Error(fmt::format("conf: line {}: want a mapping of settings, found {}",
                             root.Mark().line + 1, KindName(root)));
  }
  try {
    if (Status s = Fill(Table(c), root, "", unknown); !s) return s.error();
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  return c;
}

namespace {

// The file's text; `opened` tells a file that cannot be opened from one
// that fails while it is read.
Result<std::string> ReadText(const std::string& path, bool* opened) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  *opened = f != nullptr;
  if (f == nullptr) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return Error(fmt::format("read {}: {}", path, std::strerror(err)));
  return text;
}

// A failure to read the file's settings, naming the file:
// "conf: <path>: line 3: ...".
Error InFile(const std::string& path, const Error& err) {
  std::string_view msg = err.message();
  if (msg.starts_with("conf: ")) msg.remove_prefix(6);
  return Error(fmt::format("conf: {}: {}", path, msg));
}

Result<AppConf> ParseFile(const std::string& path, const std::string& text,
                          std::vector<UnknownKey>* unknown) {
  Result<AppConf> c = ParseAppConf(text, unknown);
  if (!c) return InFile(path, c.error());
  return c;
}

}  // namespace

Result<AppConf> LoadConfFile(const std::string& path, std::vector<UnknownKey>* unknown) {
  bool opened = false;
  Result<std::string> text = ReadText(path, &opened);
  if (!opened) log::Errorf("can not open file:%s", path);
  if (!text) return text.error();
  return ParseFile(path, *text, unknown);
}

Result<AppConf> ReadConfFile(const std::string& path, std::vector<UnknownKey>* unknown) {
  bool opened = false;
  Result<std::string> text = ReadText(path, &opened);
  if (!text) return text.error();
  return ParseFile(path, *text, unknown);
}

Status CheckAppConf(const AppConf& c) {
  if (c.Port == 0) {
    return Error(
        "conf: Port is missing (or 0): set the TCP port the HTTP server listens on, 1 to 65535");
  }
  if (c.Port < 1 || c.Port > 65535) {
    return Error(fmt::format("conf: Port {} is not a TCP port: set one from 1 to 65535", c.Port));
  }
  if (c.Name.find_first_of("/ \t\r\n\v\f") != std::string::npos) {
    return Error(fmt::format(
        "conf: Name {:?} holds \"/\" or a blank: it is the one path segment the API routes lie "
        "under (\"tolva\" serves /tolva/...)",
        c.Name));
  }
  if (!c.SignatureStore.empty() && !EqualFold(c.SignatureStore, AppConf::kSignatureStoreDir) &&
      !c.SignaturesInMongo()) {
    return Error(fmt::format(
        "conf: SignatureStore {:?} is neither \"dir\" (the folder \"signature\", the default) "
        "nor \"mongo\" (the GridFS bucket \"signature\" of the service's database)",
        c.SignatureStore));
  }
  if (c.SignOff.Required < 0) {
    return Error(fmt::format(
        "conf: SignOff.Required {} is below 0: set how many managers' sign-offs a bill needs "
        "before it may be completed (0: none)",
        c.SignOff.Required));
  }
  if (c.MaxHeavyDownloads < 0) {
    return Error(
        fmt::format("conf: MaxHeavyDownloads {} is negative: set how many report downloads and PDF "
                    "conversions may run at once, or 0 for one per core",
                    c.MaxHeavyDownloads));
  }
  return {};
}

Result<AppConf> NewAppConf(const std::string& filePath) {
  // Until the configured logger is in place a failure is the caller's one
  // line on standard error: no log entry comes before it.
  std::vector<UnknownKey> unknown;
  bool opened = false;
  Result<std::string> text = ReadText(filePath, &opened);
  if (!opened) {
    return Error(fmt::format(
        "conf: {} (-conf names the configuration file; app.example.yaml lists its keys)",
        text.error().message()));
  }
  if (!text) return Error("conf: " + text.error().message());
  Result<AppConf> loaded = ParseFile(filePath, *text, &unknown);
  if (!loaded) return loaded.error();
  AppConf c = std::move(loaded).value();
  // Older files may hold keys this version no longer reads, and a typo
  // reads as one: each is warned of on standard error before the record is
  // judged, so a refusal ("Port is missing") comes after the key that
  // explains it ("Prot"). Start-up goes on past the warnings; the log gets
  // them once the configured logger is in place.
  std::vector<std::string> warnings;
  for (const UnknownKey& k : unknown) {
    warnings.push_back(fmt::format(
        "conf: {}: line {}: unknown key {:?} ignored{}", filePath, k.line, k.key,
        k.suggestion.empty() ? "" : fmt::format(" (did you mean {:?}?)", k.suggestion)));
    std::fprintf(stderr, "tolva: warning: %s\n", warnings.back().c_str());
  }
  std::fflush(stderr);
  if (Status s = CheckAppConf(c); !s) return s.error();
  // The NATS client reads 0 as no attempt at all: after a loss of the bus
  // the connection is closed for good, and /readyz fails until a restart.
  if (c.Nats.MaxReconnect == 0) {
    warnings.push_back(
        "conf: Nats.MaxReconnect is 0 (or unset): the bus will not reconnect after a loss; "
        "-1 reconnects without limit");
    std::fprintf(stderr, "tolva: warning: %s\n", warnings.back().c_str());
    std::fflush(stderr);
  }

  if (Status s = log::NewLoggerSugar(c.Log.ServiceName, c.Log.FileName, c.Log.Level); !s) {
    return s.error();
  }
  for (const std::string& warning : warnings) log::Warn(warning);
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  std::string nats = env("NATS");
  if (!nats.empty()) c.Nats.Url = nats;
  std::string topdf = env("TOPDF_ADDR");
  if (!topdf.empty()) c.PdfApiAddr = topdf;

  std::printf("pdf_config=> %s\n", c.PdfApiAddr.c_str());
  std::printf("pdf_env=> %s\n", topdf.c_str());
  std::fflush(stdout);

  Published() = c;
  return c;
}

// Refers to the one shared record, so a reference kept across another successful NewAppConf shows
// the new values.
const AppConf& AppConfig() { return Published(); }

}  // namespace tolva::conf
