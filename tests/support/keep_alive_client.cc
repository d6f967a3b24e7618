/*
 * Sends requests one after another on a single socket and cuts each answer out of a shared input
 * buffer. Get and Post only build the request text; Exchange sends it, reads until the head is
 * complete, then until the announced body is complete. The buffer outlives each exchange, so the
 * start of in_ must be the start of an answer whenever a request goes out.
 */
#include "support/keep_alive_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tolva::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "keep-alive client: %s\n", what);
  std::exit(1);
}

size_t ContentLength(std::string head) {
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The leading line break anchors the match to the start of a header line, so a name like
  // x-content-length does not match. The 17 below is the length of this pattern, and strtoull
  // skips the blank after it.
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) Die("an answer without Content-Length");
  return std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

std::string AuthorizationLine(const std::string& token) {
  return token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
}

}  // namespace

KeepAliveClient::KeepAliveClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    Die("connection refused");
  // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

KeepAliveClient::~KeepAliveClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string KeepAliveClient::Get(const std::string& target, const std::string& token) {
  return Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AuthorizationLine(token) +
                  "\r\n");
}

std::string KeepAliveClient::Post(const std::string& target, const std::string& token,
                                  const std::string& body) {
  return Exchange("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AuthorizationLine(token) +
                  "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string KeepAliveClient::Exchange(const std::string& request) {
  if (!SendAll(request)) return {};
  size_t head_end;
  while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Read()) return {};
  }
  size_t length = ContentLength(in_.substr(0, head_end));
  // The 4 is the blank-line marker: a head of 80 bytes and a body of 20 make 104.
  size_t total = head_end + 4 + length;
  while (in_.size() < total) {
    if (!Read()) return {};
  }
  std::string body = in_.substr(head_end + 4, length);
  // Removes just this answer; erasing less or more would misalign the next one.
  in_.erase(0, total);
  return body;
}

bool KeepAliveClient::SendAll(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool KeepAliveClient::Read() {
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace tolva::testing
