#include "support/nats_cluster.h"

#include <nats/nats.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolva::testing {
namespace {

constexpr auto kNodeStartWait = std::chrono::seconds(20);
constexpr auto kClusterWait = std::chrono::seconds(30);

// A short-lived client connection to one node, without reconnection.
struct Client {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  explicit Client(const std::string& url) {
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return;
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetAllowReconnect(opts, false);
    natsOptions_SetTimeout(opts, 1000);
    if (natsConnection_Connect(&nc, opts) == NATS_OK) {
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.Wait = 2000;
      if (natsConnection_JetStream(&js, nc, &jo) != NATS_OK) js = nullptr;
    } else {
      nc = nullptr;
    }
    natsOptions_Destroy(opts);
  }
  ~Client() {
    if (js) jsCtx_Destroy(js);
    if (nc) natsConnection_Destroy(nc);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
};

}  // namespace

NatsCluster::NatsCluster(int nodes) : nodes_(nodes) {
  // A free port is only free when it is picked: another test program may
  // bind it before the node does, which then ends at once with "address
  // already in use". The whole cluster is then laid out again on new ports
  // (each node's routes name the others').
  constexpr int kLayouts = 3;
  for (int layout = 1;; ++layout) {
    for (auto& n : nodes_) {
      n.port = FreePort();
      n.route_port = FreePort();
    }
    for (int i = 0; i < size(); ++i) WriteConf(i);
    try {
      for (int i = 0; i < size(); ++i) Start(i);
      break;
    } catch (const std::runtime_error& e) {
      if (layout == kLayouts ||
          std::string(e.what()).find("address already in use") == std::string::npos) {
        throw;
      }
      for (int i = 0; i < size(); ++i) Kill(i);
    }
  }
  if (!WaitJetStream(kClusterWait)) {
    std::string out;
    for (int i = 0; i < size(); ++i) out += "\n--- " + Name(i) + "\n" + Output(i);
    throw std::runtime_error("the NATS cluster's JetStream did not come up:" + out);
  }
}

NatsCluster::~NatsCluster() {
  for (auto& n : nodes_) n.process.reset();
}

void NatsCluster::WriteConf(int i) {
  Node& n = nodes_[i];
  std::string routes;
  for (int j = 0; j < size(); ++j) {
    if (j == i) continue;
    if (!routes.empty()) routes += ", ";
    routes += "\"nats-route://127.0.0.1:" + std::to_string(nodes_[j].route_port) + "\"";
  }
  std::string store = dir_.Join(Name(i));
  std::filesystem::create_directories(store);
  std::ostringstream conf;
  conf << "server_name: " << Name(i) << "\n"
       << "listen: \"127.0.0.1:" << n.port << "\"\n"
       << "jetstream { store_dir: \"" << store << "\" }\n"
       << "cluster {\n"
       << "  name: \"tolva-test\"\n"
       << "  listen: \"127.0.0.1:" << n.route_port << "\"\n"
       << "  routes: [" << routes << "]\n"
       << "}\n";
  n.conf = dir_.WriteFile(Name(i) + ".conf", conf.str());
}

std::string NatsCluster::Url(int i) const {
  return "nats://127.0.0.1:" + std::to_string(nodes_[i].port);
}

std::string NatsCluster::Urls() const {
  std::string out;
  for (int i = 0; i < size(); ++i) {
    if (i) out += ',';
    out += Url(i);
  }
  return out;
}

std::optional<int> NatsCluster::IndexOf(const std::string& name) const {
  for (int i = 0; i < size(); ++i) {
    if (Name(i) == name) return i;
  }
  return std::nullopt;
}

bool NatsCluster::running(int i) const { return nodes_[i].process && nodes_[i].process->running(); }

void NatsCluster::Stop(int i) {
  Node& n = nodes_[i];
  if (!n.process) return;
  n.process->Signal(SIGTERM);
  n.process->Wait(std::chrono::seconds(10));
  n.process.reset();
}

void NatsCluster::Kill(int i) {
  Node& n = nodes_[i];
  if (!n.process) return;
  n.process->Signal(SIGKILL);
  n.process->Wait(std::chrono::seconds(10));
  n.process.reset();
}

void NatsCluster::Start(int i) {
  Node& n = nodes_[i];
  if (n.process) return;
  ++n.starts;
  const std::string base = dir_.Join(Name(i) + "." + std::to_string(n.starts));
  n.process = std::make_unique<Process>(std::vector<std::string>{"nats-server", "-c", n.conf},
                                        Env{}, base + ".out", base + ".err");
  auto deadline = std::chrono::steady_clock::now() + kNodeStartWait;
  bool up = false;
  while (!up && n.process->running() && std::chrono::steady_clock::now() < deadline) {
    up = WaitForPort(n.port, std::chrono::milliseconds(200));
  }
  if (!up) {
    throw std::runtime_error("nats-server " + Name(i) + " did not start on port " +
                             std::to_string(n.port) + ": " + Output(i));
  }
}

bool NatsCluster::WaitJetStream(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < size(); ++i) {
    if (!running(i)) continue;
    for (;;) {
      bool answered = false;
      {
        Client c(Url(i));
        jsAccountInfo* info = nullptr;
        if (c.js && js_GetAccountInfo(&info, c.js, nullptr, nullptr) == NATS_OK) {
          jsAccountInfo_Destroy(info);
          answered = true;
        }
      }
      if (answered) break;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return true;
}

std::optional<int> NatsCluster::StreamLeader(const std::string& stream) const {
  for (int i = 0; i < size(); ++i) {
    if (!running(i)) continue;
    Client c(Url(i));
    if (!c.js) continue;
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, c.js, stream.c_str(), nullptr, nullptr) != NATS_OK) continue;
    std::optional<int> leader;
    if (si->Cluster && si->Cluster->Leader) leader = IndexOf(si->Cluster->Leader);
    jsStreamInfo_Destroy(si);
    if (leader) return leader;
  }
  return std::nullopt;
}

std::optional<int> NatsCluster::ConsumerLeader(const std::string& stream,
                                               const std::string& consumer) const {
  for (int i = 0; i < size(); ++i) {
    if (!running(i)) continue;
    Client c(Url(i));
    if (!c.js) continue;
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, c.js, stream.c_str(), consumer.c_str(), nullptr, nullptr) !=
        NATS_OK) {
      continue;
    }
    std::optional<int> leader;
    if (ci->Cluster && ci->Cluster->Leader) leader = IndexOf(ci->Cluster->Leader);
    jsConsumerInfo_Destroy(ci);
    if (leader) return leader;
  }
  return std::nullopt;
}

std::optional<int> NatsCluster::WaitStreamLeader(const std::string& stream,
                                                 std::chrono::milliseconds timeout,
                                                 int not_on) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<int> leader = StreamLeader(stream);
    if (leader && *leader != not_on && running(*leader)) return leader;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string NatsCluster::Output(int i) const {
  const Node& n = nodes_[i];
  return n.process ? n.process->Stdout() + n.process->Stderr() : "(not running)";
}

}  // namespace tolva::testing
