// Configuration requests: a service asks the configuration service for a
// setting by key (ReqConfiger) and gets it back in a NatsResponse whose
// Result is the value as a JSON string. RequestConfig and RequestConfigDev
// live on NatsBus (nats.h); this file holds their subjects and the rule
// that picks the wait for the reply.
#pragma once

#include <any>
#include <chrono>
#include <string_view>
#include <vector>

namespace tolva::comm {

inline constexpr std::string_view kConfigSubject = "request.configer";
inline constexpr std::string_view kConfigDevSubject = "request.configer.dev";
inline constexpr std::chrono::seconds kConfigDefaultTimeout{5};

// The first duration among the options (any of the std::chrono duration
// types), or 5 seconds; options of other kinds are skipped.
std::chrono::nanoseconds ConfigTimeout(const std::vector<std::any>& options);

}  // namespace tolva::comm
