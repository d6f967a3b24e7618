#include "api/service.h"

#include <asio/post.hpp>
#include <restinio/all.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "log/log.h"

namespace tolva::api {

namespace {

struct EngineTraits : restinio::default_traits_t {
  using logger_t = restinio::null_logger_t;
};

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Handlers wait on the store, so the pool is many times the core count: a
// slow store call holds one worker and never the engine.
size_t WorkerCount() { return std::max(4u, Cores()) * 8; }
size_t EngineThreads() { return std::max(2u, Cores()); }

// Binds host:port once without SO_REUSEPORT and lets it go again; the
// failure when the port is taken (or the host is no local address).
std::exception_ptr ProbePort(const std::string& host, uint16_t port) {
  if (port == 0) return nullptr;
  try {
    asio::io_context ctx;
    asio::ip::tcp::endpoint ep(
        host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host),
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

Service::Service(UtilsJwt jwt) : JWT(std::move(jwt)) {
  workers_ = std::make_unique<asio::thread_pool>(WorkerCount());
}

Service::~Service() {
  Stop();
  workers_->join();
}

void Service::Post(std::function<void()> work) { asio::post(*workers_, std::move(work)); }

void Service::Handle(const ContextPtr& cp) {
  Context& c = *cp;
  AccessLog(c);
  try {
    if (c.Body().size() > static_cast<uint64_t>(Conf.BodyLimit())) {
      c.Respond(413, "text/plain; charset=utf-8", "413 Payload Too Large");
      return;
    }
    session_(c);
    if (static_.Serve(c)) return;
    if (Cors(c)) return;
    std::map<std::string, std::string> params;
    const std::vector<HandlerFunc>* chain = routes_.Match(c.Method(), c.Path(), &params);
    if (!chain) {
      c.Respond(404, "text/plain; charset=utf-8", "404 page not found");
      return;
    }
    if (!params.empty()) c.SetParams(std::move(params));
    c.SetChain(chain);
    c.Next();
    if (!c.IsAsync() && !c.Written()) c.Respond(200, "text/plain; charset=utf-8", "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Recovery] panic recovered: %s\n", e.what());
    if (!c.IsAsync() && !c.Written()) c.Status(500);
  } catch (...) {
    std::fprintf(stderr, "[Recovery] panic recovered: unknown exception\n");
    if (!c.IsAsync() && !c.Written()) c.Status(500);
  }
}

bool Service::WaitListening(std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (state_.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return state_.load() == 1;
}

void Service::Stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (stopping_) return;
  stopping_ = true;
  stop_requested_.set_value();
}

// One event loop per engine thread, each with its own listening socket on
// the same port (SO_REUSEPORT): the kernel spreads connections over them and
// no two threads wait on one epoll set, which is what limits a single
// shared loop under many connections.
struct Service::Shard {
  using Server = restinio::http_server_t<EngineTraits>;
  asio::io_context ioctx{1};
  std::unique_ptr<Server> server;
  std::thread thread;
};

Status Service::Run() {
  std::string address = ListenHost + ":" + std::to_string(Port);
  uint64_t limit = static_cast<uint64_t>(Conf.BodyLimit());
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

  std::vector<std::unique_ptr<Shard>> shards;
  auto stop_all = [&] {
    for (auto& sh : shards) sh->ioctx.stop();
    for (auto& sh : shards) {
      if (sh->thread.joinable()) sh->thread.join();
    }
  };
  // Opens one more shard on `port`; the failure of its listener, if any.
  auto open_shard = [&](uint16_t port) -> std::exception_ptr {
    auto sh = std::make_unique<Shard>();
    sh->server = std::make_unique<Shard::Server>(
        restinio::external_io_context(sh->ioctx), [&](auto& s) {
          s.port(port);
          if (!ListenHost.empty()) s.address(ListenHost);
          s.acceptor_options_setter([](restinio::acceptor_options_t& o) {
            o.set_option(asio::ip::tcp::acceptor::reuse_address(true));
            o.set_option(ReusePort(true));
          });
          s.request_handler([this](restinio::request_handle_t req) {
            inflight_.fetch_add(1);
            ContextPtr c(new Context(std::move(req)), [this](Context* p) {
              delete p;
              inflight_.fetch_sub(1);
            });
            Handle(c);
            return restinio::request_accepted();
          });
          // Bodies a little over the limit are read and answered 413 by the
          // chain; far larger ones close the connection.
          s.incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(
              std::max<uint64_t>(limit * 2, limit + (1u << 20))));
          s.handle_request_timeout(std::chrono::minutes(5));
          s.write_http_response_timelimit(std::chrono::minutes(2));
          s.acceptor_post_bind_hook([this](asio::ip::tcp::acceptor& a) {
            bound_port_ = a.local_endpoint().port();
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
          std::fprintf(stderr, "[Recovery] engine: %s\n", e.what());
        }
      }
    });
    shards.push_back(std::move(sh));
    return opened.get_future().get();
  };

  // SO_REUSEPORT would let the listeners join a port that another
  // program of this user already serves; a plain bind first makes a taken
  // port the failure it should be.
  std::exception_ptr failure = ProbePort(ListenHost, static_cast<uint16_t>(Port));
  // The first listener decides the port (Port 0 picks a free one); the
  // others join it.
  if (!failure) failure = open_shard(static_cast<uint16_t>(Port));
  for (size_t i = 1; !failure && i < EngineThreads(); ++i) {
    failure = open_shard(static_cast<uint16_t>(bound_port_.load()));
  }
  if (failure) {
    state_ = -1;
    stop_all();
    std::string why = "unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    log::Errorf("listen tcp %s: %s", address, why);
    return Error("listen tcp " + address + ": " + why);
  }
  state_ = 1;

  stop_future_.wait();
  for (auto& sh : shards) {
    std::promise<void> closed;
    sh->server->close_async([&closed] { closed.set_value(); },
                            [&closed](std::exception_ptr) { closed.set_value(); });
    closed.get_future().wait();
  }
  // Requests still being handled answer through the engine: let them end.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (inflight_.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop_all();
  state_ = -1;
  return Status();
}

Result<std::unique_ptr<Service>> NewHttpService(const conf::AppConf& app,
                                               std::shared_ptr<db::MongoDB> dbMongo,
                                               std::shared_ptr<db::RedisClient> redisClient) {
  auto jwt = NewUitlsJwt(app);
  if (!jwt.ok()) return jwt.error();
  std::unique_ptr<Service> svc(new Service(std::move(*jwt)));
  svc->session_ = SessionLayer("dcsession", app.SessionKey);
  svc->Conf = app;
  svc->Redis = std::move(redisClient);
  svc->Mongo = std::move(dbMongo);
  svc->Port = app.Port;
  svc->ListenHost = app.ListenHost;
  svc->DebugUserId = app.Debug.UserId;
  svc->DebugUserPhone = app.Debug.UserPhone;
  svc->DebugUserRole = app.Debug.UserRole;
  RegRouters(*svc);
  return svc;
}

}  // namespace tolva::api
