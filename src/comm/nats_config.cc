/*
 * Turns a configuration key into a bus request and picks how long to wait for the reply. Both
 * NatsBus methods go through requestConfig and differ just in the subject; the key travels as a
 * ReqConfiger, whose JSON form is written and read here, and the wait comes from ConfigTimeout.
 */
#include "comm/nats_config.h"

#include <string>

#include "comm/nats.h"

namespace tolva::comm {
namespace {

// any_cast on a pointer matches the stored type exactly and gives null otherwise, so an option
// holding milliseconds is not found when D is seconds.
template <class D>
bool asDuration(const std::any& a, std::chrono::nanoseconds* out) {
  if (const D* d = std::any_cast<D>(&a)) {
    *out = std::chrono::duration_cast<std::chrono::nanoseconds>(*d);
    return true;
  }
  return false;
}

Result<std::string> requestConfig(NatsBus& bus, std::string_view subject, std::string_view key,
                                  const std::vector<std::any>& options) {
  std::string value;
  auto st = bus.RequestApi(subject, ReqConfiger{std::string(key)}, ConfigTimeout(options), &value);
  if (!st) return st.error();
  return value;
}

}  // namespace

// Options are tried in list order, so {text, seconds(3), milliseconds(500)} gives 3 s. A zero
// duration is returned as it is, not replaced by the default.
std::chrono::nanoseconds ConfigTimeout(const std::vector<std::any>& options) {
  using namespace std::chrono;
  for (const auto& o : options) {
    nanoseconds d{};
    if (asDuration<nanoseconds>(o, &d) || asDuration<microseconds>(o, &d) ||
        asDuration<milliseconds>(o, &d) || asDuration<seconds>(o, &d) ||
        asDuration<minutes>(o, &d) || asDuration<hours>(o, &d) ||
        asDuration<duration<double>>(o, &d)) {
      return d;
    }
  }
  return kConfigDefaultTimeout;
}

bool WriteJson(NatsJsonWriter& w, const ReqConfiger& r) {
  w.StartObject();
  w.Key("Name");
  WriteJson(w, r.Name);
  return w.EndObject();
}

Status ReadJson(const rapidjson::Value& v, ReqConfiger* out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return JsonTypeError(v, "ReqConfiger");
  if (auto* f = FindMemberFold(v, "Name")) return ReadJson(*f, &out->Name);
  return {};
}

Result<std::string> NatsBus::RequestConfig(std::string_view key,
                                           const std::vector<std::any>& options) {
  return requestConfig(*this, kConfigSubject, key, options);
}

Result<std::string> NatsBus::RequestConfigDev(std::string_view key,
                                              const std::vector<std::any>& options) {
  return requestConfig(*this, kConfigDevSubject, key, options);
}

}  // namespace tolva::comm
