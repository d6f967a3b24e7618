#include "log/json_formatter.h"

#include <spdlog/details/log_msg.h>

#include <chrono>

#include "base/text.h"
#include "base/time.h"

namespace tolva::log {
namespace {

// Not owned: the string must stay alive until it is replaced or cleared with null.
thread_local const std::string* entry_stack = nullptr;

void Put(spdlog::memory_buf_t& d, std::string_view s) { d.append(s.data(), s.data() + s.size()); }

}  // namespace

void SetEntryStack(const std::string* stack) { entry_stack = stack; }

std::string_view LevelName(int level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warn";
    case spdlog::level::err:
      return "error";
    default:
      return "fatal";
  }
}

void AppendJsonEscaped(spdlog::memory_buf_t& d, std::string_view s) {
  AppendJsonText<JsonForm::kPlain>(d, s);
}

JsonFormatter::JsonFormatter(JsonLayout layout) : layout_(std::move(layout)) {
  spdlog::memory_buf_t b;
  Put(b, ",\"");
  AppendJsonEscaped(b, layout_.service_key);
  Put(b, "\":\"");
  AppendJsonEscaped(b, layout_.service_value);
  b.push_back('"');
  service_field_.assign(b.data(), b.size());
}

std::unique_ptr<spdlog::formatter> JsonFormatter::clone() const {
  // The copy starts with its own time cache and shares no state with this one.
  return std::make_unique<JsonFormatter>(layout_);
}

void JsonFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& d) {
  std::time_t sec = std::chrono::system_clock::to_time_t(msg.time);
  if (sec != cached_second_) {
    cached_time_ = FormatSeconds(sec, "%Y-%m-%d %H:%M:%S", Zone::kLocal);
    cached_second_ = sec;
  }
  Put(d, "{\"level\":\"");
  Put(d, LevelName(msg.level));
  Put(d, "\",\"timestamp\":\"");
  Put(d, cached_time_);
  if (layout_.caller && !msg.source.empty()) {
    Put(d, "\",\"caller\":\"");
    AppendJsonEscaped(d, msg.source.filename);
    d.push_back(':');
    fmt::format_int line(msg.source.line);
    d.append(line.data(), line.data() + line.size());
  }
  Put(d, "\",\"message\":\"");
  AppendJsonEscaped(d, std::string_view(msg.payload.data(), msg.payload.size()));
  d.push_back('"');
  Put(d, service_field_);
  if (layout_.stacktrace && msg.level >= spdlog::level::err && entry_stack != nullptr) {
    Put(d, ",\"stacktrace\":\"");
    AppendJsonEscaped(d, *entry_stack);
    d.push_back('"');
  }
  Put(d, "}\n");
}

}  // namespace tolva::log
