// RotatingFileSink: the log file of the configured logger. Entries are
// appended through a buffer; before an entry would take the file past
// `max_bytes` the file is renamed to "<stem>-<UTC time>.<ext>"
// (e.g. tolva-2024-05-01T08-30-00.123.log) and a fresh file is started.
// Rotated files beyond the newest `max_files`, and those older than
// `max_age`, are deleted. Nothing is compressed.
//
// A file that cannot be opened or written is reported once on standard
// error; entries that cannot be written are dropped, and the sink tries to
// open the file again on the next entry.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tolva::log {

struct RotationPolicy {
  uint64_t max_bytes = 128ull << 20;  // rotate before a file would exceed this; 0: 128 MB
  size_t max_files = 30;              // rotated files kept; 0 keeps all
  std::chrono::seconds max_age = std::chrono::hours(24 * 7);  // 0 keeps any age
};

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates the file's folder and opens the file for appending. Whether that
  // worked is told by open_error().
  RotatingFileSink(std::string path, RotationPolicy policy);
  ~RotatingFileSink() override;

  // Empty when the file is open; otherwise the OS reason it is not.
  std::string open_error();
  // Flushes and closes the file for good: later entries are dropped. Used
  // when the logger that owns the sink is replaced.
  void Close();

  const std::string& path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool openFile();
  void rotate();
  void removeOld();
  void reportOnce(const std::string& what, int err);

  std::string path_;
  RotationPolicy policy_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  bool closed_ = false;
  bool reported_ = false;
  std::string open_error_;
};

}  // namespace tolva::log
