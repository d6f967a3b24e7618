// What the process writes on one of its descriptors (1: standard output,
// 2: standard error), sent into a private file while the capture lives,
// readable at any moment.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/process.h"

namespace tolva::testing {

class CapturedOutput {
 public:
  explicit CapturedOutput(int fd = 1) : fd_(fd), path_(dir_.Join("captured")) {
    FlushStreams();
    saved_ = ::dup(fd_);
    int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved_ < 0 || f < 0) throw std::runtime_error("capture: cannot redirect");
    ::dup2(f, fd_);
    ::close(f);
  }
  ~CapturedOutput() { Finish(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // What was written so far.
  std::string Text() const {
    if (saved_ < 0) return text_;
    FlushStreams();
    return ReadFile(path_);
  }
  // Puts the descriptor back; answers everything written meanwhile.
  std::string Finish() {
    if (saved_ >= 0) {
      text_ = Text();
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    return text_;
  }

 private:
  static void FlushStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
  }

  TempDir dir_;
  int fd_;
  std::string path_;
  int saved_ = -1;
  std::string text_;
};

}  // namespace tolva::testing
