#include "log/log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/json_formatter.h"

namespace tolva::log {
namespace {

// Where the configured logger writes when the configuration names no file.
constexpr const char* kDefaultLogFile = "./logs/tolva.log";

// One logger as installed: the spdlog logger and the files it owns.
struct Installed {
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::shared_ptr<RotatingFileSink>> files;
  bool is_default = false;
};

std::shared_ptr<spdlog::logger> MakeDefaultLogger() {
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("tolva", out);
  logger->set_formatter(std::make_unique<JsonFormatter>(JsonLayout{
      .caller = true, .service_key = "service", .service_value = "tolva", .stacktrace = true}));
  logger->set_level(spdlog::level::trace);
  // The default logger's own failures go where its entries go.
  logger->set_error_handler([](const std::string& m) {
    std::fprintf(stdout, "tolva log: %s\n", m.c_str());
    std::fflush(stdout);
  });
  return logger;
}

// The process-wide logger. Loggers once installed are never freed: another
// thread may still be writing through the one just replaced, and entries may
// be written while the process exits.
struct State {
  State() {
    auto d = std::make_unique<Installed>();
    d->logger = MakeDefaultLogger();
    d->is_default = true;
    fallback = d.get();
    current.store(d.get(), std::memory_order_release);
    all.push_back(std::move(d));
  }
  std::atomic<Installed*> current{nullptr};
  Installed* fallback = nullptr;
  std::mutex mu;  // guards the fields below and replacements
  std::vector<std::unique_ptr<Installed>> all;
  bool flusher_started = false;
};

State& state() {
  static State* s = new State();
  return *s;
}

void Install(Installed* next) {
  State& s = state();
  Installed* old = s.current.exchange(next, std::memory_order_acq_rel);
  if (old == next) return;
  old->logger->flush();
  for (auto& f : old->files) f->Close();
}

// Writes the file buffers out every second, so the log file never lags far
// behind; error entries are written out at once.
void StartFlusher(State& s) {
  if (s.flusher_started) return;
  s.flusher_started = true;
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Flush();
    }
  }).detach();
  std::atexit([] { Flush(); });
}

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

// The call stack as text, one frame a line, names demangled where the
// binary exports them. The frames of the logger itself are left out.
[[gnu::noinline]] std::string CaptureStack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = symbols != nullptr ? symbols[i] : fmt::format("{}", frames[i]);
    size_t open = line.find('('), plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && name != nullptr) line.replace(open + 1, mangled.size(), name);
      std::free(name);
    }
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  std::free(symbols);
  return out;
}

// Frames between the code that logged and CaptureStack: CaptureStack, Emit
// and Write/WriteFormat (the header's templates are always inlined).
constexpr int kOwnFrames = 3;

[[gnu::noinline]] void Emit(Level level, const std::source_location& loc, const Buffer& msg) {
  Installed* cur = state().current.load(std::memory_order_acquire);
  std::string stack;
  bool with_stack = cur->is_default && level >= Level::kError;
  if (with_stack) {
    stack = CaptureStack(kOwnFrames);
    SetEntryStack(&stack);
  }
  cur->logger->log(
      spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
      ToSpdlog(level), spdlog::string_view_t(msg.data(), msg.size()));
  if (with_stack) SetEntryStack(nullptr);
}

}  // namespace

namespace detail {

void Write(Level level, const std::source_location& loc, const Arg* args, size_t n) {
  Buffer msg;
  AppendList(msg, std::span<const Arg>(args, n));
  Emit(level, loc, msg);
}

void WriteFormat(Level level, const std::source_location& loc, std::string_view tmpl,
                 const Arg* args, size_t n) {
  Buffer msg;
  AppendFormat(msg, tmpl, std::span<const Arg>(args, n));
  Emit(level, loc, msg);
}

}  // namespace detail

Status NewLoggerSugar(std::string_view serviceName, std::string_view logFile, int32_t level) {
  return NewLoggerSugar(serviceName, logFile, level, RotationPolicy{});
}

Status NewLoggerSugar(std::string_view serviceName, std::string_view logFile, int32_t level,
                      const RotationPolicy& rotation) {
  std::string path = logFile.empty() ? std::string(kDefaultLogFile) : std::string(logFile);
  auto installed = std::make_unique<Installed>();
  std::vector<spdlog::sink_ptr> sinks;
  bool to_stdout = static_cast<int8_t>(level) == -1;

  auto file = std::make_shared<RotatingFileSink>(path, rotation);
  std::string why = file->open_error();
  if (why.empty()) {
    sinks.push_back(file);
    installed->files.push_back(file);
  } else {
    std::fprintf(stderr, "tolva log: can not open log file %s: %s; logging to standard output\n",
                 path.c_str(), why.c_str());
    std::fflush(stderr);
    to_stdout = true;
  }
  if (to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());

  auto logger = std::make_shared<spdlog::logger>("tolva", sinks.begin(), sinks.end());
  logger->set_formatter(
      std::make_unique<JsonFormatter>(JsonLayout{.caller = false,
                                                 .service_key = "service_name",
                                                 .service_value = std::string(serviceName),
                                                 .stacktrace = false}));
  logger->set_level(spdlog::level::trace);  // the level picks destinations, never filters
  logger->flush_on(spdlog::level::err);
  logger->set_error_handler(
      [](const std::string& m) { std::fprintf(stderr, "tolva log: %s\n", m.c_str()); });
  installed->logger = std::move(logger);

  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  Installed* next = installed.get();
  s.all.push_back(std::move(installed));
  Install(next);
  StartFlusher(s);
  return {};
}

void Flush() { state().current.load(std::memory_order_acquire)->logger->flush(); }

namespace testing {

void RestoreDefaultLogger() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  Install(s.fallback);
}

}  // namespace testing
}  // namespace tolva::log
