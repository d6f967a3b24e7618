#include "db/migrate/mongo_target.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text.h"
#include "db/mongo.h"

namespace tolva::migrate {
namespace {

// The server's code for a collection that does not exist.
constexpr int kNamespaceNotFound = 26;

// Decodes "%41" to "A". A "%" without two hex digits after it is kept as it stands, so "5%" stays
// "5%" and std::stoi is given nothing but valid hex.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The truth values the Go tool accepts.
Result<bool> parseBool(std::string_view name, std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (v == t) return true;
  }
  for (auto f : kFalse) {
    if (v == f) return false;
  }
  return Error(std::string(name) + ": not a truth value: \"" + std::string(v) + "\"");
}

Result<int> parseInt(std::string_view name, std::string_view v) {
  int n = 0;
  size_t i = (v.size() > 1 && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  if (i == v.size()) return Error(std::string(name) + ": not a number: \"" + std::string(v) + "\"");
  for (; i < v.size(); ++i) {
    // The limit is tested before the multiplication: n is at most 100000000 there, so the result
    // is at most 1000000009 and fits an int.
    if (!std::isdigit(static_cast<unsigned char>(v[i])) || n > 100000000) {
      return Error(std::string(name) + ": not a number: \"" + std::string(v) + "\"");
    }
    n = n * 10 + (v[i] - '0');
  }
  return v[0] == '-' ? -n : n;
}

// Owns a bson_t for one scope, so every early return frees it. Copying is disabled because two
// owners would destroy the same document.
struct Bson {
  bson_t b = BSON_INITIALIZER;
  Bson() = default;
  Bson(const Bson&) = delete;
  ~Bson() { bson_destroy(&b); }
  bson_t* get() { return &b; }
};

// The text is allocated by libbson and must go back through bson_free; a document that cannot be
// converted gives "".
std::string relaxedJson(const bson_t* doc) {
  char* text = bson_as_relaxed_extended_json(doc, nullptr);
  std::string out = text ? text : "";
  bson_free(text);
  return out;
}

// One byte of the zero-filled buffer is held back, so the name is terminated even when gethostname
// cuts it short. A failure yields a text instead of an error, since the name only describes the
// lock's holder and is not used to release it.
std::string hostName() {
  char buf[256] = "";
  if (gethostname(buf, sizeof buf - 1) != 0)
    return std::string("Could not determine hostname. Error: ") + std::strerror(errno);
  return buf;
}

}  // namespace

Result<std::pair<TargetSettings, std::string>> ReadTargetDsn(std::string_view dsn) {
  TargetSettings s;
  size_t q = dsn.find('?');
  if (q == std::string_view::npos) return std::make_pair(s, std::string(dsn));
  std::string client(dsn.substr(0, q));
  std::vector<std::string_view> kept;
  std::string_view query = dsn.substr(q + 1);
  std::string intervalOld;
  bool intervalSet = false;
  for (size_t pos = 0; pos <= query.size();) {
    size_t end = query.find_first_of("&;", pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = LowerAscii(pair.substr(0, eq));
    if (key.rfind("x-", 0) != 0) {
      kept.push_back(pair);
      continue;
    }
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (value.empty()) continue;  // as if not given
    if (key == "x-migrations-collection") {
      s.migrationsCollection = value;
    } else if (key == "x-advisory-lock-collection") {
      s.lockCollection = value;
    } else if (key == "x-advisory-locking") {
      auto b = parseBool(key, value);
      if (!b) return b.error();
      s.locking = *b;
    } else if (key == "x-transaction-mode") {
      auto b = parseBool(key, value);
      if (!b) return b.error();
      if (*b) return Error("x-transaction-mode: scripts cannot run inside a transaction here");
    } else if (key == "x-advisory-lock-timeout") {
      auto n = parseInt(key, value);
      if (!n) return n.error();
      if (*n > 0) s.lockTimeoutSeconds = *n;
    } else if (key == "x-advisory-lock-timeout-interval" ||
               key == "x-advisory-lock-timout-interval") {
      if (intervalSet) {
        return Error(
            "both x-advisory-lock-timeout-interval and x-advisory-lock-timout-interval were "
            "specified");
      }
      intervalSet = true;
      auto n = parseInt(key, value);
      if (!n) return n.error();
      if (*n > 0) s.lockIntervalSeconds = *n;
    }
    // Other x- options belong to other tools; they never reach the client.
  }
  if (!kept.empty()) {
    client += '?';
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) client += '&';
      client += kept[i];
    }
  }
  return std::make_pair(s, client);
}

MongoTarget::MongoTarget(TargetSettings settings, std::shared_ptr<db::MongoPool> pool)
    : settings_(std::move(settings)), pool_(std::move(pool)) {
  client_ = mongoc_client_pool_pop(pool_->get());
  db_ = mongoc_client_get_database(client_, settings_.database.c_str());
}

MongoTarget::~MongoTarget() {
  // A destructor cannot report a failed release, so the status is discarded. The release needs
  // db_, and db_ belongs to the client, hence the order: unlock, destroy the database handle,
  // return the client.
  if (locked_) (void)Unlock();
  mongoc_database_destroy(db_);
  mongoc_client_pool_push(pool_->get(), client_);
}

Result<std::unique_ptr<MongoTarget>> MongoTarget::Open(std::string_view dsn) {
  auto read = ReadTargetDsn(dsn);
  if (!read) return read.error();
  auto& [settings, clientDsn] = *read;
  auto pool = db::MongoPool::Open(clientDsn);
  if (!pool) return pool.error();
  {
    // A client is borrowed just to read the database name from the parsed URI. The name is copied
    // before the client goes back, because the pointer belongs to the client's URI.
    mongoc_client_t* probe = mongoc_client_pool_pop((*pool)->get());
    const char* db = mongoc_uri_get_database(mongoc_client_get_uri(probe));
    settings.database = db ? db : "";
    mongoc_client_pool_push((*pool)->get(), probe);
  }
  if (settings.database.empty()) return Error("no database name");
  std::unique_ptr<MongoTarget> t(new MongoTarget(settings, *pool));

  // Popping a client does not report an unreachable server; the ping forces a round trip, so a bad
  // address or login shows up here and not in the middle of a run.
  Bson ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  Bson reply;
  bson_error_t err;
  if (!mongoc_client_command_simple(t->client_, "admin", ping.get(), nullptr, reply.get(), &err)) {
    return Error(err.message);
  }
  if (t->settings_.locking) {
    if (auto st = t->ensureLockIndex(); !st) return st.error();
  }
  if (auto st = t->Lock(); !st) return st.error();
  auto version = t->Version();
  // Unlocks before looking at the version result, so a failed read does not leave the lock
  // document behind. If both fail, the read's error is the one returned.
  auto unlocked = t->Unlock();
  if (!version) return version.error();
  if (!unlocked) return unlocked.error();
  return t;
}

// The unique index is what makes the lock exclusive: without it, every runner's insert of
// locking_key 0 would succeed. Creating an index that already exists with the same definition
// succeeds, so this can run at each opening.
Status MongoTarget::ensureLockIndex() {
  Bson cmd;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", settings_.lockCollection.c_str());
  bson_t indexes, index, key;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  BSON_APPEND_INT32(&key, "locking_key", -1);
  // Nested documents must be closed from the inside out; a parent is not usable until its child
  // has been ended.
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", "lock_unique_key");
  BSON_APPEND_BOOL(&index, "unique", true);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  Bson reply;
  bson_error_t err;
  if (!mongoc_database_command_simple(db_, cmd.get(), nullptr, reply.get(), &err)) {
    return Error(std::string("create the lock index: ") + err.message);
  }
  return {};
}

Result<VersionRecord> MongoTarget::Version() {
  mongoc_collection_t* coll =
      mongoc_database_get_collection(db_, settings_.migrationsCollection.c_str());
  Bson filter, opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
  VersionRecord rec;
  const bson_t* doc = nullptr;
  bool found = mongoc_cursor_next(cursor, &doc);
  if (found) {
    // A document without a numeric version counts as version 0, while an empty collection keeps
    // kNilVersion (-1). Up tells them apart: -1 starts at the first script, 0 must be a version
    // the directory has.
    rec.version = 0;
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "version") && BSON_ITER_HOLDS_NUMBER(&it)) {
      rec.version = bson_iter_as_int64(&it);
    }
    if (bson_iter_init_find(&it, doc, "dirty") && BSON_ITER_HOLDS_BOOL(&it)) {
      rec.dirty = bson_iter_bool(&it);
    }
  }
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on failure, so the cursor's error has to
  // be asked for; otherwise a failed read would pass for a database with no version yet.
  bool failed = mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  if (failed) return Error(std::string("failed to get migration version: ") + err.message);
  return rec;
}

Status MongoTarget::SetVersion(int64_t version, bool dirty) {
  mongoc_collection_t* coll =
      mongoc_database_get_collection(db_, settings_.migrationsCollection.c_str());
  bson_error_t err;
  Status result;
  // On the first migration there may be no collection to drop. That case is recognised by the code
  // or by the message text, and the insert goes on; other drop failures end the step before
  // anything is written.
  if (!mongoc_collection_drop_with_opts(coll, nullptr, &err) && err.code != kNamespaceNotFound &&
      !std::strstr(err.message, "ns not found")) {
    result = Error(std::string("drop migrations collection failed: ") + err.message);
  } else {
    // The Go driver writes a version that fits as a 32-bit integer.
    Bson doc;
    if (version >= INT32_MIN && version <= INT32_MAX) {
      BSON_APPEND_INT32(doc.get(), "version", static_cast<int32_t>(version));
    } else {
      BSON_APPEND_INT64(doc.get(), "version", version);
    }
    BSON_APPEND_BOOL(doc.get(), "dirty", dirty);
    if (!mongoc_collection_insert_one(coll, doc.get(), nullptr, nullptr, &err)) {
      result = Error(std::string("save version failed: ") + err.message);
    }
  }
  mongoc_collection_destroy(coll);
  return result;
}

Status MongoTarget::Run(std::string_view script, std::string_view name) {
  const std::string where(name);
  auto first = std::find_if_not(script.begin(), script.end(),
                                [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  // The first character is checked because the JSON parser also accepts a single object, whose
  // fields would then be walked as if they were commands.
  if (first == script.end() || *first != '[') {
    return Error("unmarshaling json error: " + where + " is not a JSON array of commands");
  }
  bson_error_t err;
  bson_t* cmds = bson_new_from_json(reinterpret_cast<const uint8_t*>(script.data()),
                                    static_cast<ssize_t>(script.size()), &err);
  if (!cmds) return Error("unmarshaling json error: " + where + ": " + err.message);
  struct Owned {
    bson_t* b;
    ~Owned() { bson_destroy(b); }
  } owned{cmds};
  bson_iter_t it;
  bson_iter_init(&it, cmds);
  // A first pass checks every element before anything runs, so a malformed script changes nothing.
  // In the second pass a failing command stops the script, and the commands before it stay
  // applied. An empty array runs nothing and succeeds.
  for (int i = 0; bson_iter_next(&it); ++i) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
      return Error("unmarshaling json error: " + where + ": element " + std::to_string(i) +
                   " is not a command document");
    }
  }
  bson_iter_init(&it, cmds);
  while (bson_iter_next(&it)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t cmd;
    // cmd only borrows the bytes inside cmds, so it is not destroyed itself and must not outlive
    // owned.
    bson_init_static(&cmd, data, len);
    Bson reply;
    if (!mongoc_database_command_simple(db_, &cmd, nullptr, reply.get(), &err)) {
      return Error("failed to execute command " + relaxedJson(&cmd) + " of " + where + ": " +
                   err.message);
    }
  }
  return {};
}

Status MongoTarget::Lock() {
  // The flag is kept even with locking off, so a second Lock, or an Unlock without a Lock, on the
  // same object fails in either mode.
  if (locked_) return Error("can't acquire lock");
  if (!settings_.locking) {
    locked_ = true;
    return {};
  }
  Bson doc;
  BSON_APPEND_INT32(doc.get(), "locking_key", 0);
  BSON_APPEND_INT32(doc.get(), "pid", static_cast<int32_t>(getpid()));
  BSON_APPEND_UTF8(doc.get(), "hostname", hostName().c_str());
  BSON_APPEND_DATE_TIME(doc.get(), "created_at",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  mongoc_collection_t* coll = mongoc_database_get_collection(db_, settings_.lockCollection.c_str());
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the timeout unaffected by changes of the system time.
  const auto deadline = Clock::now() + std::chrono::seconds(settings_.lockTimeoutSeconds);
  const auto longest = std::chrono::milliseconds(settings_.lockIntervalSeconds * 1000);
  auto wait = std::chrono::milliseconds(500);
  for (;;) {
    bson_error_t err;
    Bson reply;
    // The insert is the attempt to take the lock: the unique index rejects it while another
    // runner's document is there. Every insert failure is retried alike until the deadline.
    if (mongoc_collection_insert_one(coll, doc.get(), nullptr, reply.get(), &err)) {
      locked_ = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    // The waits are 500, 750, 1125, 1687 ms and so on, up to the longest interval. The sleep is
    // cut to the time left, so one last try is made at the deadline: with 15 seconds, six waits
    // take 10387 ms and the seventh is cut from 5692 to 4613 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(wait, deadline - now));
    wait = std::min(std::chrono::milliseconds(wait.count() * 3 / 2), longest);
  }
  mongoc_collection_destroy(coll);
  if (!locked_) return Error("can't acquire lock");
  return {};
}

Status MongoTarget::Unlock() {
  if (!locked_) return Error("can't unlock, as not currently locked");
  if (!settings_.locking) {
    locked_ = false;
    return {};
  }
  Bson filter;
  BSON_APPEND_INT32(filter.get(), "locking_key", 0);
  mongoc_collection_t* coll = mongoc_database_get_collection(db_, settings_.lockCollection.c_str());
  bson_error_t err;
  bool ok = mongoc_collection_delete_many(coll, filter.get(), nullptr, nullptr, &err);
  mongoc_collection_destroy(coll);
  // On failure locked_ stays true, so Unlock can be called again and the destructor makes one more
  // attempt.
  if (!ok) return Error(std::string("release the lock: ") + err.message);
  locked_ = false;
  return {};
}

}  // namespace tolva::migrate
