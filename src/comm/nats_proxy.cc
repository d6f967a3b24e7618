/*
 * Moves stream messages and requests either through a pack, by requests on subjects that start
 * with the pack's name, or directly on the bus. For pulling through a pack, PullPackMessage
 * registers a replyer and names its subject in the request; CreateRemotePackMessageWatcher serves
 * such a request by watching the stream, passing message bytes to that subject and acknowledging
 * when the answer allows it. The bus's lists of replyers and watchers are shared state, read and
 * changed here under bus.mutex(), which is released before requests are sent or a watcher is
 * started.
 */
#include "comm/nats_proxy.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/base64.h"
#include "comm/nats_stream.h"

namespace tolva::comm {
namespace {

constexpr std::string_view kAddressError = "streamAndTopic should like stream#topic";

Error registeredError(std::string_view subject) {
  return Error("pack message Subject " + std::string(subject) + " has registered");
}

struct Pack {
  std::string name;
  std::chrono::nanoseconds timeout;
};

// Fills in what the caller left out: an empty DeployPack becomes kDefaultPack, and a zero or
// negative Timeout becomes kPackRequestTimeout.
Pack packOf(const RequestOptions& o) {
  return {o.DeployPack.empty() ? std::string(kDefaultPack) : o.DeployPack,
          o.Timeout.count() > 0 ? o.Timeout : std::chrono::nanoseconds(kPackRequestTimeout)};
}

// Turns fractional minutes into nanoseconds: 0.1 gives 6,000,000,000 ns, or 6 s.
std::chrono::nanoseconds minutes(double m) {
  double ns = m * 60e9;
  // Written as a negation so that a NaN, which fails every comparison, also gives zero.
  if (!(ns > 0)) return std::chrono::nanoseconds(0);
  // The int64 maximum rounds up to 2^63 as a double, so values from there on do not fit and the
  // cast below would be undefined. They become the longest duration instead.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// A number in its shortest form ("0.1", "2").
std::string numberText(double v) {
  char buf[32];
  // The shortest form of a double takes at most 24 characters, so the buffer is large enough.
  // to_chars writes no terminating zero, hence the end pointer below.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The payload is already JSON and goes in without being quoted again. Callers must check
// payload.error() first, since a failed payload has empty text and would leave the key without a
// value.
void writePayload(NatsJsonWriter& w, const JsonIn& payload) {
  if (payload.none()) {
    w.Null();
  } else {
    // RapidJSON uses the type just to check that keys are strings, so payloads that are numbers or
    // text pass here too.
    w.RawValue(payload.text().data(), payload.text().size(), rapidjson::kObjectType);
  }
}

void printAddress(std::string_view banner, const std::string* pack, std::string_view streamAndTopic,
                  const StreamAddress& a) {
  if (pack) {
    PrintLines({{banner},
                {"pack:", *pack},
                {"streamAndTopic:", streamAndTopic},
                {"streamName:", a.Stream},
                {"topic:", a.Topic}});
  } else {
    PrintLines({{banner},
                {"streamAndTopic:", streamAndTopic},
                {"streamName:", a.Stream},
                {"topic:", a.Topic}});
  }
}

// The caller must hold bus.mutex(). Stream, topic and queue must all match, so the same topic may
// be watched again under another queue.
bool hasWatcher(const std::vector<NatsStreamWather>& list, const StreamAddress& a) {
  for (const auto& w : list) {
    if (w.Stream == a.Stream && w.Topic == a.Topic && w.Queue == a.Queue) return true;
  }
  return false;
}

}  // namespace

// --- stream addresses ----------------------------------------------------------

std::string DefaultStreamQueue(std::string_view topic) {
  // "tolva.paysucc" gives "tolva-paysucc-queue", the same queue that the payment subjects spell
  // out.
  std::string q(topic);
  for (char& c : q) {
    if (c == '.') c = '-';
  }
  return q + "-queue";
}

// "s#a.b" and "s#a.b#" both give stream "s", topic "a.b" and queue "a-b-queue"; "s#a.b#q" gives
// queue "q". "s", "s#" and "s#t#q#x" fail.
Result<StreamAddress> ParseStreamAddress(std::string_view streamAndTopic) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t hash = streamAndTopic.find('#', start);
    // When no "#" is left, hash is npos and the length is huge; substr cuts it at the end of the
    // text.
    parts.push_back(streamAndTopic.substr(start, hash - start));
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[1].empty()) {
    return Error(std::string(kAddressError));
  }
  StreamAddress a{std::string(parts[0]), std::string(parts[1]), ""};
  a.Queue =
      parts.size() == 3 && !parts[2].empty() ? std::string(parts[2]) : DefaultStreamQueue(a.Topic);
  return a;
}

// --- records ---------------------------------------------------------------------

PubOpt PubMsgId(std::string id) {
  // The options receive just a pointer into the string held by this closure, so the PubOpt must
  // stay alive, and not be replaced by a copy, until the publish call returns.
  return [id = std::move(id)](jsPubOptions& o) { o.MsgId = id.c_str(); };
}
PubOpt PubExpectStream(std::string stream) {
  return [stream = std::move(stream)](jsPubOptions& o) { o.ExpectStream = stream.c_str(); };
}
PubOpt PubExpectLastSequence(uint64_t seq) {
  return [seq](jsPubOptions& o) { o.ExpectLastSeq = seq; };
}

bool WriteJson(NatsJsonWriter& w, const ReqStreamApi& r) {
  // Publish options are operations: there is nothing a pack could read.
  if (!r.PubOpts.empty() || r.Payload.error()) return false;
  w.StartObject();
  w.Key("Subject");
  WriteJson(w, r.Subject);
  w.Key("Payload");
  writePayload(w, r.Payload);
  w.Key("PubOpts");
  w.Null();
  return w.EndObject();
}

bool WriteJson(NatsJsonWriter& w, const ReqPackApi& r) {
  if (r.Payload.error()) return false;
  w.StartObject();
  w.Key("Payload");
  writePayload(w, r.Payload);
  w.Key("Subject");
  WriteJson(w, r.Subject);
  w.Key("Timeout");
  // The timeout travels as a whole number of nanoseconds.
  w.Int64(r.Timeout.count());
  return w.EndObject();
}

bool WriteJson(NatsJsonWriter& w, const ReqPullPackMessageApi& r) {
  w.StartObject();
  w.Key("Subject");
  WriteJson(w, r.Subject);
  w.Key("Pack");
  WriteJson(w, r.Pack);
  w.Key("AckWaitMinute");
  // A NaN or infinite wait stops here with the object still open; JsonIn then discards the text
  // and records an error.
  if (!WriteJson(w, r.AckWaitMinute)) return false;
  w.Key("SubjectCallBack");
  WriteJson(w, r.SubjectCallBack);
  return w.EndObject();
}

// Missing or null fields keep what *out already holds. Decoding stops at the first field of the
// wrong kind, with earlier fields already stored.
Status ReadJson(const rapidjson::Value& v, ReqPullPackMessageApi* out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return JsonTypeError(v, "ReqPullPackMessageApi");
  if (auto* f = FindMemberFold(v, "Subject"); f) {
    if (auto st = ReadJson(*f, &out->Subject); !st) return st;
  }
  if (auto* f = FindMemberFold(v, "Pack"); f) {
    if (auto st = ReadJson(*f, &out->Pack); !st) return st;
  }
  if (auto* f = FindMemberFold(v, "AckWaitMinute"); f) {
    if (auto st = ReadJson(*f, &out->AckWaitMinute); !st) return st;
  }
  if (auto* f = FindMemberFold(v, "SubjectCallBack"); f) {
    if (auto st = ReadJson(*f, &out->SubjectCallBack); !st) return st;
  }
  return {};
}

bool WriteJson(NatsJsonWriter& w, const RespPackMessage& r) {
  w.StartObject();
  w.Key("CanAck");
  w.Bool(r.CanAck);
  return w.EndObject();
}

Status ReadJson(const rapidjson::Value& v, RespPackMessage* out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return JsonTypeError(v, "RespPackMessage");
  if (auto* f = FindMemberFold(v, "CanAck"); f) return ReadJson(*f, &out->CanAck);
  return {};
}

bool WriteJson(NatsJsonWriter& w, const NatsBytes& b) {
  // Message data may hold bytes that are not valid JSON text, so it travels as a Base64 string.
  return WriteJson(w, Base64Encode(b.data, Base64Form::kStd));
}

// Line breaks are skipped, as the usual JSON decoders of byte lists do;
// anything else outside the alphabet, or missing padding, fails.
Status ReadJson(const rapidjson::Value& v, NatsBytes* out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return JsonTypeError(v, "[]uint8");
  auto bytes = Base64Decode(std::string_view(v.GetString(), v.GetStringLength()), Base64Form::kStd,
                            Base64Reading::kLenient);
  if (!bytes) return Error("illegal base64 data");
  // Stored after decoding has succeeded, so bad input leaves the old bytes in place.
  out->data = std::move(*bytes);
  return {};
}

// --- through a pack --------------------------------------------------------------

Status PushPackMessage(NatsBus& bus, std::string_view streamAndTopic, const JsonIn& payload,
                       const RequestOptions& options) {
  Pack pack = packOf(options);
  auto addr = ParseStreamAddress(streamAndTopic);
  if (!addr) return addr.error();
  if (!options.PubOpts.empty()) {
    // Sent anyway, the request would reach the pack empty.
    return Error("json: unsupported value: publish options cannot be sent to a pack");
  }
  // The queue is not sent: "s#t#q" goes to the pack as "s#t".
  ReqStreamApi req{addr->Stream + "#" + addr->Topic, payload, {}};
  if (auto st =
          bus.RequestApi(pack.name + ".pack.public.message", JsonIn(req), pack.timeout, nullptr);
      !st) {
    return st;
  }
  printAddress("-----------------------pushPackMessage-------------------------------------",
               &pack.name, streamAndTopic, *addr);
  return {};
}

// Registers the callback first and then asks the pack to deliver. If the request fails, the error
// is printed, the replyer stays registered and the call still succeeds.
Status PullPackMessage(NatsBus& bus, std::string_view pack, std::string_view streamAndTopic,
                       double ackWaitMinute, PackMessageCallback callback) {
  if (pack.empty()) return Error("pack 不能为空");
  auto addr = ParseStreamAddress(streamAndTopic);
  if (!addr) return addr.error();
  // For pack "p" and address "s#t" this is "p#s#t". It names the replyer, detects a second
  // registration and tells the pack where to call back.
  const std::string subject = std::string(pack) + "#" + std::string(streamAndTopic);
  // Raises shorter waits to 0.1 minute (6 s); the negated test catches a NaN as well.
  if (!(ackWaitMinute >= 0.1)) ackWaitMinute = 0.1;
  {
    // One lock covers both the search and the insertion, so two callers cannot register the same
    // subject. It ends with this block, before the request below waits for its reply.
    std::lock_guard lk(bus.mutex());
    for (const auto& r : bus.replyers()) {
      if (r.Subject == subject) return registeredError(streamAndTopic);
    }
    NatsMsgReplyer r;
    r.Subject = subject;
    r.Entity = MakeJsonEntity<NatsBytes>();
    r.Timeout = minutes(ackWaitMinute);
    r.Cb2 = [callback = std::move(callback)](natsMsg*, NatsEntity* e) -> Result<JsonIn> {
      // The cast relies on Entity being made for NatsBytes above; the two must change together.
      auto answer = callback(static_cast<JsonEntity<NatsBytes>*>(e)->value.data);
      if (!answer) return answer.error();
      return JsonIn(*answer);
    };
    bus.replyers().push_back(std::move(r));
  }
  // The replyer is in the list before this is sent, because the pack may call back as soon as it
  // has the request.
  ReqPullPackMessageApi req{std::string(streamAndTopic), "", ackWaitMinute, subject};
  Status asked = bus.RequestApi(std::string(pack) + ".pack.pull.message", JsonIn(req),
                                kPackRequestTimeout, nullptr);
  if (!asked) PrintLine({"pullPackMessage request err=>", asked.error().message()});
  const std::string packName(pack);
  printAddress("-----------------------pullPackMessage-------------------------------------",
               &packName, streamAndTopic, *addr);
  return {};
}

// Forwards messages of the remote bus's stream to a subject on the local bus. The address must
// parse and must not be watched yet.
Status CreateRemotePackMessageWatcher(NatsBus& bus, const ReqPullPackMessageApi& req,
                                      std::shared_ptr<NatsBus> localBus) {
  std::function<Status(const NatsStreamWather&)> start;
  NatsStreamWather w;
  {
    std::lock_guard lk(bus.mutex());
    // An empty start function is taken to mean that the bus is not running, so no watcher is
    // added.
    if (!bus.runtimeStartStreamWatcher()) return Error("remote bus is not running");
    auto addr = ParseStreamAddress(req.Subject);
    if (!addr) return addr.error();
    if (hasWatcher(bus.streamWacther(), *addr)) return registeredError(req.Subject);
    w.Stream = addr->Stream;
    w.Topic = addr->Topic;
    w.Queue = addr->Queue;
    w.AckWaitMinuteFloat = req.AckWaitMinute;
    // Held weakly: the local bus is often this very bus, which keeps the watcher.
    w.Cb2 = [weakLocal = std::weak_ptr<NatsBus>(localBus), req, addr = *addr](natsMsg* msg) {
      PrintLine({"proxy message coming", addr.Topic, addr.Stream, addr.Queue, "calling=>",
                 req.SubjectCallBack, "timeout minut", numberText(req.AckWaitMinute)});
      // Copied by length, since the data may contain zero bytes.
      NatsBytes data{std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))};
      RespPackMessage resp;
      // The pointer from lock() keeps the local bus alive while the request runs.
      std::shared_ptr<NatsBus> localBus = weakLocal.lock();
      Status st = localBus ? localBus->RequestApi(req.SubjectCallBack, JsonIn(data),
                                                  minutes(req.AckWaitMinute), &resp)
                           : Status(Error("the local bus is gone"));
      PrintLine({"calling back error =>", st ? "<nil>" : st.error().message(),
                 resp.CanAck ? "true" : "false"});
      // Without a CanAck answer the message is left unacknowledged here, so JetStream may deliver
      // it again once its ack wait has passed.
      if (resp.CanAck) natsMsg_Ack(msg, nullptr);
    };
    // Copied, not moved, because w is still needed to start the watcher.
    bus.streamWacther().push_back(w);
    // The function is copied under the lock and called after it is released, so starting the
    // watcher does not run with the mutex held.
    start = bus.runtimeStartStreamWatcher();
  }
  return start(w);
}

Status RequestPackApi(NatsBus& bus, std::string_view subject, const JsonIn& Payload,
                      const JsonOut& out, const RequestOptions& options) {
  Pack pack = packOf(options);
  // The same timeout is used twice: it is sent along for the pack to read, and it limits the wait
  // for the pack's own reply.
  ReqPackApi req{Payload, std::string(subject), pack.timeout};
  return bus.RequestApi(pack.name + ".pack.public.api", JsonIn(req), pack.timeout, out);
}

// --- directly on the bus ---------------------------------------------------------

Status PullMessage(NatsBus& bus, std::string_view streamAndTopic, StreamMessageCallback callback) {
  auto addr = ParseStreamAddress(streamAndTopic);
  if (!addr) return addr.error();
  {
    // The duplicate check and the insertion share one lock. This function adds the watcher to the
    // list but does not start it.
    std::lock_guard lk(bus.mutex());
    if (hasWatcher(bus.streamWacther(), *addr)) return registeredError(streamAndTopic);
    NatsStreamWather w;
    w.Stream = addr->Stream;
    w.Topic = addr->Topic;
    w.Queue = addr->Queue;
    w.Entity = MakeJsonValueEntity();
    // The cast matches the entity made just above. Nothing is acknowledged here; the callback
    // receives the message itself and can do so.
    w.Cb = [callback = std::move(callback)](natsMsg* msg, NatsEntity* e) {
      callback(msg, static_cast<JsonValueEntity*>(e)->value);
    };
    bus.streamWacther().push_back(std::move(w));
  }
  printAddress("-----------------------pullMessage-------------------------------------", nullptr,
               streamAndTopic, *addr);
  return {};
}

Status PushMessage(NatsBus& bus, std::string_view streamAndTopic, const JsonIn& data,
                   const std::vector<PubOpt>& opts) {
  auto addr = ParseStreamAddress(streamAndTopic);
  if (!addr) return addr.error();
  // Checked before the stream is looked up, so a value that cannot be encoded never causes a
  // stream to be created.
  if (data.error()) return *data.error();
  auto js = bus.AsyncJetStream();
  if (!js) return js.error();
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  // The lookup just tests whether the stream is there, so its information is freed at once. Any
  // lookup failure leads to CreateStream, whose error is the one returned.
  if (js_GetStreamInfo(&si, *js, addr->Stream.c_str(), nullptr, &jerr) == NATS_OK) {
    jsStreamInfo_Destroy(si);
  } else if (auto made = bus.CreateStream(addr->Stream, addr->Topic); !made) {
    return made.error();
  }
  jsPubOptions po;
  // Sets the library's defaults and must run before the options, which it would otherwise wipe
  // out.
  jsPubOptions_Init(&po);
  // Taken by reference, because po keeps pointers into strings owned by these closures; a copy
  // made per pass would be gone before the publish.
  for (const auto& opt : opts) opt(po);
  const std::string& text = data.text();
  // NATS_OK means the message was handed to the client for sending. The server's acknowledgement
  // comes later and is not awaited here.
  natsStatus s =
      js_PublishAsync(*js, addr->Topic.c_str(), text.data(), static_cast<int>(text.size()), &po);
  printAddress("-----------------------pushMessage-------------------------------------", nullptr,
               streamAndTopic, *addr);
  if (s != NATS_OK) return NatsError(s);
  return {};
}

}  // namespace tolva::comm
