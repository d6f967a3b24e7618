#include "api/engine.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/context.h"
#include "base/text.h"

namespace tolva::api {

// Bodies sent without a declared length (chunked) can only be measured while
// they arrive, so each may hold kFreeUnsizedBody bytes of its own and
// borrows the rest from one pool the size of the body limit, shared by the
// whole service: any number of such uploads at once hold no more than the
// pool and their free parts. A body that finds the pool spent is answered
// 503 and its connection closed. Bodies of a declared length are refused
// by that length before they are read, and need no pool.
constexpr uint64_t kFreeUnsizedBody = 256u << 10;

class UnsizedBodyPool {
 public:
  explicit UnsizedBodyPool(uint64_t bytes) : left_(bytes) {}
  // Takes `n` bytes; false (and nothing taken) when fewer are left.
  bool Take(uint64_t n) {
    uint64_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < n) return false;
    } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
    return true;
  }
  void Give(uint64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> left_;
};

namespace {

class AnswerWrite;

// What the connections of one listener have borrowed from the pool, given
// back when the body is complete, refused, or its connection closes; how
// many of its connections are open; whether the engine is closing, so
// that connections waiting for a request that does not come are closed
// (see check_timeout_impl below); and the answers they are writing, with
// what their clients took. The engine tells it of every connection that
// opens or closes (its state listener), on the listener's thread.
class ConnectionWatch {
 public:
  ConnectionWatch(std::shared_ptr<UnsizedBodyPool> pool,
                  std::function<void(int64_t)> on_answer_bytes)
      : pool_(std::move(pool)), on_answer_bytes_(std::move(on_answer_bytes)) {}

  void BeginClosing() { closing_.store(true); }
  bool Closing() const { return closing_.load(std::memory_order_relaxed); }
  size_t Open() const { return open_count_.load(); }

  // Connection `id` now holds `bytes` of an unsized body still arriving (0
  // when it holds none). False when the pool cannot cover the part past the
  // free one; the connection then holds nothing.
  bool Hold(restinio::connection_id_t id, uint64_t bytes) {
    uint64_t want = bytes > kFreeUnsizedBody ? bytes - kFreeUnsizedBody : 0;
    // Almost always: no connection of this listener borrows.
    if (want == 0 && borrowers_.load(std::memory_order_acquire) == 0) return true;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = borrowed_.find(id);
    uint64_t had = it == borrowed_.end() ? 0 : it->second;
    bool ok = want <= had || pool_->Take(want - had);
    if (!ok) want = 0;
    if (want < had) pool_->Give(had - want);
    if (want > 0) {
      if (it == borrowed_.end()) {
        borrowed_.emplace(id, want);
        borrowers_.fetch_add(1, std::memory_order_release);
      } else {
        it->second = want;
      }
    } else if (it != borrowed_.end()) {
      borrowed_.erase(it);
      borrowers_.fetch_sub(1, std::memory_order_release);
    }
    return ok;
  }

  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    const restinio::connection_id_t id = notice.connection_id();
    if (restinio::holds_alternative<restinio::connection_state::accepted_t>(notice.cause())) {
      try {
        if (open_.insert(id).second) open_count_.fetch_add(1);
      } catch (const std::bad_alloc&) {
        // Uncounted, the connection is only not waited for at the stop.
      }
    } else if (restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause())) {
      Hold(id, 0);
      if (open_.erase(id) > 0) open_count_.fetch_sub(1);
    }
  }

  // The answers being written, by connection; each registers itself for
  // its life (AnswerWrite). Touched only on the listener's own thread,
  // where its connections run.
  AnswerWrite* Writing(restinio::connection_id_t id) const {
    auto it = writing_.find(id);
    return it == writing_.end() ? nullptr : it->second;
  }

 private:
  friend class AnswerWrite;

  std::atomic<bool> closing_{false};
  // Touched on the listener's thread only; its size is read from others.
  std::unordered_set<restinio::connection_id_t> open_;
  std::atomic<size_t> open_count_{0};
  std::shared_ptr<UnsizedBodyPool> pool_;
  std::mutex mu_;
  std::unordered_map<restinio::connection_id_t, uint64_t> borrowed_;
  std::atomic<size_t> borrowers_{0};
  std::function<void(int64_t)> on_answer_bytes_;
  std::unordered_map<restinio::connection_id_t, AnswerWrite*> writing_;
};

// The bytes of its answers the client of `fd` has not acknowledged yet;
// nothing when the system does not say.
std::optional<uint64_t> UnacknowledgedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<uint64_t>(queued);
}

// What is left to write of one write operation's buffers.
class UnsentBuffers {
 public:
  explicit UnsentBuffers(const std::vector<asio::const_buffer>& bufs) : bufs_(bufs) { Consume(0); }
  const std::vector<asio::const_buffer>& buffers() const { return bufs_; }
  bool done() const { return bufs_.empty(); }
  // Drops the first `n` bytes (and the empty buffers they leave in front).
  void Consume(size_t n) {
    size_t whole = 0;
    while (whole < bufs_.size() && n >= bufs_[whole].size()) n -= bufs_[whole++].size();
    bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<ptrdiff_t>(whole));
    if (!bufs_.empty()) bufs_.front() += n;
  }

 private:
  std::vector<asio::const_buffer> bufs_;
};

// One answer (a write operation's buffers) on its way to its client: what
// is left to write, what the client has taken, and its bytes, counted as
// held from its start until it goes (written whole, or its connection
// dropped).
class AnswerWrite {
 public:
  AnswerWrite(std::shared_ptr<ConnectionWatch> watch, restinio::connection_id_t id,
              const std::vector<asio::const_buffer>& bufs)
      : watch_(std::move(watch)), id_(id), unsent_(bufs) {
    for (const auto& b : bufs) bytes_ += b.size();
    watch_->writing_[id_] = this;
    if (watch_->on_answer_bytes_) watch_->on_answer_bytes_(static_cast<int64_t>(bytes_));
  }
  ~AnswerWrite() {
    if (auto it = watch_->writing_.find(id_); it != watch_->writing_.end() && it->second == this) {
      watch_->writing_.erase(it);
    }
    if (watch_->on_answer_bytes_) watch_->on_answer_bytes_(-static_cast<int64_t>(bytes_));
  }
  AnswerWrite(const AnswerWrite&) = delete;
  AnswerWrite& operator=(const AnswerWrite&) = delete;

  UnsentBuffers& unsent() { return unsent_; }
  void Wrote(size_t n) {
    unsent_.Consume(n);
    written_ += n;
  }

  // Looks at what the client of `fd` has taken so far (bytes written less
  // those its side has not acknowledged: a write changes neither); true
  // when that is more than at the last look. The first look only notes.
  bool TookMore(int fd) {
    std::optional<uint64_t> unacked = UnacknowledgedBytes(fd);
    if (!unacked) return false;
    int64_t taken = static_cast<int64_t>(written_) - static_cast<int64_t>(*unacked);
    bool more = taken_ && taken > *taken_;
    taken_ = taken;
    return more;
  }
  // The first look, once, when a write leaves some of the answer unsent.
  void NoteTaken(int fd) {
    if (!taken_) TookMore(fd);
  }

 private:
  std::shared_ptr<ConnectionWatch> watch_;
  restinio::connection_id_t id_;
  UnsentBuffers unsent_;
  uint64_t bytes_ = 0;
  uint64_t written_ = 0;
  std::optional<int64_t> taken_;
};

// The timers of one listener's connections: RESTinio's own asio timers
// (each connection checks its deadlines every kTimerPeriod), and beside them
// the connections whose timer runs, so that a closing engine can have every
// one of them check itself at once (CheckAllNow) rather than a second
// later. The connections' timers run on the listener's thread; a
// connection may end on another (a worker drops the last request of it).
class ConnectionTimers {
  // The connections whose timer runs, by their timer.
  class Live {
   public:
    void Set(const void* timer, restinio::tcp_connection_ctx_weak_handle_t conn) {
      std::lock_guard<std::mutex> lock(mu_);
      conns_[timer] = std::move(conn);
    }
    void Erase(const void* timer) noexcept {
      std::lock_guard<std::mutex> lock(mu_);
      conns_.erase(timer);
    }
    std::vector<restinio::tcp_connection_ctx_weak_handle_t> All() const {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<restinio::tcp_connection_ctx_weak_handle_t> all;
      all.reserve(conns_.size());
      for (const auto& [timer, conn] : conns_) all.push_back(conn);
      return all;
    }

   private:
    mutable std::mutex mu_;
    std::unordered_map<const void*, restinio::tcp_connection_ctx_weak_handle_t> conns_;
  };

 public:
  static constexpr std::chrono::seconds kTimerPeriod{1};

  class timer_guard_t {
   public:
    timer_guard_t(asio::io_context& ctx, std::shared_ptr<Live> live)
        : timer_(ctx), live_(std::move(live)) {}
    ~timer_guard_t() { live_->Erase(this); }
    timer_guard_t(const timer_guard_t&) = delete;
    timer_guard_t& operator=(const timer_guard_t&) = delete;

    void schedule(restinio::tcp_connection_ctx_weak_handle_t conn) {
      live_->Set(this, conn);
      timer_.expires_after(kTimerPeriod);
      timer_.async_wait([conn = std::move(conn)](const asio::error_code& ec) {
        if (ec) return;
        if (auto c = conn.lock()) c->check_timeout(c);
      });
    }
    void cancel() noexcept {
      live_->Erase(this);
      asio::error_code ignored;
      timer_.cancel(ignored);
    }

   private:
    asio::steady_timer timer_;
    std::shared_ptr<Live> live_;
  };

  explicit ConnectionTimers(asio::io_context& ctx) : ctx_(ctx) {}
  timer_guard_t create_timer_guard() const { return timer_guard_t(ctx_, live_); }
  void start() const noexcept {}
  void stop() const noexcept {}

  // Every connection whose timer runs checks its deadlines now.
  void CheckAllNow() {
    for (auto& conn : live_->All()) {
      if (auto c = conn.lock()) c->check_timeout(c);
    }
  }

  // Tells `made` the timers it creates, so that the engine can reach them.
  struct factory_t {
    std::shared_ptr<ConnectionTimers>* made = nullptr;
    factory_t() = default;
    explicit factory_t(std::shared_ptr<ConnectionTimers>* m) : made(m) {}
    std::shared_ptr<ConnectionTimers> create(asio::io_context& ctx) const {
      auto timers = std::make_shared<ConnectionTimers>(ctx);
      if (made) *made = timers;
      return timers;
    }
  };

 private:
  asio::io_context& ctx_;
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

// Once the engine is closing, a connection that has waited this long for
// its next request with nothing of one arrived is closed: a kept-alive
// connection the client leaves idle, or one that never sends. A client that
// has just connected gets this long to send its request.
constexpr std::chrono::milliseconds kIdleBeforeClose{500};

struct EngineTraits : restinio::default_traits_t {
  using logger_t = restinio::null_logger_t;
  using connection_state_listener_t = ConnectionWatch;
  using timer_manager_t = ConnectionTimers;
};

// The answers the engine gives by itself, to a request it stops reading;
// each closes the connection.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
constexpr std::string_view kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kPayloadTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 21\r\n\r\n413 Payload Too Large";
constexpr std::string_view kBodiesBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Retry-After: 1\r\nConnection: close\r\nContent-Length: 23\r\n\r\n503 Service Unavailable";

// A connection the engine answered in the middle of a request, while the
// client may still be sending: closed with input unread, it would be reset,
// and a reset can destroy the answer on its way. So it is half-closed, and
// what still comes is read and dropped until the client ends too or
// kLinger passes.
constexpr std::chrono::seconds kLinger{5};

class Lingerer : public std::enable_shared_from_this<Lingerer> {
 public:
  static void Close(asio::ip::tcp::socket socket) {
    auto self = std::make_shared<Lingerer>(std::move(socket));
    asio::error_code ec;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return;
    self->deadline_.expires_after(kLinger);
    self->deadline_.async_wait([self](const asio::error_code& ec) {
      asio::error_code ignored;
      if (!ec) self->socket_.close(ignored);
    });
    self->Drain();
  }
  explicit Lingerer(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

 private:
  void Drain() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](const asio::error_code& ec, size_t) {
                              if (ec) {
                                self->deadline_.cancel();
                                return;
                              }
                              self->Drain();
                            });
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  std::array<char, 16 << 10> buf_;
};

// The answer to a request the parser stopped on; empty when the client
// gets none (it sent more after announcing the connection's end).
std::string_view AnswerToParserStop(http_errno err) {
  switch (err) {
    // The engine's body limit is all that fails these two steps.
    case HPE_CB_headers_complete:
    case HPE_CB_body:
      return kPayloadTooLarge;
    case HPE_HEADER_OVERFLOW:
      return kHeadersTooLarge;
    case HPE_CLOSED_CONNECTION:
      return {};
    default:
      return kBadRequest;
  }
}

// A request whose method is a token the parser does not know (QUERY, FOO,
// a lower-case get) is an ordinary request for the router, which answers
// it the plain 404 of any method it has no route for. The parser knows a
// fixed list of methods, so such a request is read with a stand-in method
// no route serves in place of its own, and its own token rides along in a
// header field the context reads back (Context::Method).

struct StandIn {
  std::string text;  // the data with the stand-in where the token was
  size_t replaced;   // the bytes of the data the stand-in replaces
  std::string_view token;

  // The bytes of the data that `parsed` bytes of `text` stand for.
  size_t DataBytes(size_t parsed) const {
    return parsed < kStandInMethod.size() ? 0 : parsed - kStandInMethod.size() + replaced;
  }
};

// The stand-in for a message whose method the parser refused, when what
// comes first is a method token followed by a blank (the empty lines the
// parser skips before a message skipped too); nothing otherwise, and the
// message stays malformed.
std::optional<StandIn> StandInForUnknownMethod(std::string_view data) {
  size_t start = data.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  size_t blank = data.find(' ', start);
  if (blank == std::string_view::npos || blank == start || blank - start > kMethodTokenMax) {
    return std::nullopt;
  }
  std::string_view token = data.substr(start, blank - start);
  if (!IsUnknownMethodToken(token)) return std::nullopt;
  StandIn s;
  s.text.reserve(kStandInMethod.size() + data.size() - blank);
  s.text.append(kStandInMethod);
  s.text.append(data.substr(blank));
  s.replaced = blank;
  s.token = token;
  return s;
}

// Feeds `data` to the connection's parser, and a message whose method the
// parser refused again with the stand-in; the bytes of `data` parsed.
size_t FeedParser(restinio::impl::connection_input_t& input, const http_parser_settings& settings,
                  const char* data, size_t length) {
  http_parser& parser = input.m_parser;
  size_t parsed = http_parser_execute(&parser, &settings, data, length);
  if (HTTP_PARSER_ERRNO(&parser) == HPE_INVALID_METHOD) {
    // The data starts with the message: its method was the parser's first step.
    if (auto standin = StandInForUnknownMethod({data, length})) {
      input.reset_parser();
      parsed = standin->DataBytes(
          http_parser_execute(&parser, &settings, standin->text.data(), standin->text.size()));
      input.m_parser_ctx.m_header.set_field(std::string(kUnknownMethodField),
                                            std::string(standin->token));
    }
  }
  return parsed;
}

}  // namespace
}  // namespace tolva::api

// The connection steps below are RESTinio 0.6.16's, changed where they say.
static_assert(RESTINIO_VERSION == RESTINIO_VERSION_MAKE(0ull, 6ull, 16ull),
              "the connection steps below follow RESTinio 0.6.16: check them against this version");

// A client that took nothing of its answer for the stalled-reader time:
// the connection is reset (SO_LINGER 0), so that what it got cannot pass
// for the whole answer.
template <>
inline void
restinio::impl::connection_t<tolva::api::EngineTraits>::handle_write_response_timeout() {
  asio_ns::error_code ignored;
  m_socket.set_option(asio_ns::socket_base::linger(true, 0), ignored);
  close();
}

// RESTinio writes an answer's buffers in one operation with one deadline,
// so a large answer to a client that reads steadily but slowly would be cut
// off, while one that reads nothing holds its answer until the deadline of
// the whole. Here the answer goes out piece by piece, and the deadline
// (write_http_response_timelimit, the stalled-reader time) starts again
// with every piece written and with everything the client takes
// (check_timeout_impl below): the connection is reset, and its answer
// freed, once the client has taken nothing for that long. Otherwise the
// step of RESTinio 0.6.16.
template <>
inline void restinio::impl::connection_t<tolva::api::EngineTraits>::handle_trivial_write_operation(
    const trivial_write_operation_t& op) {
  if (m_response_coordinator.closed()) {
    // Reading new requests is useless.
    asio_ns::error_code ignored_ec;
    m_socket.cancel(ignored_ec);
  }
  auto write_more = [this](const auto& self, std::shared_ptr<tolva::api::AnswerWrite> answer,
                           tcp_connection_ctx_handle_t ctx) -> void {
    m_socket.async_write_some(
        answer->unsent().buffers(),
        asio_ns::bind_executor(
            this->get_executor(),
            [this, self, answer, ctx](const asio_ns::error_code& ec, std::size_t written) noexcept {
              if (!ec) {
                answer->Wrote(written);
                if (!answer->unsent().done()) {
                  try {
                    answer->NoteTaken(m_socket.native_handle());
                    guard_write_operation();
                    self(self, answer, ctx);
                    return;
                  } catch (const std::exception&) {
                    close();
                    return;
                  }
                }
              }
              RESTINIO_ENSURE_NOEXCEPT_CALL(after_write(ec));
            }));
  };
  write_more(write_more,
             std::make_shared<tolva::api::AnswerWrite>(m_settings->m_connection_state_listener,
                                                       connection_id(), op.get_trivial_bufs()),
             shared_from_this());
  guard_write_operation();
}

// RESTinio reads a request through its connection class and, when the
// parser stops on one, closes the connection without a word. Here the one
// step that feeds the parser is this service's own, for the engine traits
// above: the step of RESTinio 0.6.16 unchanged, plus the service's answers
// (400 for a malformed request, 431 for oversized headers, 413 for a body
// over the limit: a declared length before any of the body is read, a
// chunked body as it passes the limit; 503 for an unsized body that finds
// the pool spent), each written in order after any earlier answer of the
// connection, which is then closed lingering (Lingerer); and a method token
// the parser does not know is read with a stand-in (FeedParser).

template <>
inline void restinio::impl::connection_t<tolva::api::EngineTraits>::consume_data(
    const char* data, std::size_t length) {
  auto& parser = m_input.m_parser;
  auto& request = m_input.m_parser_ctx;
  // A complete message stops the parser; what follows it stays buffered
  // for the next one.
  m_input.m_buf.consumed_bytes(
      tolva::api::FeedParser(m_input, m_settings->m_parser_settings, data, length));

  const auto err = HTTP_PARSER_ERRNO(&parser);
  const bool stopped = HPE_OK != err && HPE_PAUSED != err;
  const bool unsized = !stopped && !request.m_message_complete && (parser.flags & F_CHUNKED) != 0;
  std::string_view answer;
  if (!m_settings->m_connection_state_listener->Hold(connection_id(),
                                                     unsized ? request.m_body.size() : 0)) {
    answer = tolva::api::kBodiesBusy;
  } else if (stopped) {
    answer = tolva::api::AnswerToParserStop(err);
  }
  if (stopped || !answer.empty()) {
    std::string().swap(request.m_body);
    if (answer.empty() || !m_response_coordinator.is_able_to_get_more_messages()) {
      trigger_error_and_close([&] {
        return fmt::format("[connection:{}] parser error {}: {}", connection_id(),
                           http_errno_name(err), http_errno_description(err));
      });
      return;
    }
    writable_items_container_t items;
    items.emplace_back(const_buffer_t{answer.data(), answer.size()});
    write_group_t group{std::move(items)};
    // Once the answer is written, the connection takes its socket over for
    // the lingering close; the engine's own close then finds it gone.
    group.after_write_notificator([this](const asio_ns::error_code& ec) {
      if (!ec && m_socket.is_open()) tolva::api::Lingerer::Close(std::move(m_socket));
    });
    write_response_parts_impl(m_response_coordinator.register_new_request(),
                              response_output_flags_t{response_parts_attr_t::final_parts,
                                                      response_connection_attr_t::connection_close},
                              std::move(group));
    return;
  }
  if (request.m_message_complete) {
    on_request_message_complete();
  } else {
    consume_message();
  }
}

// A connection checks its deadlines (every ConnectionTimers::kTimerPeriod,
// and at once when the closing engine asks). A write whose client took
// something since the last look starts its deadline again. Once the engine
// is closing, a connection idle for kIdleBeforeClose (no request in hand,
// nothing being written, nothing of a next request read) is closed: its
// client sees the close before it sends again, and the engine need not
// wait for its read deadline. Otherwise the step of RESTinio 0.6.16.
template <>
inline void restinio::impl::connection_t<tolva::api::EngineTraits>::check_timeout_impl() {
  if (!m_socket.is_open()) return;
  if (m_current_timeout_cb == &connection_t::handle_write_response_timeout) {
    tolva::api::AnswerWrite* answer =
        m_settings->m_connection_state_listener->Writing(connection_id());
    if (answer && answer->TookMore(m_socket.native_handle())) guard_write_operation();
  }
  const auto now = std::chrono::steady_clock::now();
  if (m_settings->m_connection_state_listener->Closing() &&
      m_current_timeout_cb == &connection_t::handle_read_timeout &&
      m_response_coordinator.empty() && !m_write_output_ctx.transmitting() &&
      m_input.m_buf.length() == 0 && m_input.m_parser.nread == 0 &&
      !m_input.m_parser_ctx.m_leading_headers_completed) {
    const auto idle_since =
        m_current_timeout_after - m_settings->m_read_next_http_message_timelimit;
    if (now - idle_since >= tolva::api::kIdleBeforeClose) {
      close();
      return;
    }
  }
  if (now > m_current_timeout_after) {
    if (m_current_timeout_cb) (this->*m_current_timeout_cb)();
  } else {
    init_next_timeout_checking();
  }
}

// Closing a listening socket resets the connections the kernel has
// completed on it but the listener has not taken yet: their clients have
// sent requests that would go unanswered. So the listener takes every one
// of them first, without waiting, and serves each like any other; then it
// closes. Otherwise the step of RESTinio 0.6.16.
template <>
inline void restinio::impl::acceptor_t<tolva::api::EngineTraits>::close_impl() {
  asio_ns::error_code ec;
  m_acceptor.non_blocking(true, ec);
  while (!ec) {
    stream_socket_t socket{m_acceptor.get_executor()};
    m_acceptor.accept(socket, ec);
    if (ec == asio_ns::error::connection_aborted) {
      ec.clear();  // the client gave up before it was taken
      continue;
    }
    if (ec) break;  // none left (would_block), or the listener fails
    asio_ns::error_code gone;
    endpoint_t remote = socket.remote_endpoint(gone);
    if (gone) continue;
    restinio::utils::suppress_exceptions(m_logger, "close_impl.accept_pending", [&] {
      do_accept_current_connection(std::move(socket), remote);
    });
  }
  m_acceptor.close(ec);
}

namespace tolva::api {

namespace {

// Binds host:port once without SO_REUSEPORT and lets it go again; the
// failure when the port is taken (or the host is no local address).
std::exception_ptr ProbePort(const std::string& host, uint16_t port) {
  if (port == 0) return nullptr;
  try {
    asio::io_context ctx;
    asio::ip::tcp::endpoint ep(host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                            : asio::ip::make_address(host),
                               port);
    asio::ip::tcp::acceptor probe(ctx);
    probe.open(ep.protocol());
    probe.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    probe.bind(ep);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

struct Engine::Shard {
  using Server = restinio::http_server_t<EngineTraits>;
  asio::io_context ioctx{1};
  std::shared_ptr<ConnectionWatch> watch;
  std::shared_ptr<ConnectionTimers> timers;  // made with the server
  std::unique_ptr<Server> server;
  std::thread thread;
};

Engine::Engine(Options options)
    : options_(std::move(options)),
      body_pool_(std::make_shared<UnsizedBodyPool>(options_.body_limit)) {}

Engine::~Engine() { Stop(); }

std::exception_ptr Engine::Open(uint16_t port, size_t count) {
  // SO_REUSEPORT would let the listeners join a port that another
  // program of this user already serves; a plain bind first makes a taken
  // port the failure it should be.
  std::exception_ptr failure = ProbePort(options_.host, port);
  // The first listener decides the port (0 picks a free one); the others
  // join it.
  if (!failure) failure = OpenShard(port);
  for (size_t i = 1; !failure && i < count; ++i) failure = OpenShard(bound_.port());
  return failure;
}

std::exception_ptr Engine::OpenShard(uint16_t port) {
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  auto sh = std::make_unique<Shard>();
  sh->watch = std::make_shared<ConnectionWatch>(body_pool_, options_.on_answer_bytes);
  sh->server =
      std::make_unique<Shard::Server>(restinio::external_io_context(sh->ioctx), [&](auto& s) {
        s.port(port);
        if (!options_.host.empty()) s.address(options_.host);
        s.acceptor_options_setter([](restinio::acceptor_options_t& o) {
          o.set_option(asio::ip::tcp::acceptor::reuse_address(true));
          o.set_option(ReusePort(true));
        });
        // An answer sent as a file goes out as two writes, its headers and
        // then the file; with Nagle's algorithm the second waited for the
        // client's delayed acknowledgement of the first, some 40 ms a file.
        s.socket_options_setter(
            [](restinio::socket_options_t& o) { o.set_option(asio::ip::tcp::no_delay(true)); });
        s.request_handler([this](restinio::request_handle_t req) {
          options_.on_request(std::move(req));
          return restinio::request_accepted();
        });
        // A body over the limit is answered 413 by the connection step above.
        s.incoming_http_msg_limits(
            restinio::incoming_http_msg_limits_t{}.max_body_size(options_.body_limit));
        s.connection_state_listener(sh->watch);
        s.timer_manager(&sh->timers);
        s.handle_request_timeout(std::chrono::minutes(5));
        // A client that takes nothing of its answer for this long is dropped
        // (handle_trivial_write_operation above).
        s.write_http_response_timelimit(options_.stalled_reader);
        s.acceptor_post_bind_hook([this](asio::ip::tcp::acceptor& a) {
          bound_ = a.local_endpoint();
          if (options_.on_bound) options_.on_bound(bound_.port());
        });
      });
  std::promise<std::exception_ptr> opened;
  sh->server->open_async([&opened] { opened.set_value(nullptr); },
                         [&opened](std::exception_ptr ex) { opened.set_value(ex); });
  Shard* raw = sh.get();
  sh->thread = std::thread([raw] {
    auto work = asio::make_work_guard(raw->ioctx);
    for (;;) {
      try {
        raw->ioctx.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[Recovery] engine: %s\n", EscapeControls(e.what()).c_str());
      }
    }
  });
  shards_.push_back(std::move(sh));
  return opened.get_future().get();
}

void Engine::Close() {
  for (auto& sh : shards_) sh->watch->BeginClosing();
  for (auto& sh : shards_) {
    std::promise<void> closed;
    sh->server->close_async([&closed] { closed.set_value(); },
                            [&closed](std::exception_ptr) { closed.set_value(); });
    closed.get_future().wait();
  }
}

void Engine::CloseIdleConnections() {
  for (auto& sh : shards_) {
    asio::post(sh->ioctx, [timers = sh->timers] {
      if (timers) timers->CheckAllNow();
    });
  }
}

size_t Engine::OpenConnections() const {
  size_t open = 0;
  for (const auto& sh : shards_) open += sh->watch->Open();
  return open;
}

void Engine::Stop() {
  for (auto& sh : shards_) sh->ioctx.stop();
  for (auto& sh : shards_) {
    if (sh->thread.joinable()) sh->thread.join();
  }
}

}  // namespace tolva::api
