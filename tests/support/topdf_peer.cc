/*
 * Runs the converter as a child process and holds the constructor until its port accepts
 * connections, it exits, or two minutes pass; the last two throw with the child's output.
 */
#include "support/topdf_peer.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tolva::testing {

std::string TopdfBinary() {
  const char* v = std::getenv("TOLVA_TOPDF_BIN");
  return (v && *v) ? v : TOLVA_BUILD_DIR "/tolva-topdf";
}

TopdfPeer::TopdfPeer() : port_(FreePort()) {
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{TopdfBinary(), "-listen", "127.0.0.1:" + std::to_string(port_),
                               "-timeout", "60"},
      Env{{"TMPDIR", dir_.path()}}, dir_.Join("topdf.out"), dir_.Join("topdf.err"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool up = false;
  // Short waits of 200 ms let the loop notice a converter that has exited, instead of sitting out
  // the full deadline.
  while (!up && proc_->running() && std::chrono::steady_clock::now() < deadline) {
    up = WaitForPort(port_, std::chrono::milliseconds(200));
  }
  if (!up) {
    throw std::runtime_error("tolva-topdf did not start on port " + std::to_string(port_) +
                             "; its output: " + proc_->Stdout() + proc_->Stderr());
  }
}

TopdfPeer::~TopdfPeer() { proc_.reset(); }

}  // namespace tolva::testing
