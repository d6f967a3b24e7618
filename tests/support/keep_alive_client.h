// One keep-alive HTTP/1.1 connection to a service on the loopback
// interface, for the benchmarks' many requests on one socket: it sends a
// request and reads its answer by the answer's Content-Length, leaving any
// bytes after it for the next answer.
#pragma once

#include <string>

namespace tolva::testing {

class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port);  // exits the program when nobody answers
  ~KeepAliveClient();
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // The body of the answer; empty when the exchange failed. An empty token
  // sends no Authorization header; a body goes as application/json.
  std::string Get(const std::string& target, const std::string& token = "");
  std::string Post(const std::string& target, const std::string& token, const std::string& body);

 private:
  std::string Exchange(const std::string& request);
  bool SendAll(const std::string& bytes);
  bool Read();

  int fd_ = -1;
  std::string in_;
};

}  // namespace tolva::testing
