#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/textlog/textlog.h"
#include "tests/unit/test_util.h"

namespace {

using namespace std::chrono_literals;
using textlog::Level;
using textlog::Record;
using SysClock = std::chrono::system_clock;
using testutil::ScopedTZ;
using testutil::UTCTime;

// A writer that keeps what it gets; the test keeps the shared state.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Record> records;
  bool closed = false;
  int written_after_close = 0;
  // While set, LogWrite waits until it is cleared.
  bool gated = false;

  std::vector<Record> WaitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return records.size() >= n; });
    return records;
  }
  void Open() {
    std::lock_guard lk(mu);
    gated = false;
    cv.notify_all();
  }
};

class SinkWriter : public textlog::LogWriter {
 public:
  explicit SinkWriter(std::shared_ptr<Sink> s) : s_(std::move(s)) {}
  void LogWrite(const Record& rec) override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->gated; });
    if (s_->closed) ++s_->written_after_close;
    s_->records.push_back(rec);
    s_->cv.notify_all();
  }
  void Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }

 private:
  std::shared_ptr<Sink> s_;
};

std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

constexpr const char* kConsole = "[%T %D %Z] [%L] (%S) %M";
constexpr const char* kFile = "[%D %T %z] [%L] (%S) %M";
constexpr const char* kUpdater = "[%D %T] [%L] (%S) %M";

TEST(TextlogFormat, LinesUnderFixedZones) {
  // 2024-01-15 08:05:09 UTC is winter time in Berlin; 2024-07-01 22:30:00 UTC is
  // already the next day there, in summer time.
  Record winter{Level::INFO, UTCTime(2024, 1, 15, 8, 5, 9), "vek::wgs::setupLogging:42", "hello 5"};
  Record summer{Level::EROR, UTCTime(2024, 7, 1, 22, 30, 0), "vek::wgs::run:7", "boom"};
  struct Case {
    const char* tz;
    const char* format;
    const Record* rec;
    const char* want;
  } cases[] = {
      {"Europe/Berlin", kConsole, &winter, "[09:05:09 2024/01/15 +0100] [INFO] (vek::wgs::setupLogging:42) hello 5\n"},
      {"Europe/Berlin", kFile, &winter, "[2024/01/15 09:05:09 CET] [INFO] (vek::wgs::setupLogging:42) hello 5\n"},
      {"Europe/Berlin", kUpdater, &winter, "[2024/01/15 09:05:09] [INFO] (vek::wgs::setupLogging:42) hello 5\n"},
      {"Europe/Berlin", kConsole, &summer, "[00:30:00 2024/07/02 +0200] [EROR] (vek::wgs::run:7) boom\n"},
      {"Europe/Berlin", kFile, &summer, "[2024/07/02 00:30:00 CEST] [EROR] (vek::wgs::run:7) boom\n"},
      {"UTC", kConsole, &winter, "[08:05:09 2024/01/15 +0000] [INFO] (vek::wgs::setupLogging:42) hello 5\n"},
      {"UTC", kFile, &summer, "[2024/07/01 22:30:00 UTC] [EROR] (vek::wgs::run:7) boom\n"},
      {"UTC", kUpdater, &summer, "[2024/07/01 22:30:00] [EROR] (vek::wgs::run:7) boom\n"},
      {"America/New_York", kConsole, &winter, "[03:05:09 2024/01/15 -0500] [INFO] (vek::wgs::setupLogging:42) hello 5\n"},
      // Unknown verbs and a trailing percent sign are copied.
      {"UTC", "%M %q 100%", &winter, "hello 5 %q 100%\n"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(textlog::FormatLogRecord(c.format, *c.rec), c.want) << c.tz << " " << c.format;
  }
}

TEST(TextlogFormat, LevelNames) {
  const char* want[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(textlog::LevelName(static_cast<Level>(i)), want[i]);
}

TEST(TextlogSource, QualifiedNameDropsReturnTypeAndParameters) {
  struct Case {
    const char* pretty;
    const char* want;
  } cases[] = {
      {"errors::Error vek::wgs::setupLogging(const std::string&, textlog::Logger&)", "vek::wgs::setupLogging"},
      {"void ns::{anonymous}::anon()", "ns::{anonymous}::anon"},
      {"ns::A::A()", "ns::A::A"},
      {"ns::A::~A()", "ns::A::~A"},
      {"int ns::A::get() const", "ns::A::get"},
      {"virtual void {anonymous}::Foo_Bar_Test::TestBody()", "{anonymous}::Foo_Bar_Test::TestBody"},
      {"static std::vector<int> ns::A::sv(std::map<int, int>)", "ns::A::sv"},
      {"std::map<int, std::pair<int, int> > ns::make()", "ns::make"},
      {"void ns::C<T>::f(T) [with T = int]", "ns::C<T>::f"},
      {"ns::C<int>::f(int)::<lambda(int, const std::string&)>", "ns::C<int>::f::<lambda>"},
      {"ns::C<int>::f(int)::<lambda(int, const std::string&)>::<lambda()>", "ns::C<int>::f::<lambda>::<lambda>"},
      {"ns::f(int)::<lambda()> mutable", "ns::f::<lambda>"},
      {"void ns::A::operator()()", "ns::A::operator()"},
      {"ns::A::operator bool() const", "ns::A::operator bool"},
      {"bool ns::A::operator<(const ns::A&) const", "ns::A::operator<"},
      {"int main()", "main"},
      // clang's forms give the same names.
      {"void ns::(anonymous namespace)::anon()", "ns::{anonymous}::anon"},
      {"void ns::C<int>::f(T) [T = int]", "ns::C<int>::f"},
      {"auto ns::H::m()::(anonymous class)::operator()() const", "ns::H::m::<lambda>"},
      {"auto ns::H::m() const::(anonymous class)::operator()(int, const char *)::(anonymous class)::operator()() const",
       "ns::H::m::<lambda>::<lambda>"},
      {"int ns::A::operator[](int) const", "ns::A::operator[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(textlog::QualifiedName(c.pretty), c.want) << c.pretty;
}

}  // namespace

namespace textlog_probe {
// Logs one record from a function with a known name; returns the line of the call.
int logFromHere(textlog::Logger& l) {
  l.Info("from %s", "probe"); return __LINE__;  // the call and __LINE__ share the line
}
struct Holder {
  int logFromMember(textlog::Logger& l) const {
    auto f = [&] { l.Warn("lambda"); return __LINE__; };
    return f();
  }
};
}  // namespace textlog_probe

namespace {

TEST(TextlogLogger, RecordCarriesCallersSourceAndInjectedTime) {
  auto sink = std::make_shared<Sink>();
  auto t = UTCTime(2024, 1, 15, 8, 5, 9);
  textlog::Options opts;
  opts.now = [&] { return t; };
  textlog::Logger logger(opts);
  logger.AddFilter("all", Level::FNST, std::make_unique<SinkWriter>(sink));
  int line1 = textlog_probe::logFromHere(logger);
  int line2 = textlog_probe::Holder{}.logFromMember(logger);
  auto got = sink->WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, "textlog_probe::logFromHere:" + std::to_string(line1));
  EXPECT_EQ(got[0].message, "from probe");
  EXPECT_EQ(got[0].level, Level::INFO);
  EXPECT_EQ(got[0].created, t);
  EXPECT_EQ(got[1].source, "textlog_probe::Holder::logFromMember::<lambda>:" + std::to_string(line2));
  EXPECT_EQ(got[1].level, Level::WARN);
}

TEST(TextlogLogger, RecordReachesEveryFilterWhoseLevelItMeets) {
  auto low = std::make_shared<Sink>();
  auto high = std::make_shared<Sink>();
  textlog::Logger logger;
  logger.AddFilter("low", Level::DEBG, std::make_unique<SinkWriter>(low));
  logger.AddFilter("high", Level::WARN, std::make_unique<SinkWriter>(high));
  EXPECT_FALSE(logger.Enabled(Level::FINE));
  EXPECT_TRUE(logger.Enabled(Level::DEBG));

  logger.Finest("fnst");
  logger.Fine("fine");
  logger.Debug("debg");
  logger.Trace("trac");
  logger.Info("info");
  logger.Warn("warn");
  logger.Error("eror");
  logger.Critical("crit %d", 7);
  logger.Close();

  auto messages = [](Sink& s) {
    std::vector<std::string> out;
    for (auto& r : s.records) out.push_back(r.message);
    return out;
  };
  EXPECT_EQ(messages(*low), (std::vector<std::string>{"debg", "trac", "info", "warn", "eror", "crit 7"}));
  EXPECT_EQ(messages(*high), (std::vector<std::string>{"warn", "eror", "crit 7"}));
}

TEST(TextlogLogger, CloseDrainsBufferInOrderThenClosesWriter) {
  auto sink = std::make_shared<Sink>();
  sink->gated = true;  // the writer thread stops at the first record
  textlog::Options opts;
  opts.buffer_length = 64;
  textlog::Logger logger(opts);
  logger.AddFilter("file", Level::INFO, std::make_unique<SinkWriter>(sink));
  for (int i = 0; i < 50; ++i) logger.Info("record %d", i);
  sink->Open();
  logger.Close();

  ASSERT_EQ(sink->records.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sink->records[i].message, "record " + std::to_string(i));
  EXPECT_TRUE(sink->closed);
  EXPECT_EQ(sink->written_after_close, 0);
}

TEST(TextlogLogger, ReplacingAFilterDrainsAndClosesTheOldOne) {
  auto first = std::make_shared<Sink>();
  auto second = std::make_shared<Sink>();
  textlog::Logger logger;
  logger.AddFilter("stdout", Level::INFO, std::make_unique<SinkWriter>(first));
  logger.Info("one");
  logger.AddFilter("stdout", Level::INFO, std::make_unique<SinkWriter>(second));
  EXPECT_TRUE(first->closed);
  ASSERT_EQ(first->records.size(), 1u);
  logger.Info("two");
  logger.Close();
  ASSERT_EQ(second->records.size(), 1u);
  EXPECT_EQ(second->records[0].message, "two");
}

TEST(TextlogLogger, RecordAfterCloseGoesToStandardErrorLine) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  auto sink = std::make_shared<Sink>();
  textlog::Options opts;
  opts.closed_out = err;
  textlog::Logger logger(opts);
  logger.AddFilter("file", Level::INFO, std::make_unique<SinkWriter>(sink));
  logger.Close();

  logger.Info("late %d", 7);
  logger.Debug("below every level the logger had");
  EXPECT_EQ(ReadAll(err), "LogWriter: channel has been closed. Message is [late 7]\n");
  EXPECT_TRUE(sink->records.empty());

  // A filter added after the close works as usual.
  auto again = std::make_shared<Sink>();
  logger.AddFilter("file", Level::INFO, std::make_unique<SinkWriter>(again));
  logger.Info("back");
  logger.Close();
  ASSERT_EQ(again->records.size(), 1u);
  EXPECT_EQ(again->records[0].message, "back");
  std::fclose(err);
}

TEST(TextlogLogger, FormatThatDoesNotFitItsArgumentsIsLoggedNotThrown) {
  auto sink = std::make_shared<Sink>();
  textlog::Logger logger;
  logger.AddFilter("all", Level::FNST, std::make_unique<SinkWriter>(sink));
  EXPECT_NO_THROW(logger.Info(textlog::Runtime("count %d of %s"), "not a number"));
  logger.Close();
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_TRUE(sink->records[0].message.starts_with("count %d of %s [bad log format: ")) << sink->records[0].message;
}

TEST(TextlogLogger, GlobalFreeFunctionsUseTheGlobalLogger) {
  auto sink = std::make_shared<Sink>();
  textlog::Global().AddFilter("test", Level::INFO, std::make_unique<SinkWriter>(sink));
  textlog::Debug("dropped");
  textlog::Warn("kept %s", std::string("here"));
  textlog::Global().Close();
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].message, "kept here");
  EXPECT_TRUE(sink->records[0].source.find("GlobalFreeFunctionsUseTheGlobalLogger_Test::TestBody:") != std::string::npos)
      << sink->records[0].source;
}

TEST(TextlogConsole, ColourBeforeAndResetAfterEachRecord) {
  ScopedTZ tz("UTC");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  textlog::ConsoleLogWriter w(kConsole, out);
  Record rec{Level::EROR, UTCTime(2024, 1, 15, 8, 5, 9), "ns::f:1", "bad"};
  w.LogWrite(rec);
  rec.level = Level::INFO;
  rec.message = "fine";
  w.LogWrite(rec);
  w.Close();
  std::string want = std::string(textlog::ConsoleLogWriter::Colour(Level::EROR)) +
                     "[08:05:09 2024/01/15 +0000] [EROR] (ns::f:1) bad\n\033[0m" +
                     std::string(textlog::ConsoleLogWriter::Colour(Level::INFO)) +
                     "[08:05:09 2024/01/15 +0000] [INFO] (ns::f:1) fine\n\033[0m";
  EXPECT_EQ(ReadAll(out), want);
  EXPECT_NE(textlog::ConsoleLogWriter::Colour(Level::EROR), textlog::ConsoleLogWriter::Colour(Level::INFO));
  std::fclose(out);
}

}  // namespace
