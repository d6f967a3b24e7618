#include "support/store_proxy.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tolva::testing {

namespace {

constexpr int32_t kOpMsg = 2013;
constexpr size_t kHeader = 16;  // messageLength, requestID, responseTo, opCode

int32_t Int32At(const std::string& bytes, size_t at) {
  int32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;  // the wire is little-endian, as is every machine this runs on
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// The whole messages at the front of `buffer`, taken out of it.
std::vector<std::string> WholeMessages(std::string& buffer) {
  std::vector<std::string> out;
  while (buffer.size() >= kHeader) {
    const int32_t len = Int32At(buffer, 0);
    if (len < static_cast<int32_t>(kHeader) || buffer.size() < static_cast<size_t>(len)) break;
    out.push_back(buffer.substr(0, static_cast<size_t>(len)));
    buffer.erase(0, static_cast<size_t>(len));
  }
  return out;
}

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

StoreProxy::StoreProxy(int target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe(wake_) != 0) {
    throw std::runtime_error("store proxy: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

StoreProxy::~StoreProxy() {
  stopping_ = true;
  char b = 0;
  (void)!::write(wake_[1], &b, 1);  // every poll below watches the pipe
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void StoreProxy::CutNextInsert(const std::string& collection, Cut where) {
  std::lock_guard lock(mu_);
  armed_collection_ = collection;
  armed_where_ = where;
}

void StoreProxy::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    int store = ConnectTo(target_port_);
    if (store < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, client, store] { Pump(client, store); });
  }
}

void StoreProxy::DelayNextAnswer(const std::string& command, const std::string& collection,
                                 std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  slow_command_ = command;
  slow_collection_ = collection;
  slow_delay_ = delay;
}

namespace {

// The command and the collection it names, of an OP_MSG (a whole message).
std::optional<std::pair<std::string, std::string>> CommandOf(const std::string& msg) {
  if (Int32At(msg, 12) != kOpMsg) return std::nullopt;
  // flagBits, then sections: kind 0 is the command body, kind 1 a
  // sequence of documents (size, identifier, documents).
  size_t at = kHeader + 4;
  while (at + 5 <= msg.size()) {
    const uint8_t kind = static_cast<uint8_t>(msg[at]);
    const int32_t size = Int32At(msg, at + 1);
    if (size < 5 || at + 1 + static_cast<size_t>(size) > msg.size()) return std::nullopt;
    if (kind == 0) {
      bson_t body;
      if (!bson_init_static(&body, reinterpret_cast<const uint8_t*>(msg.data() + at + 1),
                            static_cast<size_t>(size))) {
        return std::nullopt;
      }
      bson_iter_t it;
      if (!bson_iter_init(&it, &body) || !bson_iter_next(&it) || !BSON_ITER_HOLDS_UTF8(&it)) {
        return std::nullopt;
      }
      return std::make_pair(std::string(bson_iter_key(&it)), bson_iter_utf8(&it, nullptr));
    }
    at += 1 + static_cast<size_t>(size);
  }
  return std::nullopt;
}

}  // namespace

bool StoreProxy::IsArmedInsert(const std::string& msg) {
  auto command = CommandOf(msg);
  if (!command || command->first != "insert") return false;
  std::lock_guard lock(mu_);
  if (armed_collection_.empty() || armed_collection_ != command->second) return false;
  armed_collection_.clear();
  return true;
}

std::optional<std::chrono::milliseconds> StoreProxy::ArmedDelay(const std::string& msg) {
  auto command = CommandOf(msg);
  std::lock_guard lock(mu_);
  if (!command || slow_command_.empty() || command->first != slow_command_ ||
      command->second != slow_collection_) {
    return std::nullopt;
  }
  slow_command_.clear();
  return slow_delay_;
}

void StoreProxy::Pump(int client, int store) {
  std::string from_client, from_store;
  std::optional<int32_t> cut_answer_to;  // the requestID whose answer is lost
  bool slow_armed = false;               // an answer is to be held back: the one to slow_answer_to
  int32_t slow_answer_to = 0;
  std::chrono::milliseconds slow_delay{0};
  auto cut = [&] {
    ++cuts_;
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(store, SHUT_RDWR);
  };
  char buf[64 * 1024];
  for (bool open = true; open;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {store, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (stopping_ || (fds[2].revents & POLLIN)) break;
    for (int side = 0; side < 2 && open; ++side) {
      if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = side == 0 ? client : store, to = side == 0 ? store : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      std::string& pending = side == 0 ? from_client : from_store;
      pending.append(buf, static_cast<size_t>(n));
      for (const std::string& msg : WholeMessages(pending)) {
        if (side == 0 && IsArmedInsert(msg)) {
          Cut where;
          {
            std::lock_guard lock(mu_);
            where = armed_where_;
          }
          if (where == Cut::kBeforeStore) {
            cut();
            open = false;
            break;
          }
          cut_answer_to = Int32At(msg, 4);
        }
        if (side == 0) {
          if (auto delay = ArmedDelay(msg)) {
            slow_armed = true;
            slow_answer_to = Int32At(msg, 4);
            slow_delay = *delay;
          }
        }
        if (side == 1 && slow_armed && Int32At(msg, 8) == slow_answer_to) {
          slow_armed = false;
          std::this_thread::sleep_for(slow_delay);
        }
        if (side == 1 && cut_answer_to && Int32At(msg, 8) == *cut_answer_to) {
          cut();
          open = false;
          break;
        }
        if (!SendAll(to, msg.data(), msg.size())) {
          open = false;
          break;
        }
      }
    }
  }
  ::close(client);
  ::close(store);
}

}  // namespace tolva::testing
