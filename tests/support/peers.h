// The real peers of a test run: nats-server with JetStream, FerretDB on
// SQLite (the MongoDB protocol), redis-server, and the development
// configuration service (tolva-configer), each on a free loopback port with
// its data in a private temporary folder. Nothing is mocked.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace tolva::testing {

// Paths of the programs built by this project.
std::string TolvaBinary();     // the service executable
std::string ConfigerBinary();  // the development configuration service

class Peers {
 public:
  struct Options {
    bool nats = true;
    bool mongo = true;
    bool redis = true;
    bool configer = true;  // needs nats
  };

  // Starts the chosen peers and waits until each answers; throws (failing
  // the test) when one does not come up.
  explicit Peers(Options options);
  Peers() : Peers(Options{}) {}
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Only the store (FerretDB), for tests that need nothing else.
  static Options MongoOnly() {
    return Options{.nats = false, .mongo = true, .redis = false, .configer = false};
  }

  // One set of all peers per test program, started on first use and stopped
  // when the program ends.
  static Peers& Shared();

  std::string NatsUrl() const { return "nats://127.0.0.1:" + std::to_string(nats_port_); }
  int nats_port() const { return nats_port_; }
  int mongo_port() const { return mongo_port_; }
  int redis_port() const { return redis_port_; }
  // A DSN in the form the service expects: database name, then a query part.
  std::string MongoDsn(const std::string& database) const;
  // The Redis settings text "host:port#db".
  std::string RedisText(int db = 0) const;

  // The values file the configuration service answers from (re-read on
  // every request, so tests may change it at any time).
  void SetConfig(const std::string& key, const std::string& value);
  void RemoveConfig(const std::string& key);

  const TempDir& dir() const { return dir_; }

  // Stops one started peer, and starts it again on the same port with the
  // same data (a peer going away and coming back, as the service sees it).
  enum class Peer { kNats, kMongo, kRedis };
  void Stop(Peer peer);
  void Restart(Peer peer);

 private:
  void WriteConfigFile();
  void StartNats();
  void StartMongo();
  void StartRedis();

  TempDir dir_;
  int nats_port_ = 0, mongo_port_ = 0, redis_port_ = 0;
  std::map<std::string, std::string> config_;
  std::unique_ptr<Process> nats_, mongo_, redis_, configer_;
};

}  // namespace tolva::testing
