// Memory of the HTTP service under parallel uploads over its body limit:
// 32 uploads of 60 MiB at once (limit 32 MiB), once with a declared length
// and once chunked, each against a fresh service process on 127.0.0.1. For
// each it prints the service's peak resident memory (VmHWM, reset once the
// service is idle) above its idle memory, side by side with the bound of
// 100 MiB, the answers the uploads got, and how a client asking for an
// ordinary route meanwhile fared. Prints figures; it is not a test and gates
// nothing. Every exchange has a deadline and the whole run ends within
// about three minutes.
//
//   build/bench/tolva_upload_rss_bench [uploads] [MiB per upload]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/register.h"
#include "api/service.h"
#include "support/http_client.h"
#include "support/upload_client.h"

extern char** environ;

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr double kBoundMiB = 100;
constexpr int64_t kBodyLimit = 32ll << 20;

// The service side: serves until its standard input closes.
int Serve() {
  conf::AppConf app;
  app.Name = "tolva";
  app.Jwt.Realm = "bench";
  app.Jwt.Key = "upload-bench-signing-key";
  app.Jwt.TimeoutHour = 24;
  app.SessionKey = "bench-sess-1";
  app.MaxBodyBytes = kBodyLimit;
  auto svc = api::NewHttpService(app, nullptr, nullptr, api::routes::RegRouters);
  if (!svc.ok()) {
    std::fprintf(stderr, "%s\n", svc.error().message().c_str());
    return 1;
  }
  (*svc)->ListenOn("127.0.0.1");
  std::thread server([&] { (void)(*svc)->Run(); });
  if (!(*svc)->WaitListening(std::chrono::seconds(10))) return 1;
  std::fprintf(stderr, "PORT %d\n", (*svc)->BoundPort());
  std::fflush(stderr);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  (*svc)->Stop();
  server.join();
  return 0;
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM").
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  double kb = 0;
  while (in >> name) {
    if (name == key + ":") {
      in >> kb;
      return kb / 1024;
    }
    std::getline(in, name);
  }
  return -1;
}

// A service process, its standard output dropped.
struct Child {
  pid_t pid = -1;
  int in = -1;  // its standard input; closing it stops the service
  int port = 0;

  bool Start(const char* self) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    char serve[] = "serve";
    char* argv[] = {const_cast<char*>(self), serve, nullptr};
    int rc = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    if (rc != 0) return false;
    FILE* err = ::fdopen(from[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, err)) {
      if (std::sscanf(line, "PORT %d", &port) == 1) break;
      std::fputs(line, stderr);
    }
    // The rest of its standard error (nothing, normally) is left unread.
    return port > 0;
  }
  void Stop() {
    if (in >= 0) ::close(in);
    in = -1;
    for (int i = 0; i < 100 && pid > 0; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct Row {
  std::string mode;
  std::map<int, int> answers;  // status -> uploads (0: no answer)
  double sent_mib = 0;
  double idle_mib = 0, peak_mib = 0;
  int asked = 0, answered = 0;
  double worst_ms = 0;
};

Row Run(const char* self, const std::string& mode, bool chunked, int uploads, uint64_t bytes) {
  Row row;
  row.mode = mode;
  Child child;
  if (!child.Start(self)) {
    std::fprintf(stderr, "the service did not start\n");
    child.Stop();
    return row;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  row.idle_mib = StatusMiB(child.pid, "VmRSS");
  // The peak from here on (start-up has its own).
  std::ofstream("/proc/" + std::to_string(child.pid) + "/clear_refs") << "5";

  std::atomic<bool> uploading{true};
  std::thread probe([&] {
    while (uploading.load()) {
      auto began = Clock::now();
      testing::HttpResponse r = testing::Http(child.port, "GET", "/tolva/units/list");
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      ++row.asked;
      row.answered += r.status == 200;
      row.worst_ms = std::max(row.worst_ms, ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<int> status(static_cast<size_t>(uploads));
  std::vector<uint64_t> sent(static_cast<size_t>(uploads));
  std::vector<std::thread> clients;
  for (int i = 0; i < uploads; ++i) {
    clients.emplace_back([&, i] {
      testing::StreamingClient c(child.port);
      if (c.Send(testing::StreamingClient::Head("/tolva/units/create", bytes, chunked))) {
        if (c.SendBody(bytes, chunked, std::chrono::seconds(60)) && chunked) c.EndChunks();
      }
      status[static_cast<size_t>(i)] = c.Status(std::chrono::seconds(10));
      sent[static_cast<size_t>(i)] = c.sent();
    });
  }
  for (auto& t : clients) t.join();
  uploading = false;
  probe.join();
  row.peak_mib = StatusMiB(child.pid, "VmHWM");
  for (int i = 0; i < uploads; ++i) {
    ++row.answers[status[static_cast<size_t>(i)]];
    row.sent_mib += static_cast<double>(sent[static_cast<size_t>(i)]) / (1 << 20);
  }
  child.Stop();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return Serve();
  int uploads = argc > 1 ? std::atoi(argv[1]) : 32;
  uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 60;
  // Bounded in time whatever happens.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(3));
    std::fprintf(stderr, "upload bench: out of time\n");
    std::_Exit(2);
  }).detach();
  std::string self = "/proc/self/exe";
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) self.assign(path, static_cast<size_t>(n));

  std::printf("== %d parallel uploads of %llu MiB, body limit %lld MiB, loopback\n", uploads,
              static_cast<unsigned long long>(mib), static_cast<long long>(kBodyLimit >> 20));
  std::printf("%-9s %-22s %12s %10s %16s %9s   %s\n", "body", "answers", "client sent", "idle RSS",
              "peak over idle", "bound", "ordinary requests meanwhile");
  std::fflush(stdout);
  for (bool chunked : {false, true}) {
    Row row = Run(self.c_str(), chunked ? "chunked" : "declared", chunked, uploads, mib << 20);
    std::string answers;
    for (const auto& [code, count] : row.answers) {
      answers += (code == 0 ? std::string("none") : std::to_string(code)) + " x" +
                 std::to_string(count) + " ";
    }
    double over = row.peak_mib - row.idle_mib;
    std::printf(
        "%-9s %-22s %8.1f MiB %6.1f MiB %12.1f MiB %5.0f MiB %s   %d/%d answered, worst %.1f ms\n",
        row.mode.c_str(), answers.c_str(), row.sent_mib, row.idle_mib, over, kBoundMiB,
        over < kBoundMiB ? "within" : "OVER", row.answered, row.asked, row.worst_ms);
    std::fflush(stdout);
  }
  return 0;
}
