// A tiny blocking HTTP/1.1 client over a loopback socket, for talking to the
// service through its real port: one request per connection ("Connection:
// close"), or raw bytes for malformed requests. Plus the test tokens the
// service takes (HS256, and HS512 to be refused).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolva::testing {

struct HttpResponse {
  int status = 0;                              // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sends raw bytes and reads until the server closes or `timeout` passes;
// with `half_close` the sending side is shut once the bytes are out.
std::string RawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10),
                        bool half_close = false);

// A socket connected to 127.0.0.1:port whose receive buffer is asked to
// hold `receive_buffer` bytes (0: the system's size; a small one makes an
// answer larger than the buffers cheap), reads on it giving up after
// `read_timeout` (0: never); -1 with errno when it cannot connect.
int ConnectLoopback(int port, int receive_buffer = 0,
                    std::chrono::seconds read_timeout = std::chrono::seconds(0));

// The status, headers and body of a raw answer (status 0 when it is none).
HttpResponse ParseResponse(const std::string& raw);

// One request to 127.0.0.1:port. A body (and any POST) gets its
// Content-Length unless the headers carry one.
HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const HeaderList& headers = {}, const std::string& body = "");

// A compact JWS with the given header and claims JSON, signed with HMAC
// (SHA-256, or SHA-512 when `sha512`) under `key`.
std::string SignToken(const std::string& header_json, const std::string& claims_json,
                      const std::string& key, bool sha512 = false);

// Seconds since the epoch, for the time claims of tokens.
int64_t UnixNow();

}  // namespace tolva::testing
