/*
 * Formats each log record as one JSON object on a line of its own, escaping message, caller and
 * stack text so that they can't break the line. The service field is prepared once in the
 * constructor and the time text is reused within a second. The stack trace comes from a per-thread
 * pointer, which must be set on the thread that formats, before the record reaches it.
 */
#include "log/json_formatter.h"

#include <spdlog/details/log_msg.h>

#include <chrono>

#include "base/text.h"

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
  static constexpr char kHex[] = "0123456789abcdef";
  // Plain stretches are copied in one go. For ab"c the loop copies ab, writes the escaped quote,
  // and the last Put copies c.
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      // A length of 0 marks a malformed sequence, which falls through to the replacement below.
      if (n > 0) {
        i += n;
        continue;
      }
    }
    Put(d, s.substr(run, i - run));
    switch (c) {
      case '"':
        Put(d, "\\\"");
        break;
      case '\\':
        Put(d, "\\\\");
        break;
      case '\n':
        Put(d, "\\n");
        break;
      case '\r':
        Put(d, "\\r");
        break;
      case '\t':
        Put(d, "\\t");
        break;
      case '\b':
        Put(d, "\\b");
        break;
      case '\f':
        Put(d, "\\f");
        break;
      default:
        if (c < 0x20) {
          Put(d, "\\u00");
          d.push_back(kHex[c >> 4]);
          d.push_back(kHex[c & 0xF]);
        } else {
          Put(d, "\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
        }
    }
    // Skips a single byte even after a malformed one, so a valid character right behind it is
    // kept.
    ++i;
    run = i;
  }
  Put(d, s.substr(run));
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
  // format changes this cache, so calls on one formatter must not overlap.
  if (sec != cached_second_) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    std::strftime(cached_time_, sizeof cached_time_, "%Y-%m-%d %H:%M:%S", &tm);
    cached_second_ = sec;
  }
  Put(d, "{\"level\":\"");
  Put(d, LevelName(msg.level));
  Put(d, "\",\"timestamp\":\"");
  Put(d, cached_time_);
  if (layout_.caller && !msg.source.empty()) {
    // The leading quote closes the timestamp; without a caller, the message piece closes it
    // instead.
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
