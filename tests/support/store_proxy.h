// A loopback TCP proxy in front of the store (FerretDB) that can lose one
// insert's answer the way a dying connection does (the store has written
// the document, the client only sees its connection close), or hold one
// command's answer back for a while (a slow store). It reads the
// MongoDB wire protocol just far enough to know an insert (an OP_MSG whose
// command is "insert" into a named collection) and the answer to it (the
// reply whose responseTo is that message's requestID). Everything else is
// passed on byte for byte, on every connection the client opens.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolva::testing {

class StoreProxy {
 public:
  // Listens on a free loopback port and forwards each connection to
  // 127.0.0.1:`target_port`.
  explicit StoreProxy(int target_port);
  ~StoreProxy();
  StoreProxy(const StoreProxy&) = delete;
  StoreProxy& operator=(const StoreProxy&) = delete;

  int port() const { return port_; }

  // Where the next insert into the collection is cut: kBeforeStore closes
  // its connection instead of passing the insert on (the store never sees
  // it); kAfterAnswer passes it on and closes the connection in place of
  // passing its answer back (the store wrote it).
  enum class Cut { kBeforeStore, kAfterAnswer };
  void CutNextInsert(const std::string& collection, Cut where);

  // The answer to the next `command` ("find", "count", ...) on the
  // collection is passed back only after `delay`.
  void DelayNextAnswer(const std::string& command, const std::string& collection,
                       std::chrono::milliseconds delay);

  // How many connections a cut has closed so far.
  int cuts() const { return cuts_.load(); }

 private:
  void Accept();
  void Pump(int client, int store);
  // Whether the OP_MSG in `msg` (a whole message) is the armed insert.
  bool IsArmedInsert(const std::string& msg);
  // The delay of the answer to `msg` when it is the armed slow command.
  std::optional<std::chrono::milliseconds> ArmedDelay(const std::string& msg);

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> cuts_{0};
  std::mutex mu_;
  std::string armed_collection_;  // empty: nothing armed
  Cut armed_where_ = Cut::kAfterAnswer;
  std::string slow_command_, slow_collection_;  // empty: nothing armed
  std::chrono::milliseconds slow_delay_{0};
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tolva::testing
