// Child processes for tests: the real peers and the real tolva executable.
// Every child is killed when the test program dies (PR_SET_PDEATHSIG), so a
// crashed or failed test never leaves a server running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolva::testing {

using Env = std::map<std::string, std::string>;

// A free TCP port on 127.0.0.1 (bound once and released).
int FreePort();

// A socket listening on a free port of 127.0.0.1 (SO_REUSEADDR set), its
// port in `port`; throws std::runtime_error "<who>: no port" when it
// cannot listen.
int ListenOnLoopback(const std::string& who, int& port, int backlog = 16);

// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// A fresh directory under the system temporary folder, removed by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes text into a file in the directory and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A running child whose standard output and error go to files. The
// destructor stops it (SIGTERM, then SIGKILL after a grace period).
class Process {
 public:
  // argv[0] is looked up on PATH. `env` entries are added to (or, when the
  // value is empty, removed from) the test program's environment.
  Process(std::vector<std::string> argv, const Env& env, std::string out_path, std::string err_path,
          std::string cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; the exit status, or 128+signal, or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  void Stop();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard output holds `text`; false on time-out or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

struct RunResult {
  int status = -1;  // exit status, 128+signal, or -1 on time-out
  std::string out;
  std::string err;
};

// Runs a command to completion (killed after `timeout`) and returns its
// exit status and output.
RunResult Run(std::vector<std::string> argv, const Env& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30), std::string cwd = "");

std::string ReadFile(const std::string& path);

}  // namespace tolva::testing
