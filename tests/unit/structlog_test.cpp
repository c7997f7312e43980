/*
 * Drives the structured logger against real files in a temporary directory and judges it by the
 * bytes, modes and backups it leaves there. One fixture builds single loggers with a chosen level,
 * clock and console sink; helpers then read the log back line by line and parse the lines as JSON.
 * A second fixture, derived from the first, installs the four process-wide loggers and reaches
 * them through their getters, so its tests begin with a setup call. Caller checks count source
 * lines from __LINE__, so the log calls they cover must keep their positions relative to it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

// A named frame (the test bodies are local symbols, which stack texts cannot
// name) that is not a tail call.
volatile int stack_caller_calls = 0;
[[gnu::noinline]] vek::logger::Field StructLogStackCaller() {
  vek::logger::Field f = vek::logger::Stack("stack");
  // The volatile write leaves work to do after Stack returns, so the compiler cannot turn that
  // call into a jump and lose this frame.
  stack_caller_calls = stack_caller_calls + 1;
  return f;
}

namespace {

namespace fs = std::filesystem;
namespace lg = vek::logger;
using namespace std::chrono;
using namespace std::chrono_literals;
using testutil::Mode;
using testutil::ReadAll;
using testutil::ScopedTZ;
using testutil::ScopedUmask;

const context::Context kNoID = context::Background();

// 2026-12-15 03:07:41.123 UTC.
const system_clock::time_point kTime = sys_days{2026y / 12 / 15} + 3h + 7min + 41s + 123ms;

// The time point is copied into the closure, so repeated readings give the same instant and
// timestamps can be compared as exact text.
lg::Clock Fixed(system_clock::time_point t) {
  return [t] { return t; };
}

// A clock that moves on by a second at every reading, so that rotations get
// distinct backup names.
lg::Clock Ticking() {
  // An atomic cannot be copied, so it sits behind a shared_ptr: the clock stays copyable and its
  // copies draw on one count. fetch_add returns the old value, so the first reading is kTime
  // itself and the second kTime + 1s.
  auto n = std::make_shared<std::atomic<int>>(0);
  return [n] { return kTime + seconds(n->fetch_add(1)); };
}

// Collects console output in memory. Loggers hold it by pointer, so the tests declare it before
// the logger and it outlives it. The lock covers writes only; the tests read text directly once
// their log calls have returned.
class CaptureWriter : public io::Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    std::lock_guard lk(mu);
    text += p;
    return p.size();
  }
  std::mutex mu;
  std::string text;
};

// A last line without a newline still counts, and a file that cannot be opened gives an empty
// vector instead of a failure. Callers therefore check the count before they index.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

json::Value ParseLine(const std::string& line) { return json::Value::parse(line); }

// Keys come in iteration order. The expected lists are not alphabetical, so comparing with them
// relies on json::Value keeping the order of the parsed text.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// The "level" of every line of a log file.
std::vector<std::string> Levels(const std::string& path) {
  std::vector<std::string> out;
  for (auto& l : Lines(path)) out.push_back(ParseLine(l)["level"]);
  return out;
}

std::string Caller(int line) { return "unit/structlog_test.cpp:" + std::to_string(line); }

class StructLog : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A logger without a path writes to test.log in the fixture's directory. A failed creation is
  // recorded as a test failure and returns null; the error is only read in that case, because
  // gtest evaluates the streamed part only when the expectation fails.
  std::unique_ptr<lg::Logger> New(lg::Options o) {
    if (o.path.empty()) o.path = Path("test.log");
    auto l = lg::NewLogger(std::move(o));
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }

  testutil::TempDir tmp_{"structlog"};
  // Initialized from tmp_, so it has to be declared after it.
  const std::string dir_ = tmp_.path();
};

TEST_F(StructLog, LineHasThePartsKeysInOrder) {
  ScopedTZ tz("Europe/Berlin");
  auto log = New({.level = lg::Level::kDebug, .now = Fixed(kTime)});
  auto ctx = vek::ctxutil::WithRequestID(kNoID, "0123456789abcdef01234567");
  // clang-format off
  const int line = __LINE__; log->Warn(ctx, "tunnel <up>", {lg::String("iface", "vek0"), lg::Int("n", -7), lg::Duration("took", 1500us), lg::Any("obj", {{"x", {1, 2}}}), lg::Error(errors::Error()), lg::Error(errors::New("boom & bust"))});
  // clang-format on
  std::string raw = ReadAll(Path("test.log"));
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  // The first newline found is also the last character, so there is no other.
  EXPECT_EQ(raw.find('\n'), raw.size() - 1) << "one line per entry";
  EXPECT_NE(raw.find(R"("msg":"tunnel \u003cup\u003e")"), std::string::npos) << raw;
  // 1500us is 0.0015 s. The comma in the pattern shows that the number ends there, with no further
  // digits.
  EXPECT_NE(raw.find(R"("took":0.0015,)"), std::string::npos) << raw;

  auto v = ParseLine(raw);
  // Six fields were passed but five keys follow req_id: the empty error leaves no key, and only
  // the second one writes "error".
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"level", "ts", "caller", "msg", "req_id", "iface", "n", "took", "obj",
                                               "error"}));
  EXPECT_EQ(v["level"], "warn");
  EXPECT_EQ(v["ts"], "2026-12-15T04:07:41.123+0100");
  EXPECT_EQ(v["caller"], Caller(line));
  EXPECT_EQ(v["msg"], "tunnel <up>");
  EXPECT_EQ(v["req_id"], "0123456789abcdef01234567");
  EXPECT_EQ(v["n"], -7);
  EXPECT_EQ(v["obj"], (json::Value{{"x", {1, 2}}}));
  EXPECT_EQ(v["error"], "boom & bust");
}

TEST_F(StructLog, EveryLevelWithoutRequestID) {
  auto log = New({.level = lg::Level::kDebug, .now = Fixed(kTime)});
  // Line of the Debug call. The four calls must stay on consecutive lines, because entry i is
  // expected at line + i.
  const int line = __LINE__ + 1;
  log->Debug(kNoID, "d", {lg::Int("i", 1)});
  log->Info(kNoID, "i", {lg::Int("i", 2)});
  log->Warn(kNoID, "w", {lg::Int("i", 3)});
  log->Error(kNoID, "e", {lg::Int("i", 4), lg::Error(errors::Error())});
  auto lines = Lines(Path("test.log"));
  ASSERT_EQ(lines.size(), 4u);
  const char* levels[] = {"debug", "info", "warn", "error"};
  for (int i = 0; i < 4; ++i) {
    auto v = ParseLine(lines[i]);
    // No req_id without one in the context, no stacktrace at any level the
    // service writes, and no "error" for an empty error.
    EXPECT_EQ(Keys(v), (std::vector<std::string>{"level", "ts", "caller", "msg", "i"})) << lines[i];
    EXPECT_EQ(v["level"], levels[i]);
    EXPECT_EQ(v["caller"], Caller(line + i));
    EXPECT_EQ(v["i"], i + 1);
  }
}

TEST_F(StructLog, TimestampInLocalTime) {
  // The cases cover shifts across midnight in both directions: 22:00 UTC on 1 July is 00:00 on 2
  // July at +0200, and 03:07 UTC less 3h30 is 23:37 the day before. UTC is written as Z, and
  // 999999us gives .999, so microseconds are cut off and not rounded up.
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"Europe/Berlin", kTime, "2026-12-15T04:07:41.123+0100"},
      {"Europe/Berlin", sys_days{2026y / 7 / 1} + 22h + 500ms, "2026-07-02T00:00:00.500+0200"},
      {"UTC", kTime, "2026-12-15T03:07:41.123Z"},
      {"UTC", sys_days{2026y / 1 / 2} + 999999us, "2026-01-02T00:00:00.999Z"},
      {"America/St_Johns", kTime, "2026-12-14T23:37:41.123-0330"},
  };
  int i = 0;
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    // Loggers append to an existing file, so each case gets a file of its own and can expect
    // exactly one line.
    std::string path = Path("ts" + std::to_string(i++) + ".log");
    auto log = New({.path = path, .now = Fixed(c.t)});
    log->Warn(kNoID, "x");
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 1u) << c.tz;
    EXPECT_EQ(ParseLine(lines[0])["ts"], c.want) << c.tz;
  }
}

TEST_F(StructLog, DurationsAsSecondsInFileAndAsTextOnConsole) {
  // The same duration is a bare number of seconds in the file and a quoted string on the console.
  // Small values must stay in plain decimals: 100ns is 0.0000001, not 1e-7.
  struct Case {
    nanoseconds d;
    const char* seconds;
    const char* text;
  } cases[] = {
      {0ns, "0", "0s"},
      {100ns, "0.0000001", "100ns"},
      {1500ns, "0.0000015", "1.5\u00b5s"},
      {1500us, "0.0015", "1.5ms"},
      {2s, "2", "2s"},
      {90s, "90", "1m30s"},
      {1h + 500ms, "3600.5", "1h0m0.5s"},
      {-1500us, "-0.0015", "-1.5ms"},
  };
  ScopedTZ tz("UTC");
  CaptureWriter console;
  auto log = New({.level = lg::Level::kInfo, .console = true, .console_out = &console, .now = Fixed(kTime)});
  for (const auto& c : cases) log->Info(kNoID, "d", {lg::Duration("d", c.d)});
  auto lines = Lines(Path("test.log"));
  ASSERT_EQ(lines.size(), std::size(cases));
  std::istringstream text(console.text);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The duration is the last field, so the closing brace pins the end of the number: "2" cannot
    // match a value such as 2.5.
    EXPECT_NE(lines[i].find(std::string(R"("d":)") + cases[i].seconds + "}"), std::string::npos) << lines[i];
    std::string cl;
    // Console lines are read in step with the file lines, since both outputs get the entries in
    // the same order.
    std::getline(text, cl);
    EXPECT_TRUE(cl.ends_with(std::string("\t{\"d\":\"") + cases[i].text + "\"}")) << cl;
  }
}

TEST_F(StructLog, ConsoleCopyIsTabSeparatedInColour) {
  ScopedTZ tz("UTC");
  CaptureWriter console;
  auto log = New({.level = lg::Level::kDebug, .console = true, .console_out = &console, .now = Fixed(kTime)});
  auto ctx = vek::ctxutil::WithRequestID(kNoID, "r1");
  // As above, the four calls below must stay on consecutive lines.
  const int line = __LINE__ + 1;
  log->Info(ctx, "hello", {lg::String("s", "v"), lg::Int("n", 3)});
  log->Warn(kNoID, "bare");
  log->Error(kNoID, "bad");
  log->Debug(kNoID, "dbg");
  std::string ts = "2026-12-15T03:07:41.123Z";
  // An entry with neither fields nor a request ID ends after its message, without a tab or an
  // empty object. Where there is an ID, it comes first in the object.
  EXPECT_EQ(console.text,
            ts + "\t\x1b[34mINFO\x1b[0m\t" + Caller(line) + "\thello\t{\"req_id\":\"r1\",\"s\":\"v\",\"n\":3}\n" +  //
                ts + "\t\x1b[33mWARN\x1b[0m\t" + Caller(line + 1) + "\tbare\n" +                                  //
                ts + "\t\x1b[31mERROR\x1b[0m\t" + Caller(line + 2) + "\tbad\n" +                                  //
                ts + "\t\x1b[35mDEBUG\x1b[0m\t" + Caller(line + 3) + "\tdbg\n");
  EXPECT_EQ(Lines(Path("test.log")).size(), 4u);
}

TEST_F(StructLog, LevelGatesBothOutputsAndChangesAtOnce) {
  CaptureWriter console;
  auto log = New({.level = lg::Level::kWarn, .console = true, .console_out = &console});
  // At warn, d1 and i1 are dropped and w1 passes; at debug d2 passes; at error w2 is dropped and
  // e2 passes. That leaves three entries in each output.
  log->Debug(kNoID, "d1");
  log->Info(kNoID, "i1");
  log->Warn(kNoID, "w1");
  log->SetLevel(lg::Level::kDebug);
  log->Debug(kNoID, "d2");
  log->SetLevel(lg::Level::kError);
  log->Warn(kNoID, "w2");
  log->Error(kNoID, "e2");
  EXPECT_EQ(Levels(Path("test.log")), (std::vector<std::string>{"warn", "debug", "error"}));
  EXPECT_EQ(std::count(console.text.begin(), console.text.end(), '\n'), 3);
}

TEST_F(StructLog, StackStartsAtItsCaller) {
  auto log = New({.now = Fixed(kTime)});
  log->Warn(kNoID, "s", {StructLogStackCaller()});
  auto v = ParseLine(Lines(Path("test.log")).at(0));
  std::string stack = v["stack"];
  // Only the first frame is compared, because those below it belong to the test body and the test
  // framework.
  std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_EQ(first, "StructLogStackCaller()") << stack;
}

TEST_F(StructLog, FileBecomesWorldReadableOnlyAfterASuccessfulWrite) {
  std::string path = Path("test.log");
  { std::ofstream(path) << "old\n"; }
  // Starting from 0600 makes the later change to 0644 visible.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  auto log = New({.now = Fixed(kTime)});

  // An entry over the size limit is refused: reported on stderr, nothing
  // written, mode untouched, and the caller goes on.
  testing::internal::CaptureStderr();
  log->Warn(kNoID, std::string(1100000, 'x'));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("write error: "), std::string::npos) << err;
  EXPECT_EQ(ReadAll(path), "old\n");
  EXPECT_EQ(Mode(path), 0600u);

  // A small entry shows that the logger still works after the refusal: it is appended after "old",
  // and the mode changes with it.
  log->Warn(kNoID, "fits");
  EXPECT_EQ(Mode(path), 0644u);
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseLine(lines[1])["msg"], "fits");
}

TEST_F(StructLog, ConcurrentEntriesStayWhole) {
  auto log = New({.level = lg::Level::kDebug});
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = vek::ctxutil::WithRequestID(kNoID, vek::ctxutil::GenerateRequestID());
      // Length and letter both depend on the thread, so a mixed line gives itself away. Thread 3
      // writes 121 times 'd', and the check below gets the same from the letter: 100 + 3 * 7.
      for (int i = 0; i < kEach; ++i) log->Info(ctx, std::string(100 + t * 7, 'a' + t), {lg::Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(Path("test.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (auto& l : lines) {
    auto v = ParseLine(l);  // throws on a torn line
    std::string msg = v["msg"];
    ASSERT_EQ(msg.size(), 100u + (msg[0] - 'a') * 7u);
  }
}

// ---- the process-wide loggers ----

class GlobalLoggers : public StructLog {
 protected:
  // Installs the four loggers on files in the fixture's directory. The returned error is false on
  // success, hence ASSERT_FALSE around the calls.
  errors::Error Setup(bool dev = false, lg::Clock now = {}) {
    return lg::SetupLogger(dev, Path("vek-admind.log"), Path("network-diagnostics.log"), Path("features.log"),
                           Path("api.log"), std::move(now));
  }

  // Writes one entry at every level on each logger.
  void LogAllLevels(const context::Context& ctx = kNoID) {
    // The getters are called anew in each run, so the entries go to the loggers installed at that
    // moment.
    for (auto get : {lg::ServerLogger, lg::NetworkLogger, lg::FeatureLogger, lg::APILogger}) {
      auto l = get();
      l->Debug(ctx, "d");
      l->Info(ctx, "i");
      l->Warn(ctx, "w");
      l->Error(ctx, "e");
    }
  }

  std::vector<std::string> LevelsOf(const std::string& name) { return Levels(Path(name)); }
};

const std::vector<std::string> kAll = {"debug", "info", "warn", "error"};
const std::vector<std::string> kWarnUp = {"warn", "error"};

TEST_F(GlobalLoggers, DefaultLevels) {
  ASSERT_FALSE(Setup());
  LogAllLevels();
  EXPECT_EQ(LevelsOf("vek-admind.log"), kWarnUp);
  EXPECT_EQ(LevelsOf("network-diagnostics.log"), kAll);
  EXPECT_EQ(LevelsOf("features.log"), kWarnUp);
  EXPECT_EQ(LevelsOf("api.log"), kWarnUp);
}

TEST_F(GlobalLoggers, LevelSwitchesLeaveTheNetworkLogAtDebug) {
  ASSERT_FALSE(Setup());
  auto ctx = vek::ctxutil::WithRequestID(kNoID, "req");
  const std::vector<std::string> three = {"vek-admind.log", "features.log", "api.log"};

  lg::SetAllLoggersLevel(ctx, lg::Level::kDebug);
  LogAllLevels();
  lg::SetAllLoggersLevel(ctx, lg::Level::kError);
  LogAllLevels();
  lg::SetAllLoggersToDefaultLevel(ctx, false);
  LogAllLevels();
  for (auto& f : three) {
    // Debug lets four entries through, error one, and the default two, which makes seven. The
    // switches themselves have added no line so far.
    EXPECT_EQ(LevelsOf(f), (std::vector<std::string>{"debug", "info", "warn", "error", "error", "warn", "error"})) << f;
  }
  EXPECT_EQ(LevelsOf("network-diagnostics.log").size(), 12u);

  lg::SetAllLoggersToDefaultLevel(ctx, true);
  auto server = Lines(Path("vek-admind.log"));
  // The seven entries from before plus the announcement, which the switch to debug writes to the
  // server log.
  ASSERT_EQ(server.size(), 8u);
  auto announce = ParseLine(server.back());
  EXPECT_EQ(announce["level"], "warn");
  EXPECT_EQ(announce["msg"], "debug logging enabled via config file");
  EXPECT_EQ(announce["req_id"], "req");
  LogAllLevels();
  for (auto& f : three) {
    auto levels = LevelsOf(f);
    // Only the last four are compared, because the server log has the announcement in front of
    // them.
    EXPECT_EQ(std::vector<std::string>(levels.end() - 4, levels.end()), kAll) << f;
  }
  // Four runs of four entries: the announcement did not go here.
  EXPECT_EQ(LevelsOf("network-diagnostics.log").size(), 16u);
}

TEST_F(GlobalLoggers, ConsoleCopyOnlyOfTheServerLogInDevelopmentMode) {
  for (bool dev : {false, true}) {
    ASSERT_FALSE(Setup(dev));
    testing::internal::CaptureStdout();
    lg::ServerLogger()->Warn(kNoID, "server line");
    lg::NetworkLogger()->Warn(kNoID, "network line");
    lg::FeatureLogger()->Warn(kNoID, "feature line");
    lg::APILogger()->Warn(kNoID, "api line");
    std::string out = testing::internal::GetCapturedStdout();
    if (dev) {
      EXPECT_NE(out.find("\t\x1b[33mWARN\x1b[0m\t"), std::string::npos) << out;
      EXPECT_NE(out.find("\tserver line\n"), std::string::npos) << out;
      // A single newline means that the other three loggers printed nothing.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(GlobalLoggers, DirectoriesAndFilesGetTheirModesWhateverTheUmask) {
  // Under this mask a plain creation would turn 0755 into 0700 and 0644 into 0600, so the modes
  // expected below cannot come from the creation call alone.
  ScopedUmask mask(077);
  std::string base = Path("a/b");
  ASSERT_FALSE(lg::SetupLogger(false, base + "/vek-admind.log", base + "/network-diagnostics.log",
                               base + "/c/features.log", base + "/api.log"));
  EXPECT_EQ(Mode(Path("a")), 0755u);
  EXPECT_EQ(Mode(base), 0755u);
  EXPECT_EQ(Mode(base + "/c"), 0755u);
  // The levels are ones these loggers write by default; the server logger would drop a debug entry
  // and its file would see no write.
  lg::NetworkLogger()->Debug(kNoID, "x");
  lg::ServerLogger()->Warn(kNoID, "x");
  // Process lists and firewall rules go to the network log: root only.
  EXPECT_EQ(Mode(base + "/network-diagnostics.log"), 0600u);
  EXPECT_EQ(Mode(base + "/vek-admind.log"), 0644u);
}

TEST_F(GlobalLoggers, FirstFailureNamesTheLoggerAndChangesNothing) {
  ASSERT_FALSE(Setup());
  auto before = lg::ServerLogger();
  std::string file = Path("plain");
  { std::ofstream(file) << "x"; }
  // A regular file stands where a directory is needed, so mkdir fails below it, even for root.
  std::string bad = file + "/sub/x.log";
  std::string ok = Path("ok.log");
  struct Case {
    const char* prefix;
    std::string server, network, features, api;
  } cases[] = {
      {"server logger: ", bad, ok, ok, ok},
      {"network logger: ", ok, bad, ok, ok},
      {"feature logger: ", ok, ok, bad, ok},
      {"api logger: ", ok, ok, ok, bad},
  };
  for (const auto& c : cases) {
    auto err = lg::SetupLogger(false, c.server, c.network, c.features, c.api);
    ASSERT_TRUE(err) << c.prefix;
    EXPECT_TRUE(err.Message().starts_with(std::string(c.prefix) + "create log dir for " + bad + ": mkdir " + file))
        << err.Message();
    // In the later cases the server logger's own path is good and another logger fails, yet the
    // installed one must still be the same object.
    EXPECT_EQ(lg::ServerLogger(), before) << c.prefix;
  }
}

TEST_F(GlobalLoggers, FeaturesLogKeepsTwoBackupsTheOthersOne) {
  ASSERT_FALSE(Setup(false, Ticking()));
  // Each entry is a little over 300,000 bytes: three fit in 1 MB, the fourth
  // starts a new file, so 13 entries rotate four times.
  std::string msg(300000, 'x');
  for (int i = 0; i < 13; ++i) {
    for (auto get : {lg::ServerLogger, lg::NetworkLogger, lg::FeatureLogger, lg::APILogger}) get()->Warn(kNoID, msg);
  }
  struct Case {
    const char* stem;
    size_t backups;
    unsigned mode;
  } cases[] = {{"vek-admind", 1, 0644}, {"network-diagnostics", 1, 0600}, {"features", 2, 0644}, {"api", 1, 0644}};
  for (const auto& c : cases) {
    // The hyphen keeps the current file, such as api.log, out of the count of backups.
    std::string prefix = std::string(c.stem) + "-";
    std::vector<std::string> backups;
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      if (n.starts_with(prefix) && n.ends_with(".log")) backups.push_back(e.path());
    }
    EXPECT_EQ(backups.size(), c.backups) << c.stem;
    for (auto& b : backups) {
      // Rotation happens between entries, so a backup holds three whole ones.
      EXPECT_EQ(Lines(b).size(), 3u) << b;
      EXPECT_EQ(Mode(b), c.mode) << b;
    }
    // Four full files take 12 of the 13 entries, which leaves one in the current file.
    EXPECT_EQ(Lines(Path(std::string(c.stem) + ".log")).size(), 1u) << c.stem;
  }
}

}  // namespace
