/*
 * Turns a settings text into a client and runs commands for it over hiredis. `createRedisClient`
 * fills the options without touching the network; the first `Command` dials, authenticates and
 * selects the database through `connect`, then sends. Both `Command` and `Probe` build on `Dial`,
 * `Authenticate` and `SendOn`, but `Probe` uses a connection of its own. The shared state is
 * `ctx_`, read and replaced under `mu_`; null means the next command must dial.
 */
#include "db/redis.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "comm/nats.h"
#include "comm/nats_config_redis.h"

namespace tolva::db {
namespace {

constexpr std::string_view kTextExample = "127.0.0.1:6379#0#username#password";
// Waits of the shared connection, as seconds and microseconds: 5 s for the dial, 3 s for each
// reply. `Probe` passes its own instead.
constexpr timeval kDialTimeout{5, 0};
constexpr timeval kIoTimeout{3, 0};

// A decimal integer with an optional sign, nothing else.
bool parseDecimal(std::string_view s, int64_t* out) {
  // `from_chars` takes a leading '-' but no '+', so the plus is removed first. Without the second
  // check "+-5" would be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be used up: "3x" stops before the x and fails, and so does a number too
  // large for int64.
  return ec == std::errc() && p == s.data() + s.size();
}

// Copies the reply into plain values, nested arrays by recursion, so the hiredis reply can be
// freed afterwards. Text is copied by length, which keeps NUL bytes.
RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    // A nil reply, like any type not listed above, keeps the default `kNil`.
    default:
      break;
  }
  return out;
}

}  // namespace

// --- client ------------------------------------------------------------------

RedisClient::RedisClient(RedisOptions options) : options_(std::move(options)) {}

// Takes no lock, so no other thread may still be using the client.
RedisClient::~RedisClient() {
  if (ctx_) redisFree(ctx_);
}

bool RedisClient::connected() const {
  std::lock_guard lk(mu_);
  return ctx_ != nullptr;
}

namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using OwnedContext = std::unique_ptr<redisContext, ContextFree>;

// Splits the milliseconds into seconds and microseconds: 1500 becomes {1, 500000}.
timeval ToTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// A connection to the options' address, with these waits for the dial and
// for each reply.
Result<OwnedContext> Dial(const RedisOptions& o, timeval dial, timeval io) {
  // The last colon separates the port, so "[::1]:6379" gives host "[::1]" and port 6379; the
  // brackets are taken off below.
  auto colon = o.Addr.rfind(':');
  int port = 0;
  if (colon == std::string::npos) return Error("redis: missing port in address " + o.Addr);
  std::string_view port_text = std::string_view(o.Addr).substr(colon + 1);
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
    return Error("redis: invalid port in address " + o.Addr);
  }
  std::string host = o.Addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An address such as ":6379" means this machine.
  if (host.empty()) host = "127.0.0.1";
  OwnedContext c(redisConnectWithTimeout(host.c_str(), port, dial));
  if (!c) return Error("redis: cannot allocate a connection");
  // hiredis reports a failed dial in a context that is not null; `OwnedContext` frees it on this
  // return.
  if (c->err) return Error("redis: " + std::string(c->errstr));
  redisSetTimeout(c.get(), io);
  return c;
}

// One command on connection `c`. No reply at all (`*broken` set) means the
// connection can no longer be used.
Result<RedisReply> SendOn(redisContext* c, const std::vector<std::string>& args, bool* broken) {
  // The pointers refer to the strings in `args`, and the lengths go with them, so spaces and NULs
  // within an argument reach Redis unchanged.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (!r) {
    *broken = true;
    return Error("redis: " + std::string(c->err ? c->errstr : "no reply"));
  }
  std::unique_ptr<redisReply, void (*)(void*)> guard(r, freeReplyObject);
  // An error reply is a failure of the command alone: `*broken` stays unset and the connection
  // remains usable.
  if (r->type == REDIS_REPLY_ERROR) return Error(std::string(r->str, r->len));
  return convert(r);
}

// AUTH as the options say, on a fresh connection.
Status Authenticate(redisContext* c, const RedisOptions& o) {
  // A username selects the three-part AUTH, even with an empty password; a password alone selects
  // the two-part form; with neither, nothing is sent.
  std::vector<std::string> auth;
  if (!o.Username.empty()) {
    auth = {"AUTH", o.Username, o.Password};
  } else if (!o.Password.empty()) {
    auth = {"AUTH", o.Password};
  }
  if (auth.empty()) return {};
  bool broken = false;
  if (auto r = SendOn(c, auth, &broken); !r) return r.error();
  return {};
}

}  // namespace

// Call with `mu_` held and `ctx_` null. On failure `ctx_` may be left set, and the caller must
// then free it.
Status RedisClient::connect() {
  auto c = Dial(options_, kDialTimeout, kIoTimeout);
  if (!c) return c.error();
  // Stored before AUTH and SELECT because `send` works on `ctx_`.
  ctx_ = c->release();
  if (auto st = Authenticate(ctx_, options_); !st) return st;
  // A new connection starts in database 0, so SELECT is needed only for another one.
  if (options_.DB != 0) {
    if (auto r = send({"SELECT", std::to_string(options_.DB)}); !r) return r.error();
  }
  return {};
}

// One command on the open connection; a broken connection is dropped so
// that the next command dials again.
Result<RedisReply> RedisClient::send(const std::vector<std::string>& args) {
  bool broken = false;
  Result<RedisReply> r = SendOn(ctx_, args, &broken);
  if (broken) {
    redisFree(ctx_);
    ctx_ = nullptr;
  }
  return r;
}

// The lock is held through the dial and the round trip, so replies cannot be mixed up between
// threads. A command that loses the connection is not repeated: its error is returned and the next
// call dials.
Result<RedisReply> RedisClient::Command(const std::vector<std::string>& args) {
  if (args.empty()) return Error("redis: empty command");
  std::lock_guard lk(mu_);
  if (!ctx_) {
    if (auto st = connect(); !st) {
      // A connection that failed AUTH or SELECT must not serve later commands, so it is closed.
      // `ctx_` is already null when the dial failed or `send` dropped the connection during
      // SELECT.
      if (ctx_) {
        redisFree(ctx_);
        ctx_ = nullptr;
      }
      return st.error();
    }
  }
  return send(args);
}

// Goes over the shared connection, so it waits for a command in progress and dials when needed.
Status RedisClient::Ping() {
  auto r = Command({"PING"});
  if (!r) return r.error();
  return {};
}

// Reads only `options_`, which does not change after construction, so it needs no lock. The budget
// applies to each wait separately, so the whole check can take longer than one budget. No SELECT
// is sent, as PING does not depend on the database.
Status RedisClient::Probe(std::chrono::milliseconds budget) const {
  auto c = Dial(options_, ToTimeval(budget), ToTimeval(budget));
  if (!c) return c.error();
  if (auto st = Authenticate(c->get(), options_); !st) return st;
  bool broken = false;
  if (auto r = SendOn(c->get(), {"PING"}, &broken); !r) return r.error();
  return {};
}

// --- settings text -------------------------------------------------------------

Result<std::shared_ptr<RedisClient>> createRedisClient(std::string_view text) {
  auto fields = comm::RedisTextFields(text);
  if (fields.size() < 2) {
    return Error("无效redis地址 需要" + std::string(kTextExample) + "当前 " + std::string(text));
  }
  std::printf("redis-format addr =>  %s\n", std::string(fields[0]).c_str());
  // Flushed so that the line appears at once even when stdout is a pipe or a file.
  std::fflush(stdout);
  RedisOptions o;
  o.Addr = std::string(fields[0]);
  if (!parseDecimal(fields[1], &o.DB)) return Error("非法redis数据库 id");
  // Credentials are read only when there are exactly four fields; otherwise both stay empty and no
  // AUTH is sent.
  if (fields.size() == 4) {
    o.Username = std::string(fields[2]);
    o.Password = std::string(fields[3]);
  }
  return std::make_shared<RedisClient>(std::move(o));
}

Result<std::shared_ptr<RedisClient>> NewRedisFromConfig(comm::NatsBus& bus,
                                                        std::string_view redisConfKey,
                                                        const std::vector<std::any>& options) {
  auto text = comm::RedisTextFromConfig(bus, redisConfKey, options);
  if (!text) return text.error();
  return createRedisClient(*text);
}

Result<std::shared_ptr<RedisClient>> NewRedisFromConfigDev(comm::NatsBus& bus,
                                                           std::string_view redisConfKey,
                                                           const std::vector<std::any>& options) {
  auto text = comm::RedisTextFromConfigDev(bus, redisConfKey, options);
  if (!text) return text.error();
  return createRedisClient(*text);
}

Result<std::shared_ptr<RedisClient>> NewRedisClient(comm::NatsBus& bus) {
  auto text = comm::RedisTextFromConfigDev(bus, "tessary-redis");
  if (!text) return text.error();
  auto client = createRedisClient(*text);
  // The parse error is dropped and the result is a success holding a null pointer, so callers must
  // test the pointer as well as the result.
  if (!client) return std::shared_ptr<RedisClient>();
  return std::move(*client);
}

}  // namespace tolva::db
