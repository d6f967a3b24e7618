/*
 * Checks the logger by running log calls, catching what reaches standard output, standard error or
 * a file in a temporary folder, and parsing the lines back as JSON. Captured text goes through
 * Lines, then Parse, then Keys or Str, so assertions work on decoded fields and not on raw text.
 * The active logger is shared by the whole process: NewLoggerSugar replaces it and
 * RestoreDefaultLogger puts the default back, which the fixtures do around each test. Tests that
 * read the log file flush or restore the logger first. Two tests also switch the process time zone
 * and put it back before their assertions.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_output.h"
#include "support/process.h"

namespace tolva::log {
namespace {

namespace fs = std::filesystem;
using tolva::testing::ReadFile;
using tolva::testing::TempDir;

// Empty lines are dropped and a last line without a line end is kept: "a\n\nb" gives "a" and "b".
// A count of lines therefore counts entries, whether or not the text ends in '\n'.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The keys of a JSON line in the order written; fails the test when the
// line is not one JSON object.
std::vector<std::string> Keys(const rapidjson::Document& d) {
  // RapidJSON keeps members in the order they were parsed, so comparing this vector checks the
  // order of the fields as well as their names.
  std::vector<std::string> keys;
  for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it) keys.push_back(it->name.GetString());
  return keys;
}

// Uses EXPECT because gtest's fatal assertions need a function returning void. After a bad line
// the test goes on, and Str then answers "<absent>" for it.
rapidjson::Document Parse(const std::string& line) {
  rapidjson::Document d;
  d.Parse(line.c_str(), line.size());
  EXPECT_FALSE(d.HasParseError()) << line;
  EXPECT_TRUE(d.IsObject()) << line;
  return d;
}

// A missing key, a value that is not a string and a document that is not an object all give
// "<absent>", so a comparison fails with a readable text. The explicit length keeps text after an
// embedded NUL.
std::string Str(const rapidjson::Document& d, const char* key) {
  if (!d.IsObject() || !d.HasMember(key) || !d[key].IsString()) return "<absent>";
  return std::string(d[key].GetString(), d[key].GetStringLength());
}

// True when `s` has the shape of `pattern`, where '9' stands for any digit
// and every other character for itself.
bool Shaped(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = pattern[i] == '9' ? (s[i] >= '0' && s[i] <= '9') : s[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The entries one call writes on the default logger.
std::vector<std::string> DefaultLoggerLines(const std::function<void()>& call) {
  // The capture has to be in place before the call runs. Descriptor 1 is standard output, where
  // the default logger also writes its error entries.
  tolva::testing::CapturedOutput out(1);
  call();
  return Lines(out.Finish());
}

// Restoring on both sides means a test neither inherits a logger configured earlier nor leaves its
// own behind, even when an ASSERT ends it early.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::testing::RestoreDefaultLogger(); }
  void TearDown() override { log::testing::RestoreDefaultLogger(); }
};

// A record of another package with text forms of its own.
namespace other {
struct Pack {
  std::string name;
  int count;
};
// LogText and LogDetail must stay in the namespace of Pack, since the logger's templates can find
// them only by argument-dependent lookup. LogText serves lists, %v and %s; LogDetail serves %+v.
std::string LogText(const Pack& p) { return "{" + p.name + " " + std::to_string(p.count) + "}"; }
std::string LogDetail(const Pack& p) {
  return "{Name:" + p.name + " Count:" + std::to_string(p.count) + "}";
}
struct Streamed {
  int v;
};
// Streamed has no LogText, so this operator is what gives it a text in the log.
std::ostream& operator<<(std::ostream& os, const Streamed& s) { return os << "S" << s.v; }
}  // namespace other

TEST_F(LogTest, MessageForms) {
  // Each Wrap puts its text in front, so the chain reads from the outermost step to the cause:
  // "load: open ./app.yaml: no such file".
  const tolva::Error chain = tolva::Error("no such file").Wrap("open ./app.yaml").Wrap("load");
  const other::Pack pack{"box", 2};
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"list", [] { log::Info("a", "b", 3); }, "[a b 3]"},
      {"one value", [] { log::Info("v"); }, "[v]"},
      {"one failure", [&] { log::Info(chain); }, "[load: open ./app.yaml: no such file]"},
      {"kinds",
       [] {
         // The last value is the largest unsigned 64-bit number; passing through a signed type
         // would turn it into -1.
         log::Info(true, 2.5, 1e6, 0.0001, -7, 'c', nullptr, std::string("s"),
                   18446744073709551615ull);
       },
       "[true 2.5 1e+06 0.0001 -7 c <nil> s 18446744073709551615]"},
      {"containers",
       [] {
         log::Info(std::vector<int>{1, 2}, std::map<std::string, int>{{"a", 1}},
                   std::optional<int>{}, std::optional<int>{4});
       },
       "[[1 2] map[a:1] <nil> 4]"},
      {"a path is text", [] { log::Info(fs::path("/tmp/a b")); }, "[/tmp/a b]"},
      {"own text forms", [&] { log::Info(pack, other::Streamed{5}); }, "[{box 2} S5]"},
      {"error list", [] { log::Error("x", 1); }, "[x 1]"},
      {"errorf text", [] { log::Errorf("can not open file:%s", std::string("./app.yaml")); },
       "can not open file:./app.yaml"},
      {"errorf verbs", [] { log::Errorf("%d items, %v, %q, %t", 3, "x", "a\"b\n", false); },
       "3 items, x, \"a\\\"b\\n\", false"},
      {"errorf cause chain", [&] { log::Errorf("the tolva service start fail %+v", chain); },
       "the tolva service start fail load: open ./app.yaml: no such file"},
      {"errorf detail of a record", [&] { log::Errorf("%v / %+v / %s", pack, pack, pack); },
       "{box 2} / {Name:box Count:2} / {box 2}"},
      {"errorf percent", [] { log::Errorf("100%% done"); }, "100% done"},
      {"errorf width and precision",
       [] { log::Errorf("%15s|%-4d|%05d|%.2f|%x|%+d", "abc", 7, -42, 3.14159, 255, 3); },
       "            abc|7   |-0042|3.14|ff|+3"},
      {"errorf wrong verb", [] { log::Errorf("%d", "x"); }, "%!d(string=x)"},
      {"errorf missing value", [] { log::Errorf("%s and %s", "a"); }, "a and %!s(MISSING)"},
      {"errorf extra value", [] { log::Errorf("%s", "a", 1); }, "a%!(EXTRA int=1)"},
      {"errorf dangling percent", [] { log::Errorf("50%"); }, "50%!(NOVERB)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = DefaultLoggerLines(c.call);
    // Fatal, because the next step indexes the first line. It also catches a message whose own
    // line break would split the entry in two.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    rapidjson::Document d = Parse(lines[0]);
    EXPECT_EQ(Str(d, "message"), c.message) << c.name;
  }
}

TEST_F(LogTest, DefaultLoggerLineFormat) {
  int info_line = 0, error_line = 0;
  std::vector<std::string> lines = DefaultLoggerLines([&] {
    // The log call must stay on the very next line: a comment or blank line in between would make
    // the expected caller wrong. The same holds for the Errorf call below.
    info_line = __LINE__ + 1;
    log::Info("hello");
    error_line = __LINE__ + 1;
    log::Errorf("bad %d", 1);
  });
  ASSERT_EQ(lines.size(), 2u);

  rapidjson::Document info = Parse(lines[0]);
  EXPECT_EQ(Keys(info),
            (std::vector<std::string>{"level", "timestamp", "caller", "message", "service"}));
  EXPECT_EQ(Str(info, "level"), "info");
  EXPECT_TRUE(Shaped(Str(info, "timestamp"), "9999-99-99 99:99:99")) << Str(info, "timestamp");
  EXPECT_EQ(Str(info, "caller"), std::string(__FILE__) + ":" + std::to_string(info_line));
  EXPECT_EQ(Str(info, "service"), "tolva");

  rapidjson::Document err = Parse(lines[1]);
  EXPECT_EQ(Keys(err), (std::vector<std::string>{"level", "timestamp", "caller", "message",
                                                 "service", "stacktrace"}));
  EXPECT_EQ(Str(err, "level"), "error");
  EXPECT_EQ(Str(err, "caller"), std::string(__FILE__) + ":" + std::to_string(error_line));
  EXPECT_NE(Str(err, "stacktrace").find('\n'), std::string::npos) << "more than one frame";
}

TEST_F(LogTest, TimestampIsLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable. Later on, `old` only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // The logger keeps the text of the current second; start a fresh one.
  std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  now = std::time(nullptr);
  std::vector<std::string> lines = DefaultLoggerLines([] { log::Info("tz"); });
  // Put back before the first ASSERT, which could otherwise leave the test early with the changed
  // zone still in force.
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(lines.size(), 1u);
  std::tm tm{};
  // Shanghai is eight hours ahead of UTC, so the shifted time read as UTC gives its wall clock
  // without using TZ: 20:30 UTC becomes 04:30 on the next day.
  std::time_t shanghai = now + 8 * 3600;
  gmtime_r(&shanghai, &tm);
  char want[32];
  // Compared to the hour, which tells local time from UTC whatever the delay.
  std::strftime(want, sizeof want, "%Y-%m-%d %H:", &tm);
  // The date, a blank, the hour and its colon make 10 + 1 + 2 + 1 = 14 characters.
  EXPECT_EQ(Str(Parse(lines[0]), "timestamp").substr(0, 14), want);
}

TEST_F(LogTest, AnyBytesStayOneLine) {
  // The NUL is appended separately because a string built from a literal stops at the first NUL.
  // 0xff is never valid in UTF-8, and 0xc3 opens a two-byte sequence that the blank breaks off.
  const std::string nasty =
      std::string("a\nb\r\"q\"\\ \t\x01\x1f 中文 bad:\xff\xc3 end") + std::string(1, '\0') + "z";
  std::vector<std::string> lines = DefaultLoggerLines([&] { log::Info(nasty); });
  ASSERT_EQ(lines.size(), 1u);
  rapidjson::Document d = Parse(lines[0]);
  // Parsing undoes the JSON escapes, so control characters come back as themselves. Each of the
  // two bad bytes has become U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(Str(d, "message"),
            std::string("[a\nb\r\"q\"\\ \t\x01\x1f 中文 bad:\xEF\xBF\xBD\xEF\xBF\xBD end") +
                std::string(1, '\0') + "z]");
}

// A configured logger writing into a fresh folder.
class ConfiguredLogTest : public LogTest {
 protected:
  std::string File() const { return dir_.Join("tolva.log"); }
  // Flushes first so that entries still held by the logger are in the file. A file that does not
  // exist counts as no lines.
  std::vector<std::string> FileLines() {
    log::Flush();
    return fs::exists(File()) ? Lines(ReadFile(File())) : std::vector<std::string>{};
  }
  // gtest runs TearDown before it destroys the fixture, so the default logger is back before this
  // folder object goes away.
  TempDir dir_;
};

TEST_F(ConfiguredLogTest, LevelChoosesDestinationsOnly) {
  struct Case {
    int32_t level;
    bool to_stdout;
  };
  // Levels -1 and 255 add standard output, while 0 and 2 write to the file alone. None of them
  // filters: the debug entry is expected in the file even at level 2.
  for (Case c : {Case{0, false}, Case{-1, true}, Case{255, true}, Case{2, false}}) {
    // All cases share one path, so entries left by the previous case would spoil the count of
    // three.
    fs::remove(File());
    tolva::testing::CapturedOutput out(1);
    ASSERT_TRUE(log::NewLoggerSugar("svc", File(), c.level).ok());
    log::Debug("d");
    log::Info("i");
    log::Error("e");
    log::Flush();
    std::vector<std::string> printed = Lines(out.Finish());
    std::vector<std::string> written = FileLines();
    log::testing::RestoreDefaultLogger();

    ASSERT_EQ(written.size(), 3u) << "level " << c.level;
    // Whole lines are compared, so both destinations must receive the same text, timestamp
    // included.
    EXPECT_EQ(printed, c.to_stdout ? written : std::vector<std::string>{}) << "level " << c.level;
    std::vector<std::string> levels;
    for (const std::string& l : written) {
      rapidjson::Document d = Parse(l);
      // Unlike the default logger's lines, these have no caller, name the service under
      // "service_name" and carry no stack trace for errors.
      EXPECT_EQ(Keys(d),
                (std::vector<std::string>{"level", "timestamp", "message", "service_name"}));
      EXPECT_EQ(Str(d, "service_name"), "svc");
      levels.push_back(Str(d, "level"));
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"debug", "info", "error"}));
  }
}

TEST_F(ConfiguredLogTest, EmptyFileNameUsesLogsFolder) {
  fs::path cwd = fs::current_path();
  // The default path is relative, so the working directory decides where the logs folder appears.
  // It is switched back before the file is read through the temp folder's own path.
  fs::current_path(dir_.path());
  ASSERT_TRUE(log::NewLoggerSugar("svc", "", 0).ok());
  log::Info("where");
  log::Flush();
  log::testing::RestoreDefaultLogger();
  fs::current_path(cwd);
  std::vector<std::string> lines = Lines(ReadFile(dir_.Join("logs/tolva.log")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Str(Parse(lines[0]), "message"), "[where]");
}

TEST_F(ConfiguredLogTest, UnopenableFileIsReportedAndStdoutStillLogs) {
  // A plain file used as a folder makes the open fail for root too, which removed permissions
  // would not.
  std::string blocker = dir_.WriteFile("plain", "not a folder");
  std::string path = blocker + "/tolva.log";
  tolva::testing::CapturedOutput err(2);
  tolva::testing::CapturedOutput out(1);
  // Creation succeeds although the file cannot be opened. Level 0 normally keeps standard output
  // silent, so the two lines found there show the fallback.
  ASSERT_TRUE(log::NewLoggerSugar("svc", path, 0).ok());
  log::Info("first");
  log::Info("second");
  std::string printed = out.Finish();
  std::string reported = err.Finish();

  // Two entries but one report: the failure is not repeated for each entry.
  EXPECT_EQ(Lines(reported).size(), 1u) << reported;
  EXPECT_NE(reported.find(path), std::string::npos) << reported;
  EXPECT_NE(reported.find("Not a directory"), std::string::npos) << reported;
  std::vector<std::string> lines = Lines(printed);
  ASSERT_EQ(lines.size(), 2u) << printed;
  EXPECT_EQ(Str(Parse(lines[1]), "message"), "[second]");
  EXPECT_EQ(Str(Parse(lines[1]), "service_name"), "svc");
}

// Rotated files are "tolva-<UTC stamp>.log"; the stamp as a time.
std::optional<std::time_t> RotatedStamp(const std::string& name) {
  // With the shape checked, the fixed offsets below hold only digits and stoi cannot throw. The
  // year starts at 6, after "tolva-", and the hour at 17, after the 'T'.
  if (!Shaped(name, "tolva-9999-99-99T99-99-99.999.log")) return std::nullopt;
  auto num = [&](size_t at, size_t n) { return std::stoi(name.substr(at, n)); };
  std::tm tm{};
  tm.tm_year = num(6, 4) - 1900;
  tm.tm_mon = num(11, 2) - 1;
  tm.tm_mday = num(14, 2);
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  // timegm reads the fields as UTC whatever TZ says, where mktime would apply the local zone. The
  // milliseconds are dropped.
  return timegm(&tm);
}

TEST_F(ConfiguredLogTest, RotatesBySizeAndKeepsTheNewest) {
  // Local time far from UTC, so a stamp in local time would be caught.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "America/Los_Angeles", 1);
  ::tzset();

  // An entry takes roughly 90 bytes, so about 11 fit in a file and 200 entries rotate many more
  // times than the three files kept.
  log::RotationPolicy policy{.max_bytes = 1000, .max_files = 3, .max_age = std::chrono::hours(1)};
  ASSERT_TRUE(log::NewLoggerSugar("svc", File(), 0, policy).ok());
  std::time_t before = std::time(nullptr);
  for (int i = 0; i < 200; ++i) log::Info("entry", i);
  log::Flush();
  std::time_t after = std::time(nullptr);
  log::testing::RestoreDefaultLogger();
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();

  std::vector<std::string> rotated;
  int last_seen = -1;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    std::string name = e.path().filename().string();
    EXPECT_LE(fs::file_size(e.path()), 1000u) << name;
    for (const std::string& l : Lines(ReadFile(e.path().string()))) {
      rapidjson::Document d = Parse(l);
      // Only the active file counts here, as the newest entry has to be there. Directory order is
      // unspecified, hence the maximum.
      if (name == "tolva.log") {
        last_seen = std::max(last_seen, std::stoi(Str(d, "message").substr(7)));  // "[entry N]"
      }
    }
    if (name == "tolva.log") continue;
    rotated.push_back(name);
    std::optional<std::time_t> t = RotatedStamp(name);
    ASSERT_TRUE(t.has_value()) << name;
    // Los Angeles is seven or eight hours behind UTC, so a local stamp would miss this window by
    // hours. The second on either side allows for rounding.
    EXPECT_GE(*t, before - 1) << name << " is not a UTC stamp";
    EXPECT_LE(*t, after + 1) << name << " is not a UTC stamp";
  }
  EXPECT_EQ(rotated.size(), 3u);
  EXPECT_EQ(last_seen, 199);
}

TEST_F(ConfiguredLogTest, DeletesRotatedFilesPastTheirAge) {
  // Builds a name of the shape rotation gives its files, with the milliseconds fixed at 000.
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "tolva-%Y-%m-%dT%H-%M-%S.000.log", &tm);
    return std::string(buf);
  };
  std::time_t now = std::time(nullptr);
  std::string old_file = stamp(now - 8 * 24 * 3600);
  std::string recent_file = stamp(now - 24 * 3600);
  dir_.WriteFile(old_file, "{}\n");
  dir_.WriteFile(recent_file, "{}\n");
  // Has the prefix and the extension but no stamp, so the clean-up must leave it alone.
  dir_.WriteFile("tolva-notes.log", "not ours\n");

  // No entry is logged: creating the logger is enough to start the clean-up. The default policy's
  // age limit must lie between one day and eight for both checks to hold.
  ASSERT_TRUE(log::NewLoggerSugar("svc", File(), 0).ok());
  log::testing::RestoreDefaultLogger();

  EXPECT_FALSE(fs::exists(dir_.Join(old_file)));
  EXPECT_TRUE(fs::exists(dir_.Join(recent_file)));
  EXPECT_TRUE(fs::exists(dir_.Join("tolva-notes.log")));
}

TEST_F(ConfiguredLogTest, ManyThreadsWriteWholeLines) {
  // A limit of 1 GiB keeps the 16000 short entries from rotating, so all of them can be read from
  // one file.
  log::RotationPolicy policy{.max_bytes = 1ull << 30};
  ASSERT_TRUE(log::NewLoggerSugar("svc", File(), 0, policy).ok());
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) log::Info("thread", t, "entry", i, std::string(50, 'x'));
    });
  }
  // Joined before reading, so the flush in FileLines comes after the last write.
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = FileLines();
  log::testing::RestoreDefaultLogger();

  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::pair<int, int>> seen;
  for (const std::string& l : lines) {
    std::string msg = Str(Parse(l), "message");
    int t = -1, i = -1, n = 0;
    // %n stores the characters read so far and does not count in the result, hence 2. For "[thread
    // 3 entry 17 " it gives 19, where the filler begins.
    ASSERT_EQ(std::sscanf(msg.c_str(), "[thread %d entry %d %n", &t, &i, &n), 2) << l;
    // The rest must be exactly the 50 filler characters and the bracket, which a cut or
    // interleaved line would not match.
    ASSERT_EQ(msg.substr(n), std::string(50, 'x') + "]") << l;
    seen.insert({t, i});
  }
  // The set drops duplicates, so together with the line count this proves that each pair of thread
  // and entry was written exactly once.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tolva::log
