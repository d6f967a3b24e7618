// Engine: the listeners of one run of the service, RESTinio 0.6 on threads
// of their own, and what this service changes in how RESTinio reads.
//
// One event loop per engine thread, each with its own listening socket on
// the same port (SO_REUSEPORT): the kernel spreads connections over them and
// no two threads wait on one epoll set, which is what limits a single
// shared loop under many connections.
//
// What never reaches the request handler is answered here as it is read,
// and the connection closed: a malformed request (400), oversized headers
// (431), a body over the limit (413; a declared length before any of the
// body is read, a chunked body as it passes the limit), and a chunked body
// that finds the memory shared by such bodies spent (503). A request whose
// method token the parser does not know is handed on like any other (see
// kStandInMethod in api/context.h).
//
// An answer goes out piece by piece, and its client is dropped once it has
// taken nothing of it for the stalled-reader time: what it took is what
// its side of the connection acknowledged, looked at every second, so the
// kernel's send buffer (megabytes) does not hide a client that reads
// slowly but steadily. A dropped answer ends with a reset, never with a
// clean end of stream after a short body.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <restinio/all.hpp>
#include <string>
#include <vector>

namespace tolva::api {

class UnsizedBodyPool;

class Engine {
 public:
  struct Options {
    std::string host;     // the interface listened on; empty means every one
    uint64_t body_limit;  // the largest request body, in bytes
    // Takes every request the engine has read whole, on an engine thread.
    std::function<void(restinio::request_handle_t)> on_request;
    // Told the port a listener bound, as soon as it has bound (may be empty).
    std::function<void(uint16_t)> on_bound;
    // How long a client may take nothing of its answer before it is dropped.
    std::chrono::milliseconds stalled_reader = std::chrono::seconds(30);
    // Told, on an engine thread, each change of the bytes of the answers
    // being written to their clients: an answer counts from its first write
    // until it is written whole or its connection dropped (may be empty).
    std::function<void(int64_t)> on_answer_bytes;
  };

  explicit Engine(Options options);
  // Stops whatever still runs.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens `count` listeners on `port` (0: the system picks one, which the
  // others then join); the failure of the first that cannot be opened, or
  // nullptr. A port another program already serves is a failure, though
  // the listeners share theirs among themselves.
  std::exception_ptr Open(uint16_t port, size_t count);
  // Where the listeners bound, once the first is open.
  const asio::ip::tcp::endpoint& bound() const { return bound_; }
  // Closes every listener, once it has taken the connections the kernel
  // completed for it (each is served like any other). The connections
  // still open go on being served until Stop; from now on those left idle
  // (CloseIdleConnections) are closed.
  void Close();
  // After Close: every connection idle for a moment (no request in hand,
  // nothing of one arrived) closes. Returns at once; the listeners' threads
  // do it.
  void CloseIdleConnections();
  // Connections open now, on every listener.
  size_t OpenConnections() const;
  // Stops the event loops and waits for their threads.
  void Stop();

 private:
  struct Shard;
  std::exception_ptr OpenShard(uint16_t port);

  Options options_;
  std::shared_ptr<UnsizedBodyPool> body_pool_;  // shared by every listener
  std::vector<std::unique_ptr<Shard>> shards_;
  asio::ip::tcp::endpoint bound_;
};

}  // namespace tolva::api
