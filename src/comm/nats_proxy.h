// Pack messages: publishing to and pulling from JetStream streams by stream
// address, directly on a bus or through a pack.
//
// A stream address is "stream#topic" or "stream#topic#consumer": the stream
// name, the subject within the stream and, optionally, the durable consumer
// name (by default the topic with "." turned into "-", then "-queue").
//
// A pack is a named deployment ("comm" by default) whose service owns
// streams and relays between them and other services over request subjects
// named after it: "<pack>.pack.public.message" (put a message into a
// stream), "<pack>.pack.pull.message" (deliver a stream's messages to the
// caller) and "<pack>.pack.public.api" (call an API through the pack). Every
// request and reply is JSON, every reply a NatsResponse.
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "comm/nats.h"
#include "comm/nats_json.h"

namespace tolva::comm {

// --- stream addresses ----------------------------------------------------------

struct StreamAddress {
  std::string Stream;
  std::string Topic;
  std::string Queue;  // durable consumer name
};

// Reads "stream#topic[#consumer]"; an empty stream or topic, or more than
// three parts, fails with "streamAndTopic should like stream#topic".
Result<StreamAddress> ParseStreamAddress(std::string_view streamAndTopic);

// The consumer name of a topic when the address names none: "a.b" -> "a-b-queue".
std::string DefaultStreamQueue(std::string_view topic);

// --- pack requests -------------------------------------------------------------

inline constexpr std::string_view kDefaultPack = "comm";
inline constexpr std::chrono::seconds kPackRequestTimeout{5};

// A publish option of PushMessage, applied onto the client's options.
using PubOpt = std::function<void(jsPubOptions&)>;
PubOpt PubMsgId(std::string id);             // de-duplication id
PubOpt PubExpectStream(std::string stream);  // only if the stream is this one
PubOpt PubExpectLastSequence(uint64_t seq);  // only if the stream's last sequence is this

// Optional settings of the pack operations.
struct RequestOptions {
  std::chrono::nanoseconds Timeout{0};  // wait for the reply; 5 s when 0 or less
  std::vector<PubOpt> PubOpts;          // carried in ReqStreamApi (see below)
  std::string DeployPack;               // pack name; "comm" when empty
};

// "Put this payload into the stream": Subject is "stream#topic". Publish
// options have no JSON form, so a request carrying any cannot be written.
struct ReqStreamApi {
  std::string Subject;
  JsonIn Payload;
  std::vector<PubOpt> PubOpts;
};
bool WriteJson(NatsJsonWriter& w, const ReqStreamApi& r);

// "Call this API": Timeout travels as integer nanoseconds.
struct ReqPackApi {
  JsonIn Payload;
  std::string Subject;
  std::chrono::nanoseconds Timeout{0};
};
bool WriteJson(NatsJsonWriter& w, const ReqPackApi& r);

// "Deliver the messages of stream address Subject to SubjectCallBack".
struct ReqPullPackMessageApi {
  std::string Subject;
  std::string Pack;  // left empty by the sender
  double AckWaitMinute = 0;
  std::string SubjectCallBack;
};
bool WriteJson(NatsJsonWriter& w, const ReqPullPackMessageApi& r);
Status ReadJson(const rapidjson::Value& v, ReqPullPackMessageApi* out);

// The subscriber's answer for one delivered message: whether it may be
// acknowledged in the stream.
struct RespPackMessage {
  bool CanAck = false;
};
bool WriteJson(NatsJsonWriter& w, const RespPackMessage& r);
Status ReadJson(const rapidjson::Value& v, RespPackMessage* out);

// Raw message data as it travels between a pack and a subscriber: a JSON
// string holding the bytes in standard base64 (with padding).
struct NatsBytes {
  std::string data;
};
bool WriteJson(NatsJsonWriter& w, const NatsBytes& b);
Status ReadJson(const rapidjson::Value& v, NatsBytes* out);

// --- the operations ------------------------------------------------------------

// Asks the pack to put `payload` into the stream of `streamAndTopic` (a
// consumer part is dropped). Fails with the client's failure, a reply that
// is not a NatsResponse, or the pack's ErrorDesc.
Status PushPackMessage(NatsBus& bus, std::string_view streamAndTopic, const JsonIn& payload,
                       const RequestOptions& options = {});

// The subscriber's side of pack delivery: registers a replyer on
// "<pack>#<streamAndTopic>" that hands each delivered message's data to
// `callback` and answers its RespPackMessage, then asks the pack to deliver
// there with an acknowledgement wait of `ackWaitMinute` (at least 0.1
// minutes). The replyer is subscribed when the run loop starts or after the
// next reconnection, so call this before Run. The pack's answer is not
// awaited for the result: a pack that cannot be reached is only printed.
using PackMessageCallback = std::function<Result<RespPackMessage>(const std::string& data)>;
Status PullPackMessage(NatsBus& bus, std::string_view pack, std::string_view streamAndTopic,
                       double ackWaitMinute, PackMessageCallback callback);

// The pack's side: called on the pack's running bus with a subscriber's
// request; starts at once a watcher of req.Subject whose messages are sent
// (as NatsBytes) to req.SubjectCallBack on `localBus`, waiting up to the
// acknowledgement wait, and acknowledged when the subscriber answers
// CanAck. Unanswered messages are delivered again after the wait. The
// watcher holds `localBus` weakly (it is often `bus` itself).
Status CreateRemotePackMessageWatcher(NatsBus& bus, const ReqPullPackMessageApi& req,
                                      std::shared_ptr<NatsBus> localBus);

// Calls an API through the pack; the reply is handled as RequestApi does.
Status RequestPackApi(NatsBus& bus, std::string_view subject, const JsonIn& Payload,
                      const JsonOut& out, const RequestOptions& options = {});

// Direct consumption from the bus's own JetStream: adds a watcher of the
// address whose messages (any JSON) go to `callback`, which acknowledges
// what it has handled. Started when the run loop starts or after the next
// reconnection.
using StreamMessageCallback = std::function<void(natsMsg* msg, const rapidjson::Value& data)>;
Status PullMessage(NatsBus& bus, std::string_view streamAndTopic, StreamMessageCallback callback);

// Direct publication: `data` as JSON on the address's topic, the stream
// made first when missing. The publication's acknowledgement is not
// awaited.
Status PushMessage(NatsBus& bus, std::string_view streamAndTopic, const JsonIn& data,
                   const std::vector<PubOpt>& opts = {});

}  // namespace tolva::comm
