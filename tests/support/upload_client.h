// A loopback client that streams a request body while watching for the
// answer, the way a hostile or merely large upload meets the service: the
// answer may come (and the connection close) long before the body is sent.
// Used by the hostile-client tests and the upload memory benchmark.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolva::testing {

class StreamingClient {
 public:
  explicit StreamingClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      closed_ = true;
      return;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~StreamingClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  // The head of a POST to `target`, with a declared length or chunked.
  static std::string Head(const std::string& target, uint64_t length, bool chunked) {
    std::string h = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    h += chunked ? "Transfer-Encoding: chunked\r\n"
                 : "Content-Length: " + std::to_string(length) + "\r\n";
    return h + "Content-Type: application/octet-stream\r\n\r\n";
  }

  // Sends `bytes`, reading whatever comes back meanwhile. False when an
  // answer came, the server closed, or `timeout` passed before all was sent.
  bool Send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
      if (closed_ || Answered()) return false;
      int left = Left(until);
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) Read();
      if (closed_ || Answered()) return false;
      if (p.revents & POLLOUT) {
        ssize_t n =
            ::send(fd_, bytes.data(), std::min<size_t>(bytes.size(), 64 << 10), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          // Refused mid-body: what the server answered before it closed is
          // still there to read.
          Read();
          closed_ = true;
          return false;
        }
        sent_ += static_cast<uint64_t>(n);
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    }
    return true;
  }

  // Sends `n` body bytes: as they are, or as chunks of up to 64 KiB.
  bool SendBody(uint64_t n, bool chunked,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    static const std::string kPiece(64 << 10, 'u');
    auto until = std::chrono::steady_clock::now() + timeout;
    while (n > 0) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kPiece.size()));
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece);
        if (!Send(size, std::chrono::milliseconds(Left(until)))) return false;
      }
      if (!Send(std::string_view(kPiece).substr(0, piece), std::chrono::milliseconds(Left(until))))
        return false;
      if (chunked && !Send("\r\n", std::chrono::milliseconds(Left(until)))) return false;
      n -= piece;
    }
    return true;
  }
  // The last chunk of a chunked body.
  bool EndChunks() { return Send("0\r\n\r\n"); }

  // Waits for the answer's head: its status, 0 when none came in time.
  int Status(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!Answered() && !closed_) {
      int left = Left(until);
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      Read();
    }
    if (!Answered() || in_.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(in_.c_str() + in_.find(' ') + 1);
  }
  // True once the server has closed its side (after reading what it sent).
  bool ServerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      int left = Left(until);
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      Read();
    }
    return true;
  }

  // Drops the connection at once (a reset, nothing more sent).
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }

  const std::string& received() const { return in_; }
  uint64_t sent() const { return sent_; }

 private:
  static int Left(std::chrono::steady_clock::time_point until) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
  }
  bool Answered() const { return in_.find("\r\n\r\n") != std::string::npos; }
  void Read() {
    char buf[16 << 10];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      closed_ = true;  // end of stream or a reset
      return;
    }
  }

  int fd_ = -1;
  bool closed_ = false;
  uint64_t sent_ = 0;
  std::string in_;
};

}  // namespace tolva::testing
