/*
 * Starts real NATS, FerretDB and Redis servers, and the configer, as child processes on loopback
 * ports. The constructor brings the chosen servers up first, then writes the configuration file
 * and starts the configer, which needs both that file and the NATS address. Ports and the folder
 * dir_ belong to the object rather than to a process, so Restart brings a server back at the same
 * address.
 */
#include "support/peers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tolva::testing {
namespace {

constexpr auto kStartWait = std::chrono::seconds(30);

std::string Program(const char* env_name, const char* fallback) {
  const char* v = std::getenv(env_name);
  // A variable that is set but empty counts as unset.
  return (v && *v) ? v : fallback;
}

void RequireUp(Process& p, int port, const std::string& what) {
  auto deadline = std::chrono::steady_clock::now() + kStartWait;
  bool up = false;
  // Probing in short slices lets the loop notice a process that has died, so a failed start is
  // reported with its output at once instead of after the full wait.
  while (!up && p.running() && std::chrono::steady_clock::now() < deadline) {
    up = WaitForPort(port, std::chrono::milliseconds(200));
  }
  if (!up) {
    throw std::runtime_error(what + " did not start on port " + std::to_string(port) +
                             "; its output: " + p.Stdout() + p.Stderr());
  }
}

std::string YamlQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Inside double quotes YAML treats a backslash as the start of an escape, so both characters
    // get one in front: a"b\c is written as "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string TolvaBinary() { return Program("TOLVA_BIN", TOLVA_BUILD_DIR "/tolva"); }
std::string ConfigerBinary() {
  return Program("TOLVA_CONFIGER_BIN", TOLVA_BUILD_DIR "/tolva-configer");
}

void Peers::StartNats() {
  // The store directory stays the same across restarts, so streams with file storage survive them.
  std::filesystem::create_directories(dir_.Join("nats"));
  nats_ = std::make_unique<Process>(
      std::vector<std::string>{"nats-server", "-a", "127.0.0.1", "-p", std::to_string(nats_port_),
                               "-js", "-sd", dir_.Join("nats")},
      Env{}, dir_.Join("nats.out"), dir_.Join("nats.err"));
  RequireUp(*nats_, nats_port_, "nats-server");
}

void Peers::StartMongo() {
  std::filesystem::create_directories(dir_.Join("ferretdb"));
  mongo_ = std::make_unique<Process>(
      std::vector<std::string>{Program("TOLVA_FERRETDB", "ferretdb"), "--handler=sqlite",
                               "--sqlite-url=file:" + dir_.Join("ferretdb") + "/",
                               "--listen-addr=127.0.0.1:" + std::to_string(mongo_port_),
                               "--state-dir=" + dir_.Join("ferretdb"), "--debug-addr=-",
                               "--telemetry=disable", "--log-level=error"},
      Env{{"DO_NOT_TRACK", "1"}}, dir_.Join("ferretdb.out"), dir_.Join("ferretdb.err"));
  RequireUp(*mongo_, mongo_port_, "ferretdb");
}

void Peers::StartRedis() {
  // An empty --save turns snapshots off, so a restarted Redis comes back without its earlier data.
  redis_ = std::make_unique<Process>(
      std::vector<std::string>{"redis-server", "--bind", "127.0.0.1", "--port",
                               std::to_string(redis_port_), "--save", "", "--dir", dir_.path()},
      Env{}, dir_.Join("redis.out"), dir_.Join("redis.err"));
  RequireUp(*redis_, redis_port_, "redis-server");
}

void Peers::Stop(Peer peer) {
  // Resetting the pointer destroys the Process and ends its child, while the port number stays for
  // Restart. Stopping a peer that is already stopped does nothing.
  switch (peer) {
    case Peer::kNats:
      nats_.reset();
      break;
    case Peer::kMongo:
      mongo_.reset();
      break;
    case Peer::kRedis:
      redis_.reset();
      break;
  }
}

void Peers::Restart(Peer peer) {
  // The old process has to be gone first: the Start methods construct the new one before the
  // assignment drops the old, and both would want the same port.
  Stop(peer);
  switch (peer) {
    case Peer::kNats:
      // The constructor assigns a port only to the peers it was asked for, so a zero port here
      // means there is nothing to start.
      if (nats_port_) StartNats();
      break;
    case Peer::kMongo:
      if (mongo_port_) StartMongo();
      break;
    case Peer::kRedis:
      if (redis_port_) StartRedis();
      break;
  }
}

Peers::Peers(Options o) {
  if (o.nats) {
    nats_port_ = FreePort();
    StartNats();
  }
  if (o.mongo) {
    mongo_port_ = FreePort();
    StartMongo();
  }
  if (o.redis) {
    redis_port_ = FreePort();
    StartRedis();
  }
  // The configer is reached through NATS, so without NATS it is left out even when asked for.
  if (o.configer && o.nats) {
    if (o.mongo) config_["tessary-mongo"] = MongoDsn("tolva");
    if (o.redis) config_["tessary-redis"] = RedisText();
    WriteConfigFile();
    configer_ =
        std::make_unique<Process>(std::vector<std::string>{ConfigerBinary(), "-nats", NatsUrl(),
                                                           "-file", dir_.Join("configer.yaml")},
                                  Env{}, dir_.Join("configer.out"), dir_.Join("configer.err"));
    // Readiness is taken from the program's own output here, not from a port probe as for the
    // servers.
    if (!configer_->WaitForOutput("listening", kStartWait)) {
      throw std::runtime_error("tolva-configer did not start; its output: " + configer_->Stdout() +
                               configer_->Stderr());
    }
  }
}

Peers::~Peers() {
  // Stop in reverse order of start; each Process destructor waits for its child.
  configer_.reset();
  redis_.reset();
  mongo_.reset();
  nats_.reset();
}

Peers& Peers::Shared() {
  static Peers* peers = new Peers();  // stopped by the atexit hook below
  static bool hooked = [] {
    // A static local needs no capture, so the lambda converts to the plain function pointer atexit
    // takes. The static flag around it registers the hook once; a second one would delete the
    // object twice.
    std::atexit([] { delete peers; });
    return true;
  }();
  (void)hooked;
  return *peers;
}

std::string Peers::MongoDsn(const std::string& database) const {
  return "mongodb://127.0.0.1:" + std::to_string(mongo_port_) + "/" + database +
         "?authSource=admin";
}

std::string Peers::RedisText(int db) const {
  return "127.0.0.1:" + std::to_string(redis_port_) + "#" + std::to_string(db);
}

void Peers::SetConfig(const std::string& key, const std::string& value) {
  config_[key] = value;
  WriteConfigFile();
}

void Peers::RemoveConfig(const std::string& key) {
  config_.erase(key);
  WriteConfigFile();
}

void Peers::WriteConfigFile() {
  std::string tmp = dir_.Join("configer.yaml.tmp");
  {
    // The inner block closes the stream, and so flushes it, before the rename. Renaming within one
    // folder swaps the file in a single step, so a reader finds either the old text or the new,
    // not half of one.
    std::ofstream out(tmp);
    for (const auto& [k, v] : config_) out << YamlQuote(k) << ": " << YamlQuote(v) << "\n";
  }
  std::filesystem::rename(tmp, dir_.Join("configer.yaml"));
}

}  // namespace tolva::testing
