// tolva-configer: answers configuration requests on the bus for development
// and tests, standing in for the makers' configuration service.
//
//   tolva-configer -nats <url>[,<url>...] -file <values.yaml>
//
// -nats takes one server or a comma-separated list, as the service's
// Nats.Url does.
//
// It answers ReqConfiger {"Name": key} on "request.configer" and
// "request.configer.dev" with a NatsResponse whose Result is the value as
// a JSON string, or ErrorNo 404 for an unknown key. Values come from the
// YAML file (a flat map key -> text, read again for every request, so it
// may be edited while the tool runs) and from the environment, which wins:
// CONFIGER_<KEY>, the key upper-cased with "-" and "." written as "_"
// (CONFIGER_TESSARY_MONGO). Values are never printed: they hold passwords.
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/text.h"
#include "comm/nats.h"
#include "comm/nats_config.h"
#include "flags.h"

namespace {

using tolva::Error;
using tolva::Result;
using namespace tolva::comm;

struct Args {
  std::string nats;
  std::string file;
};

constexpr const char* kUsage =
    "usage: tolva-configer -nats <url>[,<url>...] -file <values.yaml>\n"
    "  Answers configuration requests (request.configer, request.configer.dev) on the\n"
    "  bus for development and tests: each key's value from the YAML file (read\n"
    "  again for every request), or from CONFIGER_<KEY> in the environment, which\n"
    "  wins (CONFIGER_TESSARY_MONGO for tessary-mongo).\n"
    "  -nats   one NATS server or a comma-separated list\n"
    "  -file   the values file, a flat map key -> text\n"
    "  -h, -help   this text\n";

void usage() { std::fputs(kUsage, stderr); }

// The arguments, or nothing after saying on standard error what is wrong
// with them.
std::optional<Args> parseArgs(int argc, char** argv) {
  std::string error;
  auto flags = tolva::tools::ReadFlags(argc, argv, {"h", "help"}, error);
  if (!flags) {
    std::fprintf(stderr, "tolva-configer: %s\n", error.c_str());
    return std::nullopt;
  }
  Args a;
  for (const tolva::tools::Flag& f : *flags) {
    if (f.name == "h" || f.name == "help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (f.name == "nats") {
      a.nats = f.value;
    } else if (f.name == "file") {
      a.file = f.value;
    } else {
      std::fprintf(stderr, "tolva-configer: flag provided but not defined: -%s\n", f.name.c_str());
      return std::nullopt;
    }
  }
  if (a.file.empty()) {
    std::fprintf(stderr, "tolva-configer: -file is missing\n");
    return std::nullopt;
  }
  return a;
}

// Connects with the bus library, whose connection lines (the failure among
// them) go to standard error here: this tool's standard output holds only
// its listening line.
Result<std::shared_ptr<NatsBus>> connectBus(const std::string& url) {
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  if (saved >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  auto bus = NewNatsBus(url, -1, 1, {});
  std::fflush(stdout);
  if (saved >= 0) {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  return bus;
}

std::string envName(const std::string& key) {
  std::string name = "CONFIGER_";
  for (char c : key) {
    if (c == '-' || c == '.') {
      name += '_';
    } else {
      name += tolva::UpperAscii(c);
    }
  }
  return name;
}

struct Lookup {
  int code = 200;  // 200 found, 404 unknown key, 500 unreadable file
  std::string value;
  std::string reason;
};

Lookup lookup(const std::string& file, const std::string& key) {
  if (const char* env = std::getenv(envName(key).c_str()); env && *env) return {200, env, ""};
  YAML::Node root;
  try {
    root = YAML::LoadFile(file);
  } catch (const std::exception& e) {
    return {500, "", std::string("cannot read the values file: ") + e.what()};
  }
  if (root.IsMap()) {
    for (const auto& kv : root) {
      if (kv.first.IsScalar() && kv.first.Scalar() == key && kv.second.IsScalar()) {
        return {200, kv.second.Scalar(), ""};
      }
    }
  }
  return {404, "", "no configuration value for key \"" + key + "\""};
}

std::string answer(const std::string& file, std::string_view request) {
  ReqConfiger req;
  NatsResponse resp;
  if (auto st = JsonOut(&req).Decode(request); !st) {
    resp.ErrorNo = 400;
    resp.ErrorDesc = st.error().message();
  } else {
    Lookup l = lookup(file, req.Name);
    resp.ErrorNo = l.code;
    resp.ErrorDesc = l.reason;
    if (l.code == 200) resp.Result = JsonQuote(l.value);
  }
  return JsonIn(resp).text();
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) {
    usage();
    return 2;
  }
  // The signals are taken by sigwait below; block them before the client
  // starts its threads so that none of those receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto bus = connectBus(args->nats);
  if (!bus) {
    std::fprintf(stderr, "tolva-configer: cannot join the bus: %s\n",
                 bus.error().message().c_str());
    return 1;
  }
  // Nobody runs a bus loop here: take the connection events as they come.
  std::thread events([b = *bus] {
    while (b->reconnChan().Receive()) {
    }
  });

  auto handler = [bus = *bus, file = args->file](natsMsg* msg) {
    const char* reply = natsMsg_GetReply(msg);
    if (!reply || !*reply) return;
    std::string out =
        answer(file, std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
    if (auto st = bus->Publish(reply, out); !st) {
      std::fprintf(stderr, "tolva-configer: cannot reply: %s\n", st.error().message().c_str());
    }
  };
  auto sub = (*bus)->Subscribe(kConfigSubject, handler);
  auto sub_dev = (*bus)->Subscribe(kConfigDevSubject, handler);
  if (!sub || !sub_dev) {
    std::fprintf(stderr, "tolva-configer: cannot subscribe: %s\n",
                 (!sub ? sub.error() : sub_dev.error()).message().c_str());
    return 1;
  }
  if (auto st = (*bus)->Flush(std::chrono::seconds(10)); !st) {
    std::fprintf(stderr, "tolva-configer: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("tolva-configer listening on %s (%s, %s)\n", MaskNatsUrl((*bus)->url()).c_str(),
              std::string(kConfigSubject).c_str(), std::string(kConfigDevSubject).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  sub->reset();
  sub_dev->reset();
  (*bus)->reconnChan().Close();
  events.join();
  return 0;
}
