// A JetStream cluster of nats-server nodes on loopback for tests: each
// node has a client port, a route port and a store folder of its own, all
// fixed for the cluster's life, so a node can be stopped or killed and
// started again as the same member. Nothing is mocked. One thread at a
// time may use it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace tolva::testing {

class NatsCluster {
 public:
  // Starts `nodes` nodes (named "n1", "n2", ...) routed to each other and
  // waits until JetStream answers on every one (a meta leader is elected);
  // throws when the cluster does not come up.
  explicit NatsCluster(int nodes = 3);
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  int port(int i) const { return nodes_[i].port; }
  std::string Url(int i) const;
  // Every node's URL, comma-separated: the server list clients are given.
  std::string Urls() const;
  // The node's server name ("n1" for node 0).
  std::string Name(int i) const { return "n" + std::to_string(i + 1); }
  // The index of the node called `name`; nothing when no node is.
  std::optional<int> IndexOf(const std::string& name) const;

  bool running(int i) const;
  // A clean shutdown (SIGTERM; the node's store is written out).
  void Stop(int i);
  // A crash (SIGKILL).
  void Kill(int i);
  // Starts a stopped or killed node again with its ports and store; waits
  // until it accepts clients.
  void Start(int i);

  // Waits until JetStream answers an account request through every running
  // node; false on time-out.
  bool WaitJetStream(std::chrono::milliseconds timeout) const;
  // The node leading `stream`, asked through any running node; nothing
  // while the stream has no leader (or does not exist).
  std::optional<int> StreamLeader(const std::string& stream) const;
  // The node leading the durable `consumer` of `stream`; nothing while it
  // has no leader (or does not exist).
  std::optional<int> ConsumerLeader(const std::string& stream, const std::string& consumer) const;
  // Waits until `stream` has a leader on a running node other than
  // `not_on` (-1: any); the leader's index.
  std::optional<int> WaitStreamLeader(const std::string& stream, std::chrono::milliseconds timeout,
                                      int not_on = -1) const;

  // The node's output, for a failing test's message.
  std::string Output(int i) const;

 private:
  struct Node {
    int port = 0;
    int route_port = 0;
    std::string conf;
    std::unique_ptr<Process> process;
    int starts = 0;
  };
  void WriteConf(int i);

  TempDir dir_;
  std::vector<Node> nodes_;
};

}  // namespace tolva::testing
