#include "comm/nats.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

namespace tolva::comm {
namespace {

// The client's text for a failure, without its "(file.c:line): " prefix.
std::string natsErrorText(natsStatus s) {
  // The client keeps its last error per thread, and it may stem from an earlier call. The detailed
  // text is used only when its status matches s; otherwise the generic text for s stands in.
  natsStatus last = NATS_OK;
  const char* t = nats_GetLastError(&last);
  std::string text = (t && *t && last == s) ? t : natsStatus_GetText(s);
  if (!text.empty() && text[0] == '(') {
    // For "(conn.c:12): no server" p is 10, so 13 characters go and "no server" stays. A text
    // without "): " is kept whole.
    auto p = text.find("): ");
    if (p != std::string::npos) text.erase(0, p + 3);
  }
  return text;
}

Error natsError(natsStatus s) { return Error(natsErrorText(s)); }

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// A null text becomes an empty string, since a std::string must not be built from a null pointer.
std::string connLastError(natsConnection* nc) {
  const char* err = nullptr;
  natsConnection_GetLastError(nc, &err);
  return err ? err : "";
}

// Why a connection was lost. The client keeps no failure for a connection
// it is about to reconnect, and says nothing of a plain end of the stream:
// then what it does tell is the connection's end.
std::string disconnectReason(natsConnection* nc) {
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  std::string reason = text != nullptr ? text : "";
  if (!reason.empty() && reason[0] == '(') {
    auto p = reason.find("): ");
    if (p != std::string::npos) reason.erase(0, p + 3);
  }
  if (reason.empty()) reason = natsStatus_GetText(s == NATS_OK ? NATS_CONNECTION_CLOSED : s);
  return reason;
}

// Takes ownership of msg. The guard sits outside the try block so that the catch branches can
// still read the subject. Nothing may be thrown out of here, because the caller is C code that
// cannot unwind an exception.
void onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  MsgPtr guard(msg);
  try {
    (*static_cast<MsgHandler*>(closure))(msg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nats handler for %s failed: %s\n", natsMsg_GetSubject(msg), e.what());
  } catch (...) {
    std::fprintf(stderr, "nats handler for %s failed\n", natsMsg_GetSubject(msg));
  }
}

// The client calls this after the last delivery to the subscription has ended, so the handler is
// not freed while it runs.
void onSubscriptionDone(void* closure) { delete static_cast<MsgHandler*>(closure); }

}  // namespace

Error NatsError(natsStatus s) { return natsError(s); }

// --- ReconnChannel ---------------------------------------------------------

bool ReconnChannel::Send(int event) {
  std::unique_lock lk(mu_);
  // Only one value is in flight at a time; further senders queue here until the slot is empty.
  cv_.wait(lk, [&] { return closed_ || !slot_; });
  if (closed_) return false;
  slot_ = event;
  // The slot holds this value alone, so the next take must be this one: with taken_ at 4 the
  // ticket is 5. The wait tests >= because another sender's value may be taken before this thread
  // wakes, moving taken_ on to 6.
  const uint64_t ticket = taken_ + 1;
  // Senders and receivers wait on the same condition variable, so waking just one could pick a
  // thread that cannot proceed.
  cv_.notify_all();
  cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
  // Tested before closed_, so a value taken just before Close() still counts as delivered.
  if (taken_ >= ticket) return true;
  slot_.reset();  // closed before anyone took it
  return false;
}

std::optional<int> ReconnChannel::Receive() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || slot_; });
  // Closing wins over a value still in the slot. The value is left there for its sender, which
  // clears it and returns false.
  if (closed_) return std::nullopt;
  int v = *slot_;
  slot_.reset();
  ++taken_;
  // Wakes both the sender whose ticket has been reached and a sender waiting for the free slot.
  cv_.notify_all();
  return v;
}

std::optional<int> ReconnChannel::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // wait_for returns the condition's final value, so false means the time ran out with the channel
  // open and no event there.
  if (!cv_.wait_for(lk, timeout, [&] { return closed_ || slot_; }) || closed_) return std::nullopt;
  int v = *slot_;
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return v;
}

void ReconnChannel::Close() {
  // Setting the flag under the lock keeps a waiter from missing it between testing its condition
  // and going to sleep.
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// --- the reply envelope ----------------------------------------------------

bool WriteJson(NatsJsonWriter& w, const NatsResponse& r) {
  w.StartObject();
  w.Key("ErrorNo");
  w.Int64(r.ErrorNo);
  w.Key("ErrorDesc");
  WriteJson(w, r.ErrorDesc);
  // Result travels as text inside the envelope, not as a nested value, which is why RequestApi
  // decodes twice.
  w.Key("Result");
  WriteJson(w, r.Result);
  return w.EndObject();
}

Status ReadJson(const rapidjson::Value& v, NatsResponse* out) {
  // Null is accepted and leaves *out untouched, as an absent member leaves its field. Into a fresh
  // NatsResponse both give ErrorNo 0, which RequestApi treats as a failure. An error midway leaves
  // the fields read before it set.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return JsonTypeError(v, "NatsResponse");
  if (auto* f = FindMemberFold(v, "ErrorNo")) {
    if (auto st = ReadJson(*f, &out->ErrorNo); !st) return st;
  }
  if (auto* f = FindMemberFold(v, "ErrorDesc")) {
    if (auto st = ReadJson(*f, &out->ErrorDesc); !st) return st;
  }
  if (auto* f = FindMemberFold(v, "Result")) {
    if (auto st = ReadJson(*f, &out->Result); !st) return st;
  }
  return {};
}

// --- printing ----------------------------------------------------------------

std::string NatsQuote(std::string_view text) { return QuoteControls(text); }

std::string MaskNatsUrl(std::string_view url) { return MaskUrlCredentials(url, true); }

namespace {

// The separator is added whatever the operands contain: "replay for " already ends in a blank, so
// two blanks precede the next operand.
void appendLine(std::string& out, std::initializer_list<std::string_view> operands) {
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) out += ' ';
    first = false;
    AppendEscapedControls(out, op);
  }
  out += '\n';
}

// One write per call, so lines from different threads never interleave.
void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Without the flush, lines could sit in the buffer when standard output is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

void PrintLine(std::initializer_list<std::string_view> operands) {
  std::string line;
  appendLine(line, operands);
  writeOut(line);
}

void PrintLines(std::initializer_list<std::initializer_list<std::string_view>> lines) {
  std::string text;
  for (auto operands : lines) appendLine(text, operands);
  writeOut(text);
}

// --- Subscription ------------------------------------------------------------

Subscription::~Subscription() {
  // The handler is not freed here; the client does that through onSubscriptionDone once deliveries
  // have ended.
  natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
}

// --- NatsBus -----------------------------------------------------------------

NatsBus::NatsBus(std::vector<NatsStreamWather> streamWacther)
    : events_(std::make_shared<Events>()), streamWacther_(std::move(streamWacther)) {}

NatsBus::~NatsBus() {
  // A handler blocked in Send holds the client's event thread, so it is released before the
  // connection is closed. Handlers that run later find the channel closed and return at once;
  // their closure keeps Events alive even after the bus is gone.
  events_->chan.Close();
  if (nc_) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

// The handlers run on the client's event thread. The closure is a heap
// copy of the bus's shared Events, released by onClosed: the client calls
// nothing for a connection after reporting it closed.
void NatsBus::onDisconnected(natsConnection* nc, void* closure) {
  auto& events = *static_cast<std::shared_ptr<Events>*>(closure);
  std::printf("%s Got disconnected! Reason: %s\n", NowLocalDateTime().c_str(),
              NatsQuote(disconnectReason(nc)).c_str());
  std::fflush(stdout);
  events->lostAt.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  events->chan.Send(kNatsDisconnected);
}

void NatsBus::onReconnected(natsConnection* nc, void* closure) {
  auto& events = *static_cast<std::shared_ptr<Events>*>(closure);
  char url[512] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  std::printf("%s Got reconnected to %s!\n", NowLocalDateTime().c_str(), MaskNatsUrl(url).c_str());
  std::fflush(stdout);
  events->lostAt.store(0, std::memory_order_relaxed);
  events->reconnections.fetch_add(1, std::memory_order_relaxed);
  events->chan.Send(kNatsReconnected);
}

void NatsBus::onClosed(natsConnection* nc, void* closure) {
  std::printf("%s Connection closed. Reason: %s\n\n", NowLocalDateTime().c_str(),
              NatsQuote(connLastError(nc)).c_str());
  std::fflush(stdout);
  // Drops only the client's share; Events itself lives on while the bus holds its own.
  delete static_cast<std::shared_ptr<Events>*>(closure);
}

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::vector<std::string>> NatsServers(std::string_view natsUri) {
  if (trimBlanks(natsUri).empty()) return std::vector<std::string>{std::string(kNatsLocalUrl)};
  std::vector<std::string> servers;
  for (;;) {
    size_t comma = natsUri.find(',');
    std::string_view entry = trimBlanks(natsUri.substr(0, comma));
    if (entry.empty()) {
      return Error("the NATS server list \"" + MaskNatsUrl(natsUri) + "\" has an empty entry");
    }
    servers.emplace_back(entry);
    if (comma == std::string_view::npos) return servers;
    natsUri.remove_prefix(comma + 1);
  }
}

namespace {

// The refusal of a connection that found no server: every listed one named.
std::string noServerText(const std::vector<std::string>& servers, const std::string& client) {
  std::string names;
  for (const auto& s : servers) {
    if (!names.empty()) names += ", ";
    names += MaskNatsUrl(s);
  }
  return (servers.size() == 1 ? "the NATS server " + names + " did not answer: "
                              : "none of the NATS servers " + names + " answered: ") +
         client;
}

}  // namespace

Result<std::shared_ptr<NatsBus>> NewNatsBus(std::string natsUri, int64_t MaxReconnect,
                                            int64_t ReconnDelaySecond,
                                            std::vector<NatsStreamWather> streamWacther) {
  std::string url = natsUri.empty() ? std::string(kNatsLocalUrl) : std::move(natsUri);
  // Credentials may ride in the URL; the printed lines never show them.
  const std::string shown = MaskNatsUrl(url);
  std::printf("conning to nats ====>  %s\n", shown.c_str());
  std::fflush(stdout);
  auto servers = NatsServers(url);
  if (!servers) {
    std::printf("conn to nats failed ====>  %s %s\n", shown.c_str(),
                servers.error().message().c_str());
    std::fflush(stdout);
    return servers.error();
  }
  std::vector<const char*> serverPtrs;
  for (const auto& server : *servers) serverPtrs.push_back(server.c_str());

  auto bus = std::make_shared<NatsBus>(std::move(streamWacther));
  int max_reconnect =
      MaxReconnect < 0 ? -1 : static_cast<int>(std::min<int64_t>(MaxReconnect, INT_MAX));
  int64_t wait_ms =
      ReconnDelaySecond <= 0 ? 0 : std::min<int64_t>(ReconnDelaySecond, INT64_MAX / 1000) * 1000;

  natsOptions* opts = nullptr;
  auto* closure = new std::shared_ptr<NatsBus::Events>(bus->events_);
  natsStatus s = natsOptions_Create(&opts);
  // The client's server list, shuffled by the client (its default), so
  // instances given the same list spread over the servers.
  if (s == NATS_OK)
    s = natsOptions_SetServers(opts, serverPtrs.data(), static_cast<int>(serverPtrs.size()));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, max_reconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, wait_ms);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &NatsBus::onDisconnected, closure);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &NatsBus::onReconnected, closure);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &NatsBus::onClosed, closure);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  std::string message = s == NATS_OK ? "" : natsErrorText(s);
  if (s == NATS_NO_SERVER) message = noServerText(*servers, message);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    delete closure;  // a connection that never came up reports nothing
    std::printf("conn to nats failed ====>  %s %s\n", shown.c_str(), message.c_str());
    std::fflush(stdout);
    return Error(message);
  }
  bus->nc_ = nc;
  bus->url_ = url;
  std::printf("%s nats bus Connected: %s\n", NowLocalDateTime().c_str(), shown.c_str());
  std::fflush(stdout);
  return bus;
}

Result<std::shared_ptr<NatsBus>> NewNatsBus2(std::string natsUri, int64_t MaxReconnect,
                                             int64_t ReconnDelaySecond,
                                             std::vector<NatsStreamWather> streamWacther,
                                             std::vector<NatsMsgReplyer> replyers) {
  auto bus =
      NewNatsBus(std::move(natsUri), MaxReconnect, ReconnDelaySecond, std::move(streamWacther));
  // The list is set without mu_ below because nobody else holds the new bus yet. Nothing is
  // subscribed until subscribeReplyers runs.
  if (!bus) return bus.error();
  (*bus)->replyers() = std::move(replyers);
  return bus;
}

Result<std::unique_ptr<Subscription>> NatsBus::Subscribe(std::string_view topic,
                                                         MsgHandler handler) {
  // The C client carries only a raw pointer, so the handler moves to the heap. This function owns
  // it until the completion callback is registered; from then on onSubscriptionDone frees it.
  auto* h = new MsgHandler(std::move(handler));
  natsSubscription* sub = nullptr;
  // The topic is copied because a string_view need not end in the null character the client
  // expects.
  natsStatus s = natsConnection_Subscribe(&sub, nc_, std::string(topic).c_str(), onMsg, h);
  if (s != NATS_OK) {
    delete h;
    return natsError(s);
  }
  s = natsSubscription_SetOnCompleteCB(sub, onSubscriptionDone, h);
  if (s != NATS_OK) {
    // The text is taken first, since the cleanup calls may change the thread's last error.
    Error err = natsError(s);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    delete h;
    return err;
  }
  return std::make_unique<Subscription>(sub);
}

Result<std::unique_ptr<Subscription>> NatsBus::QueueSubscribe(std::string_view topic,
                                                              std::string_view queue,
                                                              MsgHandler handler) {
  // Ownership of the handler passes on as in Subscribe.
  auto* h = new MsgHandler(std::move(handler));
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_QueueSubscribe(&sub, nc_, std::string(topic).c_str(),
                                               std::string(queue).c_str(), onMsg, h);
  if (s != NATS_OK) {
    delete h;
    return natsError(s);
  }
  s = natsSubscription_SetOnCompleteCB(sub, onSubscriptionDone, h);
  if (s != NATS_OK) {
    Error err = natsError(s);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    delete h;
    return err;
  }
  return std::make_unique<Subscription>(sub);
}

Status NatsBus::Publish(std::string_view topic, std::string_view data) {
  // Success means the client accepted the message into its buffer, not that the server has it;
  // call Flush to wait for that.
  natsStatus s = natsConnection_Publish(nc_, std::string(topic).c_str(), data.data(),
                                        static_cast<int>(data.size()));
  if (s != NATS_OK) return natsError(s);
  return {};
}

Status NatsBus::PublishObj(std::string_view topic, const JsonIn& obj) {
  return Publish(topic, obj.error() ? std::string_view() : std::string_view(obj.text()));
}

namespace {

Result<std::string> requestRaw(natsConnection* nc, std::string_view subject, const JsonIn& data,
                               std::chrono::nanoseconds timeout) {
  // A value that could not be encoded fails here and nothing is sent, whereas PublishObj sends an
  // empty payload.
  if (data.error()) return *data.error();
  // Rounds up, so 1500 microseconds wait 2 ms and a single nanosecond waits 1 ms instead of none.
  // Negative timeouts are passed as 0.
  int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  natsMsg* reply = nullptr;
  natsStatus s =
      natsConnection_Request(&reply, nc, std::string(subject).c_str(), data.text().data(),
                             static_cast<int>(data.text().size()), ms < 0 ? 0 : ms);
  if (s != NATS_OK) return natsError(s);
  MsgPtr guard(reply);
  // Copied by length, so null bytes in the data survive, and before the guard destroys the message
  // that owns it.
  return std::string(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
}

}  // namespace

Status NatsBus::Request(std::string_view subject, const JsonIn& data,
                        std::chrono::nanoseconds timeout, const JsonOut& out) {
  auto reply = requestRaw(nc_, subject, data, timeout);
  if (!reply) return reply.error();
  return out.Decode(*reply);
}

Status NatsBus::RequestApi(std::string_view subject, const JsonIn& data,
                           std::chrono::nanoseconds timeout, const JsonOut& out) {
  auto reply = requestRaw(nc_, subject, data, timeout);
  if (!reply) return reply.error();
  NatsResponse resp;
  // The first decode opens the envelope, the one at the end reads the text inside it: a Result of
  // "7" with ErrorNo 200 gives out the number 7.
  if (auto st = JsonOut(&resp).Decode(*reply); !st) return st;
  if (resp.ErrorNo != 200) return Error(resp.ErrorDesc);
  return out.Decode(resp.Result);
}

// Returns without waiting for the drain to finish. nc_ stays set, so the destructor still closes
// and destroys the connection.
void NatsBus::Quit() { natsConnection_Drain(nc_); }

Status NatsBus::Drain(std::chrono::milliseconds timeout) {
  if (!nc_) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The client's own limit lies past ours: the connection is closed here,
  // at our deadline, so that a drain cut short is known to be.
  natsStatus s = natsConnection_DrainTimeout(nc_, timeout.count() + 1000);
  if (natsConnection_IsClosed(nc_)) return {};
  // Already draining (a watcher told to stop drains the bus too): wait for it.
  if (s != NATS_OK && s != NATS_DRAINING) return natsError(s);
  while (!natsConnection_IsClosed(nc_)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      natsConnection_Close(nc_);
      return Error("the bus connection did not drain within " + std::to_string(timeout.count()) +
                   " ms; closed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

Result<JetStreamContext> NatsBus::JetStream() {
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, nc_, nullptr);
  if (s != NATS_OK) return natsError(s);
  // Each call makes a new context, which the caller owns; its deleter releases it.
  return JetStreamContext(js, jsCtx_Destroy);
}

Result<jsCtx*> NatsBus::AsyncJetStream() {
  std::lock_guard lk(mu_);
  // Made on first use and then shared; callers borrow the pointer and must not destroy it. After a
  // failure the member stays empty, so the next call tries again.
  if (!asyncJs_) {
    jsCtx* js = nullptr;
    natsStatus s = natsConnection_JetStream(&js, nc_, nullptr);
    if (s != NATS_OK) return natsError(s);
    asyncJs_.reset(js);
  }
  return asyncJs_.get();
}

Status NatsBus::Flush(std::chrono::milliseconds timeout) {
  natsStatus s = natsConnection_FlushTimeout(nc_, timeout.count());
  if (s != NATS_OK) return natsError(s);
  return {};
}

Status NatsBus::CheckConnection(std::chrono::milliseconds timeout) {
  if (!nc_) return Error("no connection");
  switch (natsConnection_Status(nc_)) {
    case NATS_CONN_STATUS_CONNECTED:
      break;
    case NATS_CONN_STATUS_RECONNECTING: {
      // The client marks the connection as reconnecting on its reading
      // thread and tells onDisconnected later, on its event thread: a check
      // in between finds no time of loss yet. The loss is then this
      // moment's, and the handler, when it runs, dates it again.
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      int64_t lost = 0;
      if (events_->lostAt.compare_exchange_strong(lost, now, std::memory_order_relaxed)) {
        lost = now;
      }
      if (std::chrono::steady_clock::duration(now - lost) < kReconnectionGrace) return {};
      return Error("connection lost, reconnecting");
    }
    case NATS_CONN_STATUS_CLOSED:
      return Error("connection closed");
    default:
      return Error("not connected");
  }
  return Flush(timeout);
}

// --- replyers ---------------------------------------------------------------

namespace {

// Answers one request for a replyer. The reply goes out on the
// subscription's own connection, which lives at least as long as the
// subscription calls this.
void answerRequest(natsConnection* nc, const NatsMsgReplyer& r, natsMsg* msg) {
  // Points into msg, so it is valid only while the message is. It is null when the sender expects
  // no reply; send then publishes nothing and prints the failure line.
  const char* reply = natsMsg_GetReply(msg);
  auto send = [&](std::string_view data) {
    natsStatus s =
        reply ? natsConnection_Publish(nc, reply, data.data(), static_cast<int>(data.size()))
              : NATS_INVALID_SUBJECT;
    if (s != NATS_OK) PrintLine({"error reply2 for", r.Subject, data});
  };
  try {
    PrintLine({"replay for ", r.Subject});
    // A replyer without an Entity maker fails the decode check below, so even one that only reads
    // the raw message needs a maker to have its callback called.
    std::unique_ptr<NatsEntity> entity = r.Entity ? r.Entity() : nullptr;
    std::string_view data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    Status decoded = entity ? entity->Decode(data) : Status(Error("json: Unmarshal(nil)"));
    if (!decoded) {
      // The JetStream termination acknowledgement, sent to the requester.
      if (reply) natsConnection_PublishString(nc, reply, "+TERM");
      PrintLine({"rplyer work msg err", decoded.error().message()});
      return;
    }
    // Cb wins when both callbacks are set; with neither, the request gets no answer.
    if (r.Cb) {
      std::optional<JsonIn> value = r.Cb(msg, entity.get());
      if (!value) return;
      if (value->error()) {
        PrintLine({"error reply for", r.Subject, value->error()->message()});
        // The empty payload ends the requester's wait, which would otherwise last until its
        // timeout.
        send("");
        return;
      }
      send(value->text());
    } else if (r.Cb2) {
      Result<JsonIn> value = r.Cb2(msg, entity.get());
      NatsResponse resp;
      // Two failures lead to the 400 branch: the callback returned an error, or it returned a
      // value that could not be encoded.
      if (value && !value->error()) {
        resp.ErrorNo = 200;
        resp.Result = value->text();
      } else {
        // A value without a JSON form is a failure as well: the requester
        // would otherwise take an empty result for a good one.
        const Error& err = value ? *value->error() : value.error();
        PrintLine({"error reply for", r.Subject, err.message()});
        resp.ErrorNo = 400;
        resp.ErrorDesc = err.message();
      }
      send(JsonIn(resp).text());
    }
  } catch (const std::exception& e) {
    // An exception from a callback ends here with a printed line and no reply, so the requester
    // waits until its timeout.
    PrintLine({"catch error ", e.what()});
  } catch (...) {
    PrintLine({"catch error ", "unknown exception"});
  }
}

}  // namespace

void NatsBus::AddReplyers(std::vector<NatsMsgReplyer> w) {
  std::lock_guard lk(mu_);
  // Appending keeps the positions of earlier replyers, which replyerSubs_ relies on to match
  // subscriptions by index.
  for (auto& r : w) replyers_.push_back(std::move(r));
}

// Each replyer keeps one subscription: a new one replaces the one before,
// which the client has carried over the reconnection.
void NatsBus::subscribeReplyers() {
  // Held through the whole loop; QueueSubscribe does not take mu_, so calling it here cannot
  // deadlock.
  std::lock_guard lk(mu_);
  // Keeps the existing subscriptions and adds empty places for replyers appended since the last
  // call.
  replyerSubs_.resize(replyers_.size());
  for (size_t i = 0; i < replyers_.size(); ++i) {
    const NatsMsgReplyer& r = replyers_[i];
    natsConnection* nc = nc_;
    // The handler gets its own copy of r, because AddReplyers may reallocate the list and leave a
    // reference dangling. The old subscription is released only after the new one exists;
    // meanwhile both are in one queue group, such as "a.b.queue" for "a.b", so a request goes to
    // just one of them. If subscribing fails, the old one stays.
    auto sub = QueueSubscribe(r.Subject, r.Subject + ".queue",
                              [nc, r](natsMsg* msg) { answerRequest(nc, r, msg); });
    // A failure to subscribe is not reported; the next reconnection tries again.
    if (sub) replyerSubs_[i] = std::move(*sub);
  }
}

}  // namespace tolva::comm
