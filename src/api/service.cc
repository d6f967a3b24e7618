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

Status Service::Run() {
  std::string address = ListenHost + ":" + std::to_string(Port);
  asio::io_context ioctx;
  uint64_t limit = static_cast<uint64_t>(Conf.BodyLimit());
  using Server = restinio::http_server_t<EngineTraits>;
  Server server{restinio::external_io_context(ioctx), [&](auto& s) {
                  s.port(static_cast<uint16_t>(Port));
                  if (!ListenHost.empty()) s.address(ListenHost);
                  s.request_handler([this](restinio::request_handle_t req) {
                    inflight_.fetch_add(1);
                    ContextPtr c(new Context(std::move(req)), [this](Context* p) {
                      delete p;
                      inflight_.fetch_sub(1);
                    });
                    Handle(c);
                    return restinio::request_accepted();
                  });
                  // Bodies a little over the limit are read and answered 413
                  // by the chain; far larger ones close the connection.
                  s.incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(
                      std::max<uint64_t>(limit * 2, limit + (1u << 20))));
                  s.handle_request_timeout(std::chrono::minutes(5));
                  s.write_http_response_timelimit(std::chrono::minutes(2));
                  s.acceptor_post_bind_hook([this](asio::ip::tcp::acceptor& a) {
                    bound_port_ = a.local_endpoint().port();
                  });
                }};

  std::promise<std::exception_ptr> opened;
  server.open_async([&opened] { opened.set_value(nullptr); },
                    [&opened](std::exception_ptr ex) { opened.set_value(ex); });
  auto work = asio::make_work_guard(ioctx);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < EngineThreads(); ++i) {
    threads.emplace_back([&ioctx] {
      for (;;) {
        try {
          ioctx.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[Recovery] engine: %s\n", e.what());
        }
      }
    });
  }
  auto stop_all = [&] {
    work.reset();
    ioctx.stop();
    for (auto& t : threads) t.join();
  };
  std::exception_ptr failure = opened.get_future().get();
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
  std::promise<void> closed;
  server.close_async([&closed] { closed.set_value(); },
                     [&closed](std::exception_ptr) { closed.set_value(); });
  closed.get_future().wait();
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
