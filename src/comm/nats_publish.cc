#include "comm/nats_publish.h"

#include <string>
#include <utility>

namespace tolva::comm {

namespace {

// The client's text with the server's own, when it gave one.
Error PublishError(natsStatus s, jsErrCode code) {
  Error err = NatsError(s);
  if (code == 0) return err;
  return Error(err.message() + " (JetStream error " + std::to_string(static_cast<int>(code)) + ")");
}

// The replica count of a stream's configuration.
int ReplicasOf(const jsStreamInfo* si) {
  const int64_t replicas = si && si->Config ? si->Config->Replicas : 1;
  return replicas < 1 ? 1 : static_cast<int>(replicas);
}

struct MsgFree {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

}  // namespace

StreamPublisher::StreamPublisher(std::shared_ptr<NatsBus> bus, std::chrono::milliseconds wait)
    : bus_(std::move(bus)), wait_(wait) {}

bool StreamPublisher::Connected() const {
  return bus_ && bus_->connection() &&
         natsConnection_Status(bus_->connection()) == NATS_CONN_STATUS_CONNECTED;
}

Result<jsCtx*> StreamPublisher::Context() {
  if (js_) return js_.get();
  if (!bus_ || !bus_->connection()) return Error("no bus connection");
  jsOptions opts;
  jsOptions_Init(&opts);
  opts.Wait = wait_.count();
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, bus_->connection(), &opts);
  if (s != NATS_OK) return NatsError(s);
  js_.reset(js);
  return js;
}

int StreamPublisher::replicas() const { return bus_ ? bus_->streamReplicas() : 1; }

Result<int> StreamPublisher::EnsureStream(std::string_view name, std::string_view subjects,
                                          std::chrono::seconds duplicateWindow) {
  auto js = Context();
  if (!js) return js.error();
  const std::string stream(name);
  const std::string subject(subjects);
  jsStreamInfo* si = nullptr;
  jsErrCode code{};
  natsStatus s = js_GetStreamInfo(&si, *js, stream.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    const int found = ReplicasOf(si);
    jsStreamInfo_Destroy(si);
    return found;
  }
  if (s != NATS_NOT_FOUND) return PublishError(s, code);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* list[] = {subject.c_str()};
  cfg.Name = stream.c_str();
  cfg.Subjects = list;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_LimitsPolicy;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas();
  cfg.Duplicates = std::chrono::duration_cast<std::chrono::nanoseconds>(duplicateWindow).count();
  code = {};
  s = js_AddStream(&si, *js, &cfg, nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return cfg.Replicas;
  }
  // Another publisher may have made it meanwhile: it counts as found.
  if (code != JSStreamNameExistErr) return PublishError(s, code);
  si = nullptr;
  code = {};
  s = js_GetStreamInfo(&si, *js, stream.c_str(), nullptr, &code);
  if (s != NATS_OK) return PublishError(s, code);
  const int found = ReplicasOf(si);
  jsStreamInfo_Destroy(si);
  return found;
}

Result<PublishAck> StreamPublisher::Publish(std::string_view subject, std::string_view data,
                                            std::string_view msgId) {
  auto js = Context();
  if (!js) return js.error();
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, std::string(subject).c_str(), nullptr, data.data(),
                                static_cast<int>(data.size()));
  if (s != NATS_OK) return NatsError(s);
  std::unique_ptr<natsMsg, MsgFree> msg(raw);
  s = natsMsgHeader_Set(msg.get(), "Nats-Msg-Id", std::string(msgId).c_str());
  if (s != NATS_OK) return NatsError(s);
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = wait_.count();
  jsPubAck* ack = nullptr;
  jsErrCode code{};
  s = js_PublishMsg(&ack, *js, msg.get(), &opts, &code);
  if (s != NATS_OK) return PublishError(s, code);
  PublishAck out{.Stream = ack->Stream ? ack->Stream : "",
                 .Sequence = ack->Sequence,
                 .Duplicate = ack->Duplicate};
  jsPubAck_Destroy(ack);
  return out;
}

}  // namespace tolva::comm
