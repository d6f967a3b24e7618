// The bus against a real nats-server: connection lines, request/reply and
// the reply envelope, publishing, connection events and draining.
#include "comm/nats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "comm/nats_config.h"
#include "support/peers.h"

namespace tolva::comm {
namespace {

using namespace std::chrono_literals;
using testing::Peers;

// Standard output sent to a file while it lives, readable at any moment
// (the connection handlers print from the client's own thread).
class StdoutFile {
 public:
  // Works on descriptor 1 itself, so output from any thread is caught. The order matters: what is
  // already buffered is flushed to the real output, that output is saved with dup, and then
  // descriptor 1 is pointed at the file. The extra descriptor can be closed because 1 now refers
  // to the same open file.
  StdoutFile() {
    std::fflush(stdout);
    saved_ = dup(1);
    path_ = dir_.WriteFile("stdout", "");
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutFile() {
    // Flushed before the switch back, or text still in the buffer would appear on the real output
    // instead of in the file.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  // Flushes first, since stdout to a file is buffered in blocks and recent lines might not have
  // been written. Reading by path uses a separate descriptor and leaves the write position alone.
  std::string Text() const {
    std::fflush(stdout);
    return testing::ReadFile(path_);
  }
  // Polls every 20 ms and returns as soon as the text is there. The deadline is checked before
  // each look, so a zero timeout returns false without reading the file.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  // Outlives the destructor body, so the directory goes away after descriptor 1 has been given
  // back.
  testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Throws instead of asserting because it returns a value, which the fatal gtest macros do not
// allow; the exception fails the test that called it.
std::shared_ptr<NatsBus> Connect(const std::string& url, int64_t max_reconnect = 5,
                                 int64_t delay = 1) {
  auto bus = NewNatsBus(url, max_reconnect, delay, {});
  if (!bus) throw std::runtime_error("connect failed: " + bus.error().message());
  return *bus;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line ends and adds no empty entry for a final newline: "a\n" gives one line,
  // while "a\n\n" gives "a" and an empty one. The check for a blank line after a message depends
  // on this.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "YYYY-MM-DD HH:MM:SS" at the start of a line.
bool StartsWithTime(std::string_view line) {
  // A 'd' stands for a digit and any other character for itself. Just the shape is tested, so
  // "9999-99-99 99:99:99" passes as well.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char may
    // hold.
    bool digit = std::isdigit(static_cast<unsigned char>(line[i]));
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Whether the text holds a timed line "<time><head>...<tail>", and, when
// asked, an empty line right after it.
bool HasTimedLine(const std::string& text, std::string_view head, std::string_view tail,
                  bool blank_after = false) {
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (!StartsWithTime(l)) continue;
    // The shape is 19 characters long, and StartsWithTime has made sure that they are there.
    l.remove_prefix(19);
    // The length check keeps head and tail from sharing characters. With a head ending in a quote
    // and a tail of one quote, a line that stops right after the opening quote would otherwise
    // match. It also stands before the last substr, whose start would wrap around on a shorter
    // line.
    if (l.substr(0, head.size()) != head || l.size() < head.size() + tail.size() ||
        l.substr(l.size() - tail.size()) != tail) {
      continue;
    }
    // A matching line without the blank one does not end the search, since a later line may still
    // qualify. The last line has no successor and so fails when a blank is asked for.
    if (!blank_after || (i + 1 < lines.size() && lines[i + 1].empty())) return true;
  }
  return false;
}

// --- the event channel -------------------------------------------------------

TEST(ReconnChannel, SendWaitsUntilTheValueIsTaken) {
  ReconnChannel ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(2));
    sent = true;
  });
  // Gives the sender time to reach Send; a Send that did not wait would have set the flag by then.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(sent) << "an unbuffered send returned before anyone received";
  EXPECT_EQ(ch.Receive(), 2);
  // Joined before the flag is read, because Send may return a moment after Receive has the value.
  sender.join();
  EXPECT_TRUE(sent);
  // The value was taken once and is gone, so a timed receive on the empty channel ends with
  // nullopt.
  EXPECT_EQ(ch.Receive(50ms), std::nullopt);
}

TEST(ReconnChannel, CloseLetsWaitingSendersAndReceiversGo) {
  ReconnChannel ch;
  auto blocked = std::async(std::launch::async, [&] { return ch.Send(1); });
  // The timeout shows that the sender really is blocked before Close is called.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  ch.Close();
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  // False tells the sender that nobody took the value. It is not left behind either: the Receive
  // below has no time limit, yet returns nullopt at once on the closed channel.
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.Send(2));
}

// --- connecting ----------------------------------------------------------------

TEST(NatsBusConnect, PrintsTheUrlThenConnected) {
  std::string url = Peers::Shared().NatsUrl();
  StdoutFile out;
  auto bus = NewNatsBus(url, 5, 1, {});
  ASSERT_TRUE(bus.ok()) << bus.error().message();
  // Read without polling, so the connected line must be printed by the time NewNatsBus returns.
  auto lines = Lines(out.Text());
  ASSERT_EQ(lines.size(), 2u) << out.Text();
  EXPECT_EQ(lines[0], "conning to nats ====>  " + url);
  EXPECT_TRUE(StartsWithTime(lines[1])) << lines[1];
  // Skips the 19 characters of the time; the space after it belongs to the message.
  EXPECT_EQ(lines[1].substr(19), " nats bus Connected: " + url);
}

TEST(NatsBusConnect, FailurePrintsUrlAndMessage) {
  // A free port has no listener, so the connection is refused.
  std::string url = "nats://127.0.0.1:" + std::to_string(testing::FreePort());
  StdoutFile out;
  auto bus = NewNatsBus(url, 5, 1, {});
  ASSERT_FALSE(bus.ok());
  EXPECT_FALSE(bus.error().message().empty());
  // Compared as a whole: neither failure line carries a time, and nothing else may be printed.
  EXPECT_EQ(out.Text(), "conning to nats ====>  " + url + "\nconn to nats failed ====>  " + url +
                            " " + bus.error().message() + "\n");
}

// Credentials ride in the URL; no printed line shows them, whether the
// connection comes up (the server asks for none, so it takes any) or not.
TEST(NatsBusConnect, CredentialsInTheUrlAreNeverPrinted) {
  const std::string host = "127.0.0.1:" + std::to_string(Peers::Shared().nats_port());
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Row {
    // `shown` is the form that may be printed. A lone name before the @ is a token, so it is
    // hidden completely, while in a user and password pair the user stays readable.
    std::string url, shown;
    bool up;
  };
  const Row rows[] = {
      {"nats://usr:s3cret@" + host, "nats://usr:******@" + host, true},
      {"nats://s3cret@" + host, "nats://******@" + host, true},
      {"nats://usr:s3cret@" + closed, "nats://usr:******@" + closed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    StdoutFile out;
    auto bus = NewNatsBus(row.url, 0, 1, {});
    ASSERT_EQ(bus.ok(), row.up) << (bus.ok() ? "" : bus.error().message());
    std::string text = out.Text();
    // Searches the complete output, including the error text that ends the failure line.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(text.rfind("conning to nats ====>  " + row.shown + "\n", 0), 0u) << text;
    EXPECT_NE(text.find(row.up ? " nats bus Connected: " + row.shown + "\n"
                               : "conn to nats failed ====>  " + row.shown + " "),
              std::string::npos)
        << text;
  }
}

TEST(NatsBusConnect, MaskNatsUrl) {
  // The servers of a comma-separated list are masked one by one, with or without a scheme. The
  // first colon ends the user, so "u:p:q" hides "p:q". The last @ before the path ends the
  // credentials, so "p@ss" is hidden in full while the @ in "/x@y" stays.
  const std::pair<std::string, std::string> rows[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://u:p@h:1,nats://t@h:2,nats://h:3",
       "nats://u:******@h:1,nats://******@h:2,nats://h:3"},
      {"u:p:q@h:1", "u:******@h:1"},
      {"nats://u:p@ss@h:1/x@y", "nats://u:******@h:1/x@y"},
  };
  for (const auto& [url, shown] : rows) EXPECT_EQ(MaskNatsUrl(url), shown) << url;
}

// Whether or not a server listens on the machine's port 4222, the empty URL
// must mean exactly that server, and either outcome must be reported.
TEST(NatsBusConnect, EmptyUrlMeansTheLocalServer) {
  StdoutFile out;
  // No reconnection is allowed, so the outcome depends on this one attempt.
  auto bus = NewNatsBus("", 0, 1, {});
  std::string text = out.Text();
  const std::string local = "nats://127.0.0.1:4222";
  ASSERT_EQ(text.rfind("conning to nats ====>  " + local + "\n", 0), 0u) << text;
  if (bus.ok()) {
    EXPECT_NE(text.find(" nats bus Connected: " + local + "\n"), std::string::npos) << text;
    // The bus reports the address it really used and not the empty text it was given.
    EXPECT_EQ((*bus)->url(), local);
  } else {
    EXPECT_NE(text.find("conn to nats failed ====>  " + local + " " + bus.error().message()),
              std::string::npos)
        << text;
  }
}

// --- requests ----------------------------------------------------------------

// A private nats-server for replies the configuration service never gives.
class NatsRequestTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so its tests share one server. Subscriptions belong to the
  // connection of the test that made them and end with it.
  static void SetUpTestSuite() {
    odd_ =
        new Peers(Peers::Options{.nats = true, .mongo = false, .redis = false, .configer = false});
  }
  static void TearDownTestSuite() {
    delete odd_;
    odd_ = nullptr;
  }
  static Peers* odd_;
};
// A static data member that is not inline needs this definition outside the class.
Peers* NatsRequestTest::odd_ = nullptr;

// Answers every request on `subject` with reply(data); no reply when it
// returns nothing.
std::unique_ptr<Subscription> Responder(
    const std::shared_ptr<NatsBus>& bus, const std::string& subject,
    std::function<std::optional<std::string>(std::string_view)> reply) {
  // The handler may outlive the Subscription by its last call, never the bus.
  NatsBus* b = bus.get();
  auto sub = bus->Subscribe(subject, [b, reply](natsMsg* msg) {
    // The view points into the message, so `reply` must copy what it wants to keep beyond the
    // call.
    auto out = reply(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
    // A message that was published and not requested has no reply subject, and then there is
    // nowhere to send the answer.
    if (out && natsMsg_GetReply(msg)) (void)b->Publish(natsMsg_GetReply(msg), *out).ok();
  });
  if (!sub) throw std::runtime_error(sub.error().message());
  // After the flush the server knows the subscription. Without it, a request sent right away over
  // another connection could find no responder and fail at once.
  if (!bus->Flush(5s)) throw std::runtime_error("flush failed");
  return std::move(*sub);
}

TEST_F(NatsRequestTest, ConfigurationThroughTheConfigurationService) {
  // Uses the shared peers, since the suite's private server runs without a configuration service.
  Peers& peers = Peers::Shared();
  auto bus = Connect(peers.NatsUrl());
  auto dev = bus->RequestConfigDev("tessary-mongo");
  ASSERT_TRUE(dev.ok()) << dev.error().message();
  EXPECT_EQ(*dev, peers.MongoDsn("tolva"));
  auto plain = bus->RequestConfig("tessary-redis");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, peers.RedisText());
  auto missing = bus->RequestConfigDev("h2-no-such-key");
  ASSERT_FALSE(missing.ok());
  // The error must name the key that was asked for, so the log tells which setting is absent.
  EXPECT_NE(missing.error().message().find("h2-no-such-key"), std::string::npos);
}

TEST_F(NatsRequestTest, ReplyEnvelopes) {
  auto bus = Connect(odd_->NatsUrl());
  // The reply for each configuration key.
  const std::map<std::string, std::string> replies = {
      {"quoted", R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"mongodb://h/db?a=b\""})"},
      {"folded", R"({"errorno":200,"RESULT":"\"v\""})"},
      {"bare", R"({"ErrorNo":200,"ErrorDesc":"","Result":"mongodb://h/db?a=b"})"},
      {"object", R"({"ErrorNo":200,"Result":"{\"a\":1}"})"},
      {"404", R"({"ErrorNo":404,"ErrorDesc":"x","Result":""})"},
      {"500-empty", R"({"ErrorNo":500})"},
      {"no-envelope", "plain text"},
      {"text-errorno", R"({"ErrorNo":"200","Result":"\"v\""})"},
  };
  // The requested name picks the reply. The names in the rows below must exist in the map, because
  // at() throws for an unknown one, and that would happen inside the message handler.
  auto responder = Responder(bus, std::string(kConfigDevSubject), [&](std::string_view data) {
    ReqConfiger req;
    if (!JsonOut(&req).Decode(data)) return std::optional<std::string>();
    return std::optional<std::string>(replies.at(req.Name));
  });
  // Takes the expected message from the decoder itself by giving it the same bad text, so the rows
  // do not repeat its wording. It must be called with text that fails to decode.
  auto decoderMessage = [](std::string_view json) {
    std::string s;
    return JsonOut(&s).Decode(json).error().message();
  };
  struct Row {
    std::string key;
    bool out;  // decode Result into a text, or no target at all
    bool ok;
    // The decoded text when `ok` is set, otherwise the error message.
    std::string value_or_message;
  };
  // Result is text that itself holds JSON, so it is decoded a second time when there is a target.
  // That is why "bare" fails with a target and passes without one. "folded" shows that field names
  // match in any case. An ErrorNo such as 404 fails either way, with ErrorDesc as the message,
  // which is empty when the reply has none.
  const Row rows[] = {
      {"quoted", true, true, "mongodb://h/db?a=b"},
      {"folded", true, true, "v"},
      {"bare", true, false, decoderMessage("mongodb://h/db?a=b")},
      {"bare", false, true, ""},
      {"object", true, false, "json: cannot unmarshal object into a value of type string"},
      {"404", true, false, "x"},
      {"404", false, false, "x"},
      {"500-empty", false, false, ""},
      {"no-envelope", false, false, decoderMessage("plain text")},
      {"text-errorno", true, false, "json: cannot unmarshal string into a value of type int64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key + (row.out ? " into text" : " without target"));
    // Starts as a success with empty text, so a row without a target that succeeds compares equal
    // to "".
    Result<std::string> got = std::string();
    if (row.out) {
      got = bus->RequestConfigDev(row.key);
    } else {
      auto st = bus->RequestApi(kConfigDevSubject, ReqConfiger{row.key}, 2s, nullptr);
      if (!st) got = st.error();
    }
    ASSERT_EQ(got.ok(), row.ok) << (got.ok() ? *got : got.error().message());
    EXPECT_EQ(got.ok() ? *got : got.error().message(), row.value_or_message);
  }
}

TEST_F(NatsRequestTest, TheFirstDurationAmongTheOptionsIsTheWait) {
  auto bus = Connect(odd_->NatsUrl());
  // Listens but does not answer, so the request has to run into its timeout; with no subscriber at
  // all it would fail at once and measure nothing.
  auto silent = Responder(bus, std::string(kConfigSubject),
                          [](std::string_view) { return std::optional<std::string>(); });
  struct Row {
    const char* name;
    std::vector<std::any> options;
    std::chrono::milliseconds wait;
  };
  // The first row passes over the plain number 5, takes 2 s and ignores the 9 s after it. Without
  // a duration the wait is 5 s.
  const std::vector<Row> rows = {
      {"number, 2s, 9s", {5, std::chrono::seconds(2), std::chrono::seconds(9)}, 2000ms},
      {"text, 300ms", {std::string("x"), std::chrono::milliseconds(300)}, 300ms},
      {"none", {}, 5000ms},
  };
  std::vector<std::future<std::pair<Result<std::string>, std::chrono::milliseconds>>> runs;
  for (const auto& row : rows) {
    // Run side by side, the rows take about 5 s in total instead of 7.3 s. Each thread refers to
    // its row in the vector, which is declared before the futures and so outlives them.
    runs.push_back(std::async(std::launch::async, [&bus, &row] {
      auto start = std::chrono::steady_clock::now();
      auto r = bus->RequestConfig("k", row.options);
      return std::make_pair(std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start));
    }));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The time was measured inside the thread, so collecting the results in order does not distort
    // it.
    auto [r, took] = runs[i].get();
    EXPECT_FALSE(r.ok());
    // A little slack below for timer rounding and more above for a busy machine. The bounds still
    // separate the candidates: the first row must end before 3.5 s, well short of 9 s.
    EXPECT_GE(took, rows[i].wait - 50ms);
    EXPECT_LT(took, rows[i].wait + 1500ms);
  }
}

TEST_F(NatsRequestTest, NoResponderFailsAtOnce) {
  auto bus = Connect(odd_->NatsUrl());
  auto start = std::chrono::steady_clock::now();
  auto st = bus->RequestApi("h2.nobody.listens", nullptr, 5s, nullptr);
  EXPECT_FALSE(st.ok());
  // Far below the 5 s allowed: the server itself reports that nobody is subscribed, so the request
  // does not wait for its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(NatsRequestTest, PlainRequestSendsJsonAndDecodesTheReply) {
  auto bus = Connect(odd_->NatsUrl());
  // Sends the payload back unchanged. An empty one becomes a JSON string, so the test can see that
  // a null value is sent as no bytes at all and not as the word null.
  auto echo = Responder(bus, "h2.echo", [](std::string_view data) {
    return std::optional<std::string>(data.empty() ? "\"<empty>\"" : std::string(data));
  });
  rapidjson::Document doc;
  // The quote in the name must be escaped on the way out and restored on the way back.
  ASSERT_TRUE(bus->Request("h2.echo", ReqConfiger{"a\"b"}, 2s, &doc).ok());
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("Name"));
  EXPECT_STREQ(doc["Name"].GetString(), "a\"b");

  std::string text;
  ASSERT_TRUE(bus->Request("h2.echo", nullptr, 2s, &text).ok());
  EXPECT_EQ(text, "<empty>");

  int64_t n = 0;
  ASSERT_TRUE(bus->Request("h2.echo", int64_t{42}, 2s, &n).ok());
  EXPECT_EQ(n, 42);
  // The text 42 goes out with quotes around it, so the echo is a JSON string and does not fit the
  // integer.
  EXPECT_FALSE(bus->Request("h2.echo", std::string_view("42"), 2s, &n).ok())
      << "a JSON string decoded into a number";
  // The echo would answer whatever arrived, so the failure has to come from encoding: JSON has no
  // form for NaN.
  EXPECT_FALSE(bus->Request("h2.echo", std::nan(""), 2s, &n).ok())
      << "a value without a JSON form was sent";
}

// --- publishing --------------------------------------------------------------

TEST_F(NatsRequestTest, SubscribeSeesPublishAndPublishObj) {
  auto bus = Connect(odd_->NatsUrl());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto sub = bus->Subscribe("h2.pub", [&](natsMsg* msg) {
    std::lock_guard lk(mu);
    // Built from pointer and length, so the payload is taken by its size and not up to a
    // terminating zero.
    got.emplace_back(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    cv.notify_all();
  });
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(bus->Flush(5s).ok());
  ASSERT_TRUE(bus->Publish("h2.pub", "raw bytes").ok());
  ASSERT_TRUE(bus->PublishObj("h2.pub", ReqConfiger{"k"}).ok());
  // Unlike Request, PublishObj succeeds for a value without a JSON form and sends an empty
  // message, which is the third entry expected below.
  ASSERT_TRUE(bus->PublishObj("h2.pub", std::nan("")).ok());
  std::unique_lock lk(mu);
  // The predicate is checked under the lock before waiting, so messages that arrived earlier are
  // not missed.
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"raw bytes", R"({"Name":"k"})", ""}));
}

TEST_F(NatsRequestTest, QuitHandlesPendingMessagesThenCloses) {
  auto bus = Connect(odd_->NatsUrl());
  std::atomic<int> handled{0};
  auto sub = bus->Subscribe("h2.drain", [&](natsMsg*) {
    // Fifty messages at 2 ms take at least 100 ms, so many are still queued when Quit is called; a
    // plain close would drop them.
    std::this_thread::sleep_for(2ms);
    ++handled;
  });
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(bus->Flush(5s).ok());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(bus->Publish("h2.drain", "m").ok());
  ASSERT_TRUE(bus->Flush(5s).ok());
  bus->Quit();
  // One deadline of 5 s covers both loops: handling the messages and then closing the connection.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (handled < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(handled, 50);
  // The connection closes after the last message is handled, so the count alone does not show that
  // it is closed yet.
  while (natsConnection_Status(bus->connection()) != NATS_CONN_STATUS_CLOSED &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(natsConnection_Status(bus->connection()), NATS_CONN_STATUS_CLOSED);
  EXPECT_FALSE(bus->Publish("h2.drain", "late").ok());
}

// Drain returns once the pending messages are handled and the connection
// is closed, or says it ran out of time (the client closes it then).
TEST_F(NatsRequestTest, DrainWaitsForPendingMessagesWithinItsTime) {
  struct Row {
    std::chrono::milliseconds per_message, timeout;
    bool drained;
  } rows[] = {{2ms, 5000ms, true}, {100ms, 300ms, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.timeout.count());
    auto bus = Connect(odd_->NatsUrl());
    // Shared with the handler, which may still be in a call when the row ends.
    auto handled = std::make_shared<std::atomic<int>>(0);
    auto sub = bus->Subscribe("h2.drainwait", [handled, wait = row.per_message](natsMsg*) {
      std::this_thread::sleep_for(wait);
      ++*handled;
    });
    ASSERT_TRUE(sub.ok());
    ASSERT_TRUE(bus->Flush(5s).ok());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(bus->Publish("h2.drainwait", "m").ok());
    ASSERT_TRUE(bus->Flush(5s).ok());
    auto began = std::chrono::steady_clock::now();
    Status drained = bus->Drain(row.timeout);
    EXPECT_EQ(drained.ok(), row.drained) << (drained.ok() ? "" : drained.error().message());
    EXPECT_LT(std::chrono::steady_clock::now() - began, row.timeout + 500ms);
    if (row.drained) {
      EXPECT_EQ(*handled, 20);
      EXPECT_TRUE(bus->Drain(row.timeout).ok()) << "closed already";
    } else {
      EXPECT_LT(*handled, 20);
    }
    EXPECT_TRUE(natsConnection_IsClosed(bus->connection()));
  }
}

TEST_F(NatsRequestTest, JetStreamContext) {
  auto bus = Connect(odd_->NatsUrl());
  auto js = bus->JetStream();
  ASSERT_TRUE(js.ok()) << js.error().message();
  jsAccountInfo* info = nullptr;
  jsErrCode code{};
  // A real round trip: the server answers account information just where JetStream is enabled.
  ASSERT_EQ(js_GetAccountInfo(&info, js->get(), nullptr, &code), NATS_OK);
  jsAccountInfo_Destroy(info);
}

// --- connection events ---------------------------------------------------------

// A nats-server of the test's own on a fixed port, so it can be stopped and
// started again.
class OwnServer {
 public:
  // The port is chosen once and kept, so a restarted server is found again at the same address.
  OwnServer() : port_(testing::FreePort()) { Start(); }
  void Start() {
    proc_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)},
        testing::Env{}, dir_.Join("out"), dir_.Join("err"));
    // Returns when the port accepts connections, so a client may connect right after Start.
    if (!testing::WaitForPort(port_, 10s)) throw std::runtime_error("nats-server did not start");
  }
  // Destroying the process object ends the server. A second call finds nothing to stop and does
  // nothing.
  void Stop() { proc_.reset(); }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  testing::TempDir dir_;
  int port_;
  // Declared last and destroyed first, so the server is gone before its directory is removed.
  std::unique_ptr<testing::Process> proc_;
};

TEST(NatsBusEvents, DisconnectAndReconnectReachTheChannel) {
  OwnServer server;
  StdoutFile out;
  // With credentials in the URL: the reconnected line names the server
  // without them.
  const std::string host = server.Url().substr(std::string_view("nats://").size());
  auto bus = Connect("nats://usr:s3cret@" + host, -1, 1);
  server.Stop();
  EXPECT_EQ(bus->reconnChan().Receive(10s), kNatsDisconnected);
  // The line names why, never an empty reason.
  EXPECT_TRUE(HasTimedLine(out.Text(), " Got disconnected! Reason: \"Connection Closed\"", ""))
      << out.Text();
  server.Start();
  EXPECT_EQ(bus->reconnChan().Receive(15s), kNatsReconnected);
  EXPECT_TRUE(HasTimedLine(out.Text(), " Got reconnected to nats://usr:******@" + host + "!", ""))
      << out.Text();
  EXPECT_EQ(out.Text().find("s3cret"), std::string::npos) << out.Text();

  // Lose the connection again and take no event: the handler now waits on
  // the channel. Destroying the bus must let it go and close the connection.
  server.Stop();
  ASSERT_TRUE(out.WaitFor("Got disconnected", 10s));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  bus.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(out.WaitFor("Connection closed. Reason: ", 5s)) << out.Text();
}

TEST(NatsBusEvents, ClosedForGoodWhenReconnectionIsNotAllowed) {
  OwnServer server;
  StdoutFile out;
  // With no reconnection attempts, losing the server ends the connection instead of starting a
  // retry.
  auto bus = Connect(server.Url(), 0, 1);
  server.Stop();
  // The event has to be taken before the closing line is expected, because the disconnect handler
  // stays in its send until somebody receives.
  EXPECT_EQ(bus->reconnChan().Receive(10s), kNatsDisconnected);
  ASSERT_TRUE(out.WaitFor("Connection closed. Reason: ", 10s)) << out.Text();
  EXPECT_TRUE(HasTimedLine(out.Text(), " Connection closed. Reason: \"", "\"", true)) << out.Text();
  EXPECT_EQ(natsConnection_Status(bus->connection()), NATS_CONN_STATUS_CLOSED);
}

}  // namespace
}  // namespace tolva::comm
