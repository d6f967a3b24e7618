// The service's resident memory under report downloads, as a deployment
// runs it: the service executable on 127.0.0.1 against FerretDB with 3,000
// completed processing bills of 10 items (a report workbook of about 50,000
// cells and 40,000 merges), once per allocator candidate, side by side in
// one run. For each it prints the RSS (VmRSS of the service process, MiB)
//
//   seq      before, at the peak of, and 3 s after N sequential downloads
//   par      after each of three rounds of 16 parallel ones, and 3 s after
//   stall    the peak while 64 clients ask for the report and never read
//            (held 40 s, past the 30 s after which the service drops them),
//            3 s after they close, how their answers began (200, 503, none)
//            and the slowest of the ordinary requests sent meanwhile
//   soak     a fresh process: at the start and the end of a mixed soak (a
//            report, bill downloads and list pages on 8 clients)
//   readers  once, after the candidates, on the service executable (and on
//            REFERENCE=<tolva executable> beside it, in the same run): a
//            fresh process on a store of 15,000 completed bills, whose
//            report (about 7.3 MB) is larger than the socket buffers.
//            Single readers, each with the system's receive buffer and
//            with 16 KiB: 1 KiB/s, 16 KiB every 10 s, 16 KiB/s, and one
//            that reads nothing; for each, how its answer ended within 60 s
//            (reset, or a clean end after a short body) and when, or that
//            it was kept, and then how the rest came read as fast as it
//            comes (whole, short, reset).
//            Then 32 readers at 1 KiB/s beside 32 that read nothing, held
//            45 s, once with the system's receive buffer and once with
//            16 KiB: the RSS peak, 3 s after they go, how their answers
//            began and how many of the readers were cut. READERS=0 leaves
//            it out.
//
// beside the targets: seq and par back within 64 MiB of before, stall and
// readers under 512 MiB, soak within 48 MiB of its start. Figures only; it gates nothing.
// Every exchange has a deadline and every loop a bound.
//
//   PATH=$PWD/.deps/bin:$PATH build/bench/tolva_memory_bench [soak seconds=60]
//       [sequential downloads=100] [candidate ...]
//
// Candidates: "shipped" (the service executable as built, with the
// allocator it links), "shipped-60" (the same on 60 jemalloc arenas, its
// default of four per core here, where the shipped settings have 4), and on the same code built
// with glibc's malloc (tolva_plain_malloc): "glibc", "arena2" (MALLOC_ARENA_MAX=2), "arena32"
// (MALLOC_ARENA_MAX=32: the arenas of a pool of two workers per core, the most a smaller pool could
// use), "mimalloc" and "jemalloc" (each put in by LD_PRELOAD, with their default options),
// "mi-reset" (mimalloc resetting freed pages with MADV_DONTNEED) and "je-bg" (jemalloc purging on a
// background thread, dirty pages after 1 s; "je-bg0" at once). Without names, all of them. HEAVY=N
// in the environment sets MaxHeavyDownloads; NO_STALL leaves the 64 clients out, and a soak of 0 s
// the soak.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/mongo.h"
#include "report_fixture.h"
#include "support/http_client.h"
#include "support/http_service.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace tolva;
using testing::Env;
using Clock = std::chrono::steady_clock;

constexpr int kBills = 3000;
constexpr int kItems = 10;
constexpr double kBackWithinMiB = 64, kStallBoundMiB = 512, kSoakWithinMiB = 48;
const std::string kReport = "/tolva/report/produce/download";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

model::ProduceBill Bill(int n) {
  model::ProduceBill b = bench::CompletedProduceBill(n, kItems);
  b.Type = "印刷";
  return b;
}

// The report's bills, and a purchase bill of 20 items for the bill
// downloads of the soak; that bill's id.
std::string Seed(const db::MongoDB& mongo) {
  std::vector<codec::Document> docs;
  for (int n = 0; n < kBills; ++n) docs.push_back(codec::ToBson(Bill(n)));
  db::Collection produce = mongo.GetCollection(model::ProduceBill::kCollection.name);
  if (!bench::InsertInBatches(produce, docs)) return "";
  model::PurchaseBill p;
  p.Status = "created";
  p.Reviewed = -1;
  p.Supplier = "上海某某纸业";
  p.SerialNumber = "CG-000001";
  p.Paper.emplace();
  for (int i = 0; i < 20; ++i) {
    model::PaperBill item;
    item.Name = "白卡纸" + std::to_string(i);
    item.OrderCount = 1200 + i;
    item.Price = 12.5;
    p.Paper->push_back(item);
  }
  p.Id = ObjectId::FromHexOrZero("66e000000000000000000001");
  std::vector<codec::Document> one;
  one.push_back(codec::ToBson(p));
  db::Collection purchase = mongo.GetCollection(model::PurchaseBill::kCollection.name);
  if (!bench::InsertInBatches(purchase, one)) return "";
  return p.Id.Hex();
}

// MaxHeavyDownloads of the services: HEAVY, or 0 (one per core).
int HeavyLimit() {
  const char* v = std::getenv("HEAVY");
  return v ? std::atoi(v) : 0;
}

// One service process of a candidate, as ServiceProcess starts one, with
// the environment the candidate adds.
class Service {
 public:
  Service(const testing::Peers& peers, const std::string& dsn, const std::string& binary,
          const Env& env)
      : port_(testing::FreePort()) {
    std::string conf = dir_.WriteFile(
        "app.yaml",
        "Name: tolva\nPort: " + std::to_string(port_) + "\nListenHost: 127.0.0.1\nJwt:\n  Realm: " +
            testing::kTestRealm + "\n  Key: " + testing::kTestJwtKey +
            "\n  TimeoutHour: 1\nLog:\n  FileName: " + dir_.Join("tolva.log") +
            "\n  Level: 0\n  ServiceName: tolva-memory\nNats:\n  Url: " + peers.NatsUrl() +
            "\n  MaxReconnect: 3\n  ReconnDelaySecond: 1\nSessionKey: session-key9\n"
            "MaxHeavyDownloads: " +
            std::to_string(HeavyLimit()) + "\n");
    Env all = env;
    all["MONGO"] = dsn;
    process_ = std::make_unique<testing::Process>(std::vector<std::string>{binary, "-conf", conf},
                                                  all, "/dev/null", dir_.Join("err"), dir_.path());
    if (!testing::WaitForPort(port_, std::chrono::seconds(30))) {
      std::fprintf(stderr, "%s did not serve: %s\n", binary.c_str(), process_->Stderr().c_str());
      port_ = 0;
    }
  }
  int port() const { return port_; }
  double RssMiB(const std::string& key = "VmRSS") const {
    std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string name;
    double kb = -1;
    while (in >> name) {
      if (name == key + ":") {
        in >> kb;
        break;
      }
      std::getline(in, name);
    }
    return kb / 1024;
  }
  // What the resident memory is: anonymous, file and shared memory pages.
  std::string Parts() const {
    char out[96];
    std::snprintf(out, sizeof out, "anon %.1f file %.1f shmem %.1f", RssMiB("RssAnon"),
                  RssMiB("RssFile"), RssMiB("RssShmem"));
    return out;
  }

 private:
  testing::TempDir dir_;
  int port_;
  std::unique_ptr<testing::Process> process_;
};

// Samples the service's RSS every 20 ms while it lives; the highest seen.
class PeakSampler {
 public:
  explicit PeakSampler(const Service& s)
      : s_(s), thread_([this] {
          while (!done_) {
            double now = s_.RssMiB();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~PeakSampler() { Stop(); }
  double Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  const Service& s_;
  std::atomic<bool> done_{false};
  double peak_ = 0;
  std::thread thread_;
};

void Settle() { std::this_thread::sleep_for(std::chrono::seconds(3)); }

// One GET, given two minutes: a report waits its turn and is drawn while
// others are.
testing::HttpResponse Get(int port, const std::string& target) {
  return testing::ParseResponse(testing::RawExchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n",
      std::chrono::minutes(2)));
}

// A download that came back whole.
bool Fetched(int port, const std::string& target) {
  testing::HttpResponse r = Get(port, target);
  return r.status == 200 && r.body.size() > 2 && r.body.compare(0, 2, "PK") == 0;
}

struct Figures {
  std::string name;
  bool started = false;
  double seq_before = 0, seq_peak = 0, seq_after = 0, seq_s = 0;
  int seq_failed = 0;
  std::string seq_parts, par_parts;
  double par_round[3] = {0, 0, 0}, par_after = 0, par_after10 = 0;
  int par_failed = 0;
  double stall_peak = 0, stall_after = 0, stall_slowest_ms = 0, stall_health_ms = 0;
  int stall_ok = 0, stall_busy = 0, stall_none = 0, stall_ordinary_failed = 0;
  double soak_start = 0, soak_end = 0, soak_peak = 0;
  long soak_requests = 0, soak_failed = 0;
};

// 64 clients that ask for the report and never read, held `hold`; how
// their answers began once they are let go.
void Stall(const Service& s, Figures& f, std::chrono::seconds hold) {
  constexpr int kClients = 64;
  std::vector<int> socks;
  PeakSampler peak(s);
  for (int i = 0; i < kClients; ++i) {
    int fd = testing::ConnectLoopback(s.port(), 16 << 10);
    if (fd < 0) continue;
    std::string req = "GET " + kReport + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    socks.push_back(fd);
  }
  // Ordinary requests meanwhile, one every 250 ms: a list page (which
  // waits on the store the reports read too) and the health route.
  auto until = Clock::now() + hold;
  while (Clock::now() < until) {
    auto sent = Clock::now();
    testing::HttpResponse r = Get(s.port(), "/tolva/report/produce/list?size=10");
    f.stall_slowest_ms = std::max(f.stall_slowest_ms, Seconds(sent) * 1000);
    if (r.status != 200) f.stall_ordinary_failed++;
    sent = Clock::now();
    r = Get(s.port(), "/healthz");
    f.stall_health_ms = std::max(f.stall_health_ms, Seconds(sent) * 1000);
    if (r.status != 200) f.stall_ordinary_failed++;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  f.stall_peak = peak.Stop();
  for (int fd : socks) {
    char head[16] = {};
    pollfd p{fd, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 0) == 1 ? ::recv(fd, head, sizeof head - 1, MSG_DONTWAIT) : 0;
    std::string line = n > 0 ? std::string(head, static_cast<size_t>(n)) : "";
    if (line.rfind("HTTP/1.1 200", 0) == 0) {
      f.stall_ok++;
    } else if (line.rfind("HTTP/1.1 503", 0) == 0) {
      f.stall_busy++;
    } else {
      f.stall_none++;
    }
    ::close(fd);
  }
  Settle();
  f.stall_after = s.RssMiB();
}

// 8 clients for `seconds`: one downloading the report, three the purchase
// bill as xlsx, four list pages.
void Soak(const Service& s, Figures& f, int seconds, const std::string& bill) {
  f.soak_start = s.RssMiB();
  PeakSampler peak(s);
  std::atomic<long> requests{0}, failed{0};
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      while (Clock::now() < until) {
        bool ok;
        if (i == 0) {
          ok = Fetched(s.port(), kReport);
        } else if (i < 4) {
          ok = Fetched(s.port(), "/tolva/bill/purchase/download?id=" + bill);
        } else {
          ok = Get(s.port(),
                   "/tolva/report/produce/list?size=10&page=" + std::to_string(1 + requests % 300))
                   .status == 200;
        }
        requests++;
        if (!ok) failed++;
      }
    });
  }
  for (auto& c : clients) c.join();
  f.soak_peak = peak.Stop();
  Settle();
  f.soak_end = s.RssMiB();
  f.soak_requests = requests;
  f.soak_failed = failed;
}

void Measure(const testing::Peers& peers, const std::string& dsn, const std::string& binary,
             const Env& env, int sequential, int soak_seconds, const std::string& bill,
             Figures& f) {
  {
    Service s(peers, dsn, binary, env);
    if (s.port() == 0) return;
    f.started = true;
    f.seq_before = s.RssMiB();
    {
      PeakSampler peak(s);
      auto start = Clock::now();
      for (int i = 0; i < sequential; ++i) f.seq_failed += !Fetched(s.port(), kReport);
      f.seq_s = Seconds(start);
      f.seq_peak = peak.Stop();
    }
    Settle();
    f.seq_after = s.RssMiB();
    f.seq_parts = s.Parts();
    for (double& round : f.par_round) {
      std::vector<std::thread> clients;
      std::atomic<int> failed{0};
      for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] { failed += !Fetched(s.port(), kReport); });
      }
      for (auto& c : clients) c.join();
      f.par_failed += failed;
      round = s.RssMiB();
    }
    Settle();
    f.par_after = s.RssMiB();
    f.par_parts = s.Parts();
    std::this_thread::sleep_for(std::chrono::seconds(7));
    f.par_after10 = s.RssMiB();
    if (!std::getenv("NO_STALL")) Stall(s, f, std::chrono::seconds(40));
  }
  if (soak_seconds <= 0) return;
  Service fresh(peers, dsn, binary, env);
  if (fresh.port() == 0) return;
  Soak(fresh, f, soak_seconds, bill);
}

const char* Mark(bool met) { return met ? "ok" : "MISSED"; }

// The readers shape.

constexpr int kReaderBills = 15000;

// One client of the report that takes `piece` bytes every `every` (nothing
// when 0) from the first byte of its answer on, for at most `observe`.
struct ReaderShape {
  const char* name;
  size_t piece;
  std::chrono::milliseconds every;
  int rcvbuf;  // 0: the system's
};
struct ReaderEnd {
  std::string status;        // the answer's status line start ("200", "503", "" for none)
  std::string how = "kept";  // kept, reset, eof (a clean end), error
  double at = 0;             // seconds from the first byte to the end
  size_t got = 0;            // bytes of the answer taken
  size_t declared = 0;       // its Content-Length
};

int ConnectTo(int port, int rcvbuf) {
  int fd = testing::ConnectLoopback(port, rcvbuf);
  if (fd < 0) return -1;
  std::string req = "GET " + kReport + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

ReaderEnd ReadReport(int port, const ReaderShape& shape, std::chrono::seconds observe,
                     const std::atomic<bool>& stop, std::atomic<bool>* began = nullptr) {
  ReaderEnd end;
  int fd = ConnectTo(port, shape.rcvbuf);
  if (fd < 0) {
    end.how = "error";
    return end;
  }
  // The first byte comes once the report is drawn (or refused).
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 180000) != 1) {
    end.how = "error";
    ::close(fd);
    return end;
  }
  const auto first = Clock::now();
  if (began) *began = true;
  std::string head;
  bool headed = false;
  std::vector<char> buf(64 << 10);
  auto take = [&](size_t most) -> ssize_t {
    ssize_t n = ::recv(fd, buf.data(), std::min(most, buf.size()), MSG_DONTWAIT);
    if (n <= 0) return n;
    if (headed) {
      end.got += static_cast<size_t>(n);
      return n;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    if (size_t e = head.find("\r\n\r\n"); e != std::string::npos) {
      headed = true;
      end.status = head.substr(9, 3);
      size_t at = head.find("Content-Length: ");
      if (at < e) end.declared = std::stoul(head.substr(at + 16));
      end.got = head.size() - e - 4;
    }
    return n;
  };
  take(4096);  // the head, at least
  auto next = Clock::now();
  while (!stop.load() && Clock::now() - first < observe) {
    if (shape.piece > 0 && Clock::now() >= next) {
      size_t left = shape.piece;
      ssize_t n = 1;
      while (left > 0 && (n = take(left)) > 0) left -= std::min(left, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      next += shape.every;
    }
    // The end of the connection shows while the reader waits.
    pollfd w{fd, POLLRDHUP, 0};
    if (::poll(&w, 1, 100) == 1 && (w.revents & (POLLERR | POLLHUP | POLLRDHUP))) break;
  }
  const bool ended = !stop.load() && Clock::now() - first < observe;
  if (ended) end.at = Seconds(first);
  // Whatever is left, as fast as it comes (a service that closed without a
  // reset shows only here, as an end of stream after a short body), and
  // how the stream ended.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
    if (headed) end.got += static_cast<size_t>(n);
  }
  const char* how = n == 0                ? (end.got == end.declared ? "whole" : "short")
                    : errno == ECONNRESET ? "reset"
                                          : "error";
  end.how = ended ? how : std::string("kept, then ") + how;
  ::close(fd);
  return end;
}

void ManyReaders(const Service& s, int rcvbuf, const std::atomic<bool>& stop);

// Single readers side by side, then 32 readers at 1 KiB/s beside 32 that
// read nothing; printed as they come.
void Readers(const testing::Peers& peers, const std::string& dsn, const std::string& name,
             const std::string& binary) {
  Service s(peers, dsn, binary, {});
  if (s.port() == 0) return;
  // Drawn once first, so that the readers meet a warm store.
  testing::HttpResponse warm = Get(s.port(), kReport);
  std::printf("%-9s readers: report of %d bills, %zu bytes; RSS %.1f\n", name.c_str(), kReaderBills,
              warm.body.size(), s.RssMiB());
  using std::chrono::milliseconds;
  const std::vector<ReaderShape> singles = {
      {"1 KiB/s", 1024, milliseconds(1000), 0},
      {"1 KiB/s rcvbuf 16K", 1024, milliseconds(1000), 16 << 10},
      {"16 KiB/10 s", 16 << 10, milliseconds(10000), 0},
      {"16 KiB/10 s rcvbuf 16K", 16 << 10, milliseconds(10000), 16 << 10},
      {"16 KiB/s", 16 << 10, milliseconds(1000), 0},
      {"16 KiB/s rcvbuf 16K", 16 << 10, milliseconds(1000), 16 << 10},
      {"nothing", 0, milliseconds(1000), 0},
  };
  std::atomic<bool> stop{false};
  {
    std::vector<std::thread> threads;
    std::vector<ReaderEnd> ends(singles.size());
    for (size_t i = 0; i < singles.size(); ++i) {
      threads.emplace_back(
          [&, i] { ends[i] = ReadReport(s.port(), singles[i], std::chrono::seconds(60), stop); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < singles.size(); ++i) {
      const ReaderEnd& e = ends[i];
      std::printf("%-9s   %-24s %s: %-17s", "", singles[i].name, e.status.c_str(), e.how.c_str());
      if (e.at > 0) std::printf(" at %5.1f s", e.at);
      std::printf("  (%zu of %zu bytes)\n", e.got, e.declared);
    }
    std::fflush(stdout);
  }
  for (int rcvbuf : {0, 16 << 10}) ManyReaders(s, rcvbuf, stop);
}

// 32 readers at 1 KiB/s through receive buffers of `rcvbuf` (0: the
// system's) beside 32 that read nothing, held 45 s.
void ManyReaders(const Service& s, int rcvbuf, const std::atomic<bool>& stop) {
  using std::chrono::milliseconds;
  const double before = s.RssMiB();
  PeakSampler peak(s);
  std::vector<std::thread> threads;
  std::vector<ReaderEnd> ends(32);
  const ReaderShape slow{"1 KiB/s", 1024, milliseconds(1000), rcvbuf};
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back(
        [&, i] { ends[i] = ReadReport(s.port(), slow, std::chrono::seconds(45), stop); });
  }
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(ConnectTo(s.port(), 0));
  for (auto& t : threads) t.join();
  const double top = peak.Stop();
  int ok = 0, busy = 0, none = 0, kept = 0, reset = 0, eof = 0;
  for (const ReaderEnd& e : ends) {
    (e.status == "200" ? ok : e.status == "503" ? busy : none)++;
    if (e.status != "200") continue;
    if (e.how == "kept, then whole") {
      kept++;
    } else if (e.how == "reset") {
      reset++;
    } else {
      eof++;
    }
  }
  int idle_ok = 0, idle_busy = 0;
  for (int fd : idle) {
    char head[16] = {};
    ssize_t n = fd < 0 ? 0 : ::recv(fd, head, sizeof head - 1, MSG_DONTWAIT);
    std::string line = n > 0 ? std::string(head, static_cast<size_t>(n)) : "";
    idle_ok += line.rfind("HTTP/1.1 200", 0) == 0;
    idle_busy += line.rfind("HTTP/1.1 503", 0) == 0;
    if (fd >= 0) ::close(fd);
  }
  Settle();
  std::printf(
      "%-9s   32 at 1 KiB/s (rcvbuf %s) + 32 idle: RSS before %.1f  peak %.1f  after %.1f; readers "
      "200 %d "
      "(kept 45 s then whole %d, reset %d, other %d) / 503 %d / none %d; idle 200 %d / 503 %d %s\n",
      "", rcvbuf ? "16K" : "system", before, top, s.RssMiB(), ok, kept, reset, eof, busy, none,
      idle_ok, idle_busy, Mark(top < kStallBoundMiB));
  std::fflush(stdout);
}

void Print(const Figures& f) {
  if (!f.started) {
    std::printf("%-9s did not start\n", f.name.c_str());
    return;
  }
  std::printf(
      "%-9s seq   before %6.1f  peak %7.1f  after %6.1f  (+%.1f; %.1f s, %d failed; %s) %s\n",
      f.name.c_str(), f.seq_before, f.seq_peak, f.seq_after, f.seq_after - f.seq_before, f.seq_s,
      f.seq_failed, f.seq_parts.c_str(), Mark(f.seq_after - f.seq_before <= kBackWithinMiB));
  std::printf(
      "%-9s par   rounds %6.1f %6.1f %6.1f  after %6.1f, 10 s after %6.1f  (+%.1f over "
      "seq before; %d failed; %s) %s\n",
      "", f.par_round[0], f.par_round[1], f.par_round[2], f.par_after, f.par_after10,
      f.par_after - f.seq_before, f.par_failed, f.par_parts.c_str(),
      Mark(f.par_after - f.seq_before <= kBackWithinMiB));
  if (f.stall_peak > 0) {
    std::printf(
        "%-9s stall peak %7.1f  after %6.1f  answers 200 %d / 503 %d / none %d; slowest "
        "list page %.0f ms, /healthz %.0f ms, %d failed %s\n",
        "", f.stall_peak, f.stall_after, f.stall_ok, f.stall_busy, f.stall_none, f.stall_slowest_ms,
        f.stall_health_ms, f.stall_ordinary_failed, Mark(f.stall_peak < kStallBoundMiB));
  }
  if (f.soak_start > 0) {
    std::printf(
        "%-9s soak  start %6.1f  peak %7.1f  end %6.1f  (+%.1f; %ld requests, %ld failed) "
        "%s\n",
        "", f.soak_start, f.soak_peak, f.soak_end, f.soak_end - f.soak_start, f.soak_requests,
        f.soak_failed, Mark(f.soak_end - f.soak_start <= kSoakWithinMiB));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int soak_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int sequential = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string plain = std::string(TOLVA_BUILD_DIR) + "/bench/tolva_plain_malloc";
  const std::string lib = "/usr/lib/x86_64-linux-gnu/";
  const std::vector<std::pair<std::string, std::pair<std::string, Env>>> all = {
      {"shipped", {testing::TolvaBinary(), {}}},
      {"shipped-60", {testing::TolvaBinary(), {{"MALLOC_CONF", "narenas:60"}}}},
      {"glibc", {plain, {}}},
      {"arena2", {plain, {{"MALLOC_ARENA_MAX", "2"}}}},
      {"arena32", {plain, {{"MALLOC_ARENA_MAX", "32"}}}},
      {"mimalloc", {plain, {{"LD_PRELOAD", lib + "libmimalloc.so.2"}}}},
      {"mi-reset",
       {plain,
        {{"LD_PRELOAD", lib + "libmimalloc.so.2"},
         {"MIMALLOC_PAGE_RESET", "1"},
         {"MIMALLOC_RESET_DECOMMITS", "1"}}}},
      {"jemalloc", {plain, {{"LD_PRELOAD", lib + "libjemalloc.so.2"}}}},
      {"je-bg",
       {plain,
        {{"LD_PRELOAD", lib + "libjemalloc.so.2"},
         {"MALLOC_CONF", "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0"}}}},
      {"je-bg0",
       {plain,
        {{"LD_PRELOAD", lib + "libjemalloc.so.2"},
         {"MALLOC_CONF", "background_thread:true,dirty_decay_ms:0,muzzy_decay_ms:0"}}}},
  };
  std::vector<std::string> chosen(argv + std::min(argc, 3), argv + argc);
  testing::Peers peers;
  const std::string dsn = peers.MongoDsn("benchmemory");
  auto mongo = db::MongoDB::Connect(dsn);
  if (!mongo.ok()) {
    std::fprintf(stderr, "store: %s\n", mongo.error().message().c_str());
    return 1;
  }
  std::string bill = Seed(**mongo);
  if (bill.empty()) return 1;
  std::printf(
      "RSS of the service process in MiB; %d bills in the report, %d sequential, soak %d "
      "s, MaxHeavyDownloads %d (0: one per core, %u); targets: seq/par within %.0f of "
      "before, stall under %.0f, soak within %.0f\n",
      kBills, sequential, soak_seconds, HeavyLimit(), std::thread::hardware_concurrency(),
      kBackWithinMiB, kStallBoundMiB, kSoakWithinMiB);
  std::fflush(stdout);
  for (const auto& [name, run] : all) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) continue;
    Figures f;
    f.name = name;
    // A library ld.so cannot preload is passed over with a warning: the
    // figures would be glibc's under another name.
    if (auto pre = run.second.find("LD_PRELOAD");
        pre != run.second.end() && ::access(pre->second.c_str(), R_OK) != 0) {
      std::printf("%-9s %s is missing\n", name.c_str(), pre->second.c_str());
      continue;
    }
    Measure(peers, dsn, run.first, run.second, sequential, soak_seconds, bill, f);
    Print(f);
  }
  if (const char* r = std::getenv("READERS"); r && std::string(r) == "0") return 0;
  const std::string readers_dsn = peers.MongoDsn("benchreaders");
  auto readers_store = db::MongoDB::Connect(readers_dsn);
  if (!readers_store.ok()) return 1;
  db::Collection produce = (*readers_store)->GetCollection(model::ProduceBill::kCollection.name);
  if (!bench::InsertInBatches(produce, kReaderBills, [](int n) { return codec::ToBson(Bill(n)); }))
    return 1;
  Readers(peers, readers_dsn, "shipped", testing::TolvaBinary());
  if (const char* ref = std::getenv("REFERENCE")) Readers(peers, readers_dsn, "reference", ref);
  return 0;
}
