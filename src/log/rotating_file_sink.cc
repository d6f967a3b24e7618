#include "log/rotating_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/time.h"

namespace tolva::log {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBufferBytes = 64 * 1024;
// A mask for ParseStamp, not a strftime pattern: '-', 'T' and '.' must match as they stand, and
// each other letter stands for one digit.
constexpr std::string_view kStampFormat = "YYYY-MM-DDTHH-MM-SS.mmm";

// "2024-05-01T08-30-00.123" for a time in milliseconds since the epoch, UTC.
std::string Stamp(int64_t ms) {
  return fmt::format("{}.{:03d}", FormatSeconds(ms / 1000, "%Y-%m-%dT%H-%M-%S", Zone::kUtc),
                     static_cast<int>(ms % 1000));
}

// The time of a stamp written by Stamp(), or -1 when `s` is not one.
int64_t ParseStamp(std::string_view s) {
  if (s.size() != kStampFormat.size()) return -1;
  for (size_t i = 0; i < s.size(); ++i) {
    char f = kStampFormat[i];
    bool digit = s[i] >= '0' && s[i] <= '9';
    if ((f == '-' || f == 'T' || f == '.') ? s[i] != f : !digit) return -1;
  }
  // The loop above has shown that these offsets hold digits, so nothing is checked here. The
  // offsets follow kStampFormat and must change with it.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  return static_cast<int64_t>(timegm(&tm)) * 1000 + num(20, 3);
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The parts of a rotated file's name: "<dir>/<stem>-<stamp><ext>".
struct NameParts {
  fs::path dir;
  std::string stem;
  std::string ext;
};

NameParts SplitName(const std::string& path) {
  fs::path p(path);
  NameParts n;
  n.dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  n.stem = p.stem().string();
  n.ext = p.extension().string();
  return n;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::string path, RotationPolicy policy)
    : path_(std::move(path)), policy_(policy) {
  if (policy_.max_bytes == 0) policy_.max_bytes = RotationPolicy{}.max_bytes;
  // The result is not looked at: if the folder is missing, openFile fails next and keeps the
  // reason in open_error_.
  std::error_code ec;
  fs::path parent = fs::path(path_).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (openFile()) removeOld();
}

RotatingFileSink::~RotatingFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string RotatingFileSink::open_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_error_;
}

// closed_ is what keeps the file shut, because a null file_ alone would make sink_it_ open it
// again.
void RotatingFileSink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  closed_ = true;
}

bool RotatingFileSink::openFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    open_error_ = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    open_error_ = "not a regular file";
    return false;
  }
  file_ = ::fdopen(fd, "a");
  if (file_ == nullptr) {
    open_error_ = std::strerror(errno);
    ::close(fd);
    return false;
  }
  std::setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
  // Counting starts from what the file already holds, so max_bytes also covers entries from
  // earlier runs.
  size_ = static_cast<uint64_t>(st.st_size);
  open_error_.clear();
  return true;
}

void RotatingFileSink::reportOnce(const std::string& what, int err) {
  if (reported_) return;
  reported_ = true;
  std::fprintf(stderr, "tolva log: %s %s: %s\n", what.c_str(), path_.c_str(), std::strerror(err));
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (closed_) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // With max_bytes 100 and size_ 90, a 20-byte line rotates first, while a 10-byte line still
  // fits. The size_ > 0 test lets a line longer than the limit go whole into an empty file.
  if (file_ != nullptr && size_ > 0 && size_ + line.size() > policy_.max_bytes) rotate();
  if (file_ == nullptr && !openFile()) {
    reportOnce("can not open log file", errno);
    return;
  }
  // The unlocked call is enough because mutex_ is held here. size_ counts bytes handed to the
  // buffer, which may not be on disk yet.
  size_t n = fwrite_unlocked(line.data(), 1, line.size(), file_);
  size_ += n;
  if (n != line.size()) reportOnce("can not write log file", errno);
}

void RotatingFileSink::flush_() {
  if (file_ != nullptr && std::fflush(file_) != 0) reportOnce("can not write log file", errno);
}

// Needs an open file_. Closing comes first so that buffered lines land in the file being renamed.
// If the rename fails, openFile appends to the old file again and logging goes on.
void RotatingFileSink::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  NameParts n = SplitName(path_);
  // Two rotations within one millisecond would share a name; the later one
  // takes the next free millisecond, so no rotated file is ever overwritten.
  int64_t ms = NowMillis();
  fs::path target;
  std::error_code ec;
  do {
    target = n.dir / (n.stem + "-" + Stamp(ms++) + n.ext);
  } while (fs::exists(target, ec));
  fs::rename(path_, target, ec);
  if (ec) reportOnce("can not rotate log file", ec.value());
  if (openFile()) {
    removeOld();
  } else {
    reportOnce("can not open log file", errno);
  }
}

void RotatingFileSink::removeOld() {
  if (policy_.max_files == 0 && policy_.max_age.count() == 0) return;
  NameParts n = SplitName(path_);
  std::string prefix = n.stem + "-";
  struct Rotated {
    int64_t ms;
    fs::path path;
  };
  std::vector<Rotated> rotated;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(n.dir, ec)) {
    std::string name = entry.path().filename().string();
    // The length test keeps the substr length below from wrapping under zero. "tolva.log" has 9
    // characters, fewer than the 10 of "tolva-" and ".log" together, so the live file is passed
    // over.
    if (name.size() < prefix.size() + n.ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(n.ext)) {
      continue;
    }
    std::string_view stamp(name);
    stamp = stamp.substr(prefix.size(), stamp.size() - prefix.size() - n.ext.size());
    // Other files that share the prefix, such as "tolva-old.log", give -1 here and are left alone.
    int64_t ms = ParseStamp(stamp);
    if (ms >= 0) rotated.push_back({ms, entry.path()});
  }
  std::sort(rotated.begin(), rotated.end(),
            [](const Rotated& a, const Rotated& b) { return a.ms > b.ms; });
  int64_t cutoff = policy_.max_age.count() > 0 ? NowMillis() - policy_.max_age.count() * 1000 : 0;
  for (size_t i = 0; i < rotated.size(); ++i) {
    // The list is sorted newest first, so i is the number of newer rotated files: with max_files
    // 30, indexes 0 to 29 stay.
    bool too_many = policy_.max_files > 0 && i >= policy_.max_files;
    bool too_old = policy_.max_age.count() > 0 && rotated[i].ms < cutoff;
    if (too_many || too_old) fs::remove(rotated[i].path, ec);
  }
}

}  // namespace tolva::log
