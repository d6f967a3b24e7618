// JsonFormatter: turns one spdlog record into one JSON line of the service's
// log format. Keys, in order: "level", "timestamp" (local time,
// YYYY-MM-DD HH:MM:SS), "caller" (when asked for), "message", the service
// field ("service" or "service_name"), and "stacktrace" (when asked for, at
// level error and above). Every text is escaped so that an entry is always
// exactly one line, whatever bytes the message holds.
#pragma once

#include <spdlog/formatter.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace tolva::log {

struct JsonLayout {
  bool caller = false;      // write "caller" from the record's source location
  std::string service_key;  // "service" or "service_name"
  std::string service_value;
  bool stacktrace = false;  // write "stacktrace" at error and above
};

class JsonFormatter final : public spdlog::formatter {
 public:
  explicit JsonFormatter(JsonLayout layout);

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  JsonLayout layout_;
  std::string service_field_;  // the escaped `,"key":"value"` written on every entry
  // The formatter runs under its sink's lock, so the last second's text can
  // be kept here and reused.
  std::time_t cached_second_ = -1;
  std::string cached_time_;
};

// The lowercase level name of the log format ("info", "error", ...).
std::string_view LevelName(int spdlog_level);

// Appends `s` as the inside of a JSON string: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 replaced by U+FFFD.
void AppendJsonEscaped(spdlog::memory_buf_t& dest, std::string_view s);

// The stack of the entry being written by this thread, set by the logging
// call around the write (the spdlog record has no room for it).
void SetEntryStack(const std::string* stack);

}  // namespace tolva::log
