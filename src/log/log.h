// The process-wide logger.
//
// Until NewLoggerSugar runs, entries go to standard output as JSON lines with
// "caller" (the source line that logged) and "service":"tolva", and entries
// at level error carry the call stack. NewLoggerSugar replaces that, once at
// start-up, with the configured logger: JSON lines with "service_name" into
// a size-rotated file, and to standard output as well when asked.
//
//   log::Info("listening", port);                 // message "[listening 8080]"
//   log::Error(err);                              // message "[<err's message>]"
//   log::Errorf("can not open file:%s", path);    // printf-style, Go verbs
//
// Every call writes one whole line and may come from any thread. Values print
// in their default text form; see log/text.h for the verbs and for giving a
// type of your own a text form.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "base/result.h"
#include "log/rotating_file_sink.h"
#include "log/text.h"

namespace tolva::log {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// Builds the configured logger and makes it the process-wide logger:
// entries carry "service_name": serviceName and go to the rotated file
// `logFile` (128 MB per file, 30 rotated files, 7 days). When `level`, taken
// as a signed 8-bit number, is -1 (so 255 too), they go to standard output
// as well. Every level is written; `level` only picks the destinations.
//
// An empty `logFile` means "./logs/tolva.log" (the folder is created). A file
// that cannot be opened is reported once on standard error and the entries
// go to standard output instead. It never reports a failure.
Status NewLoggerSugar(std::string_view serviceName, std::string_view logFile, int32_t level);
// The same with another rotation policy (tests use small files).
Status NewLoggerSugar(std::string_view serviceName, std::string_view logFile, int32_t level,
                      const RotationPolicy& rotation);

// Writes out what the file destination holds in its buffer. The configured
// logger also does this every second, after every error entry, and at exit.
void Flush();

namespace detail {

void Write(Level level, const std::source_location& loc, const Arg* args, size_t n);
void WriteFormat(Level level, const std::source_location& loc, std::string_view tmpl,
                 const Arg* args, size_t n);

// The first value of Info/Error/...: taking it by conversion lets the call
// site's location be a default argument, so `Info(a, b)` knows its caller.
struct FirstValue {
  template <class T>
  FirstValue(const T& v, std::source_location l = std::source_location::current())
      : arg(MakeArg(v)), loc(l) {}
  Arg arg;
  std::source_location loc;
};

// The template of Errorf, with the call site's location.
struct Format {
  Format(const char* t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Format(std::string_view t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Format(const std::string& t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

template <class... Ts>
[[gnu::always_inline]] inline void List(Level level, const FirstValue& first, const Ts&... rest) {
  const Arg args[] = {first.arg, MakeArg(rest)...};
  Write(level, first.loc, args, 1 + sizeof...(Ts));
}

}  // namespace detail

// One entry whose message is the values as a list: "[a b 3]".
template <class... Ts>
[[gnu::always_inline]] inline void Info(detail::FirstValue first, const Ts&... rest) {
  detail::List(Level::kInfo, first, rest...);
}
template <class... Ts>
[[gnu::always_inline]] inline void Error(detail::FirstValue first, const Ts&... rest) {
  detail::List(Level::kError, first, rest...);
}
template <class... Ts>
[[gnu::always_inline]] inline void Debug(detail::FirstValue first, const Ts&... rest) {
  detail::List(Level::kDebug, first, rest...);
}
template <class... Ts>
[[gnu::always_inline]] inline void Warn(detail::FirstValue first, const Ts&... rest) {
  detail::List(Level::kWarn, first, rest...);
}

// One error entry whose message is the template with the values formatted
// printf-style: %s %d %v %+v %q %x %f %t %c %% with flags, width and precision.
template <class... Ts>
[[gnu::always_inline]] inline void Errorf(detail::Format tmpl, const Ts&... values) {
  if constexpr (sizeof...(Ts) == 0) {
    detail::WriteFormat(Level::kError, tmpl.loc, tmpl.text, nullptr, 0);
  } else {
    const Arg args[] = {MakeArg(values)...};
    detail::WriteFormat(Level::kError, tmpl.loc, tmpl.text, args, sizeof...(Ts));
  }
}

namespace testing {
// Puts the default logger back in place of the configured one, so a test can
// see the start-up behaviour again.
void RestoreDefaultLogger();
}  // namespace testing

}  // namespace tolva::log
