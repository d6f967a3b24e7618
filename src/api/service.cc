#include "api/service.h"

#include <malloc.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstdio>
#include <exception>
#include <thread>

#include "api/engine.h"
#include "api/operations.h"
#include "base/text.h"
#include "bills/bill_change.h"
#include "bills/events.h"
#include "log/log.h"

namespace tolva::api {

namespace {

// Request bodies are the service's large buffers, and a chunked one grows
// by doubling. Once the first large buffer is freed, glibc's malloc raises
// its mapping threshold and serves later ones from its per-thread heaps,
// which keep what is freed: parallel uploads would leave several times
// their live size resident. A fixed threshold (glibc's own starting value)
// keeps every buffer of 128 KiB and more in a mapping of its own, given
// back to the system when freed.
void KeepLargeBuffersOutOfTheHeap() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 128 << 10); });
}

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Handlers wait on the store, so the pool is many times the core count: a
// slow store call holds one worker and never the engine.
size_t WorkerCount() { return std::max(4u, Cores()) * 8; }
size_t EngineThreads() { return std::max(2u, Cores()); }

// Heavy requests wait for their turn on their worker: at most four per
// place, and never more than half the pool, so the other routes always
// find workers.
AdmissionGate::Options HeavyWorkGate(const conf::AppConf& app) {
  size_t limit = static_cast<size_t>(app.HeavyDownloadLimit());
  return {.limit = limit,
          .max_waiting = std::min(limit * 4, WorkerCount() / 2),
          .max_wait = std::chrono::seconds(10),
          .max_answer_bytes = static_cast<uint64_t>(app.AnswerBytesLimit())};
}

}  // namespace

Service::Service(const conf::AppConf& app, UtilsJwt jwt)
    : conf_(app),
      jwt_(std::move(jwt)),
      bill_changes_(std::make_unique<bills::BillChanges>()),
      listen_host_(app.ListenHost) {
  workers_ = std::make_unique<asio::thread_pool>(WorkerCount());
  heavy_ = std::make_unique<AdmissionGate>(HeavyWorkGate(app));
}

Service::~Service() {
  Stop();
  workers_->join();
  key_sweeper_.reset();
  // The event publisher sends what is left while the bus is still there.
  bill_changes_.reset();
}

void Service::SetBus(std::shared_ptr<comm::NatsBus> bus) {
  bus_ = std::move(bus);
  if (!bus_ || !conf_.BillEvents) return;
  bills::BillEvents::Options options;
  options.Capacity = static_cast<size_t>(
      conf_.BillEventQueue > 0 ? conf_.BillEventQueue : conf::AppConf::kDefaultBillEventQueue);
  bill_changes_->PublishTo(std::make_unique<bills::BillEvents>(bus_, options));
}

void Service::Post(std::function<void()> work) { asio::post(*workers_, std::move(work)); }

void Service::Accept(restinio::request_handle_t req) {
  inflight_.fetch_add(1);
  ContextPtr c(new Context(std::move(req)), [this](Context* p) {
    delete p;
    inflight_.fetch_sub(1);
  });
  // From the start of a drain every answer closes its connection, so that
  // a balancer holding kept-alive connections moves to another instance.
  c->CloseConnectionOnceSet(&closing_connections_);
  Handle(c);
}

void Service::Handle(const ContextPtr& cp) {
  Context& c = *cp;
  // Counted once the answer has gone, after every other deferred step.
  c.Defer([&c] {
    if (RouteStats* stats = c.CountedIn()) {
      stats->Record(c.UnknownMethod() ? RouteStats::kUnknownMethod : c.MethodId(),
                    c.WrittenStatus(), c.EnvelopeErrorNo(),
                    std::chrono::steady_clock::now() - c.Started());
    }
  });
  std::map<std::string, std::string> params;
  const Route* route = routes_.Match(c.Method(), c.Path(), &params);
  if (!route || route->logged) AccessLog(c);
  try {
    session_(c);
    if (static_.Claims(c)) {
      c.CountIn(&static_stats_);
      if (stored_files_) {
        ServeStored(c);
      } else {
        static_.Serve(c);
      }
      return;
    }
    if (IsPreflight(c)) {
      c.CountIn(&preflight_stats_);
      Cors(c);
      return;
    }
    if (Cors(c)) return;
    if (!route) {
      c.CountIn(&unmatched_stats_);
      c.Respond(404, "text/plain; charset=utf-8", "404 page not found");
      return;
    }
    c.CountIn(route->stats.get());
    if (!params.empty()) c.SetParams(std::move(params));
    c.SetChain(&route->chain);
    c.Next();
    if (!c.IsAsync() && !c.Written()) c.Respond(200, "text/plain; charset=utf-8", "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Recovery] panic recovered: %s\n", EscapeControls(e.what()).c_str());
    if (!c.IsAsync() && !c.Written()) c.Status(500);
  } catch (...) {
    std::fprintf(stderr, "[Recovery] panic recovered: unknown exception\n");
    if (!c.IsAsync() && !c.Written()) c.Status(500);
  }
}

// The shared store is a network peer: its images are read on a worker.
void Service::ServeStored(Context& c) {
  c.MarkAsync();
  Post([this, cp = c.shared_from_this()] {
    try {
      stored_files_->Serve(*cp);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] panic recovered: %s\n", EscapeControls(e.what()).c_str());
    }
    if (!cp->Written()) cp->Status(500);
  });
}

bool Service::WaitListening(std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (state_.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return state_.load() == 1;
}

bool Service::WaitStopped(std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!finished_.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return finished_.load();
}

void Service::Stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (stopping_) return;
  stopping_ = true;
  closing_connections_.store(true);
  stop_cv_.notify_all();
}

Status Service::Run() {
  KeepLargeBuffersOutOfTheHeap();
  Engine engine({.host = listen_host_,
                 .body_limit = static_cast<uint64_t>(conf_.BodyLimit()),
                 .on_request = [this](restinio::request_handle_t req) { Accept(std::move(req)); },
                 .on_bound = [this](uint16_t port) { bound_port_ = port; },
                 .stalled_reader = stalled_reader_,
                 .on_answer_bytes = [this](int64_t delta) { heavy_->AnswerBytes(delta); }});
  // Expired idempotency keys are swept on a thread of their own, never by
  // a request.
  if (mongo_)
    key_sweeper_ = std::make_unique<KeySweeper>(repo::RepoSession(mongo_), KeySweeper::Options{});
  if (Status listening = Listen(engine); !listening.ok()) {
    finished_ = true;
    return listening;
  }
  AnnounceListening(engine);
  WaitForStop();
  engine.Close();
  // Requests still being handled answer through the engine: let them end,
  // and the connections with them.
  LetConnectionsEnd(engine, kInFlightGrace);
  engine.Stop();
  if (key_sweeper_) key_sweeper_->Stop();
  state_ = -1;
  finished_ = true;
  return Status();
}

// One listener per engine thread; a failure to open any is the run's.
Status Service::Listen(Engine& engine) {
  std::exception_ptr failure = engine.Open(static_cast<uint16_t>(conf_.Port), EngineThreads());
  if (!failure) {
    state_ = 1;
    return Status();
  }
  state_ = -1;
  engine.Stop();
  std::string why = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  std::string address = listen_host_ + ":" + std::to_string(conf_.Port);
  log::Errorf("listen tcp %s: %s", address, why);
  return Error("listen tcp " + address + ": " + why);
}

void Service::AnnounceListening(const Engine& engine) const {
  const asio::ip::tcp::endpoint& bound = engine.bound();
  std::string host = bound.address().to_string();
  if (bound.address().is_v6()) host = "[" + host + "]";
  std::printf("http server listening on %s:%d, routes under %s\n", host.c_str(), bound.port(),
              JoinPaths("/", conf_.Name).c_str());
  std::fflush(stdout);
}

void Service::WaitForStop() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  stop_cv_.wait(lock, [this] { return stopping_; });
}

// Every answer now closes its connection; the connections left idle are
// closed as the engine finds them so.
void Service::LetConnectionsEnd(Engine& engine, std::chrono::seconds most) {
  auto until = std::chrono::steady_clock::now() + most;
  while ((inflight_.load() > 0 || engine.OpenConnections() > 0) &&
         std::chrono::steady_clock::now() < until) {
    engine.CloseIdleConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::unique_ptr<Service>> NewHttpService(const conf::AppConf& app,
                                                std::shared_ptr<db::MongoDB> dbMongo,
                                                std::shared_ptr<db::RedisClient> redisClient,
                                                const RouteRegistration& regRouters) {
  auto jwt = NewUitlsJwt(app);
  if (!jwt.ok()) return jwt.error();
  std::unique_ptr<Service> svc(new Service(app, std::move(*jwt)));
  svc->session_ = SessionLayer("dcsession", app.SessionKey);
  svc->static_ = StaticFiles("/tessary/public/", "signature", app.SignatureListing);
  auto signatures = signatures::OpenStore(app, dbMongo);
  if (!signatures.ok()) return signatures.error();
  svc->signatures_ = std::move(*signatures);
  if (app.SignaturesInMongo()) {
    svc->stored_files_ = std::make_unique<StoredFiles>("/tessary/public/", svc->signatures_);
  }
  svc->redis_ = std::move(redisClient);
  svc->mongo_ = std::move(dbMongo);
  AddOperationsRoutes(*svc);
  if (regRouters) regRouters(*svc);
  return svc;
}

}  // namespace tolva::api
