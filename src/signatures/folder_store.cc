// The images as files of a local folder: what a single instance has always
// done with its uploads.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "signatures/store.h"

namespace tolva::signatures {

namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

Time ChangeTime(const struct stat& st) {
  return Time::FromMillis(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 +
                          st.st_mtim.tv_nsec / 1000000);
}

// Errors of a name that is simply not there.
bool Absent(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

class FolderStore : public Store {
 public:
  explicit FolderStore(std::string folder) : folder_(std::move(folder)) {}

  Result<bool> Create(std::string_view name, std::string_view bytes) override {
    if (CleanName(name) != name) return Error(fmt::format("{:?} names no image", name));
    ::mkdir(folder_.c_str(), 0777);  // exists already, or the open below says why not
    std::string path = PathOf(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) return false;
      return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
    }
    // On a failure the file goes, so no partial image stays behind.
    int err = 0;
    while (!bytes.empty() && err == 0) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EINTR) {
        err = errno;
      }
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) return true;
    ::unlink(path.c_str());
    return Error(fmt::format("write {}: {}", path, ErrnoText(err)));
  }

  Result<std::optional<StoredImage>> Stat(std::string_view name) const override {
    std::optional<std::string> clean = CleanName(name);
    if (!clean) return std::optional<StoredImage>();
    struct stat st;
    if (::stat(PathOf(*clean).c_str(), &st) != 0) {
      if (Absent(errno)) return std::optional<StoredImage>();
      return Error(fmt::format("stat {}: {}", PathOf(*clean), ErrnoText(errno)));
    }
    if (!S_ISREG(st.st_mode)) return std::optional<StoredImage>();
    return std::optional<StoredImage>(
        StoredImage{*clean, static_cast<int64_t>(st.st_size), ChangeTime(st), ""});
  }

  Result<std::optional<Image>> Read(std::string_view name) const override {
    std::optional<std::string> clean = CleanName(name);
    if (!clean) return std::optional<Image>();
    std::string path = PathOf(*clean);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (Absent(errno)) return std::optional<Image>();
      return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::optional<Image>();
    }
    Image image{{*clean, 0, ChangeTime(st), ""}, {}};
    image.bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return Error(fmt::format("read {}: {}", path, ErrnoText(err)));
      }
      image.bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    image.info.length = static_cast<int64_t>(image.bytes.size());
    return std::optional<Image>(std::move(image));
  }

  std::string Where() const override { return folder_ + "/"; }

 private:
  std::string PathOf(std::string_view name) const { return fmt::format("{}/{}", folder_, name); }

  std::string folder_;
};

}  // namespace

std::shared_ptr<Store> NewFolderStore(std::string folder) {
  return std::make_shared<FolderStore>(std::move(folder));
}

}  // namespace tolva::signatures
