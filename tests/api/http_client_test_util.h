// Kept for test files not yet moved to the shared helpers: the loopback
// client and token signing now live in support/http_client.h (and the whole
// fixture in support/http_test.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "support/http_client.h"

namespace tolva::testing {

inline std::string Base64Url(const std::string& in) {
  return Base64Encode(in, Base64Form::kRawUrl);
}

}  // namespace tolva::testing
