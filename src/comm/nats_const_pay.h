// Payment subjects: the stream addresses on which an application hears of
// successful and failed payments, and those of the makers' built-in
// applications, filled when the process starts.
#pragma once

#include <string>
#include <string_view>

namespace tolva::comm {

// "<app>-pay-succ#<app>.paysucc#<app>-paysucc-queue"
std::string NewAppPaySuccSubject(std::string_view app);
// "<app>-pay-fail#<app>.payfail#<app>-payfail-queue"
std::string NewAppPayFailSubject(std::string_view app);

// The built-in applications' subjects. Nothing in this service reads them;
// they are offered to the makers' other services.
extern const std::string TessaryPaySuccSubject;
extern const std::string TessaryPayFailSubject;
extern const std::string TessaryUserPaySuccSubject;
extern const std::string TessaryUserPayFailSubject;
extern const std::string TolvaPaySuccSubject;
extern const std::string TolvaPayFailSubject;

}  // namespace tolva::comm
