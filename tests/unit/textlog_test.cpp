/*
 * Tests the textlog library from the text of a single line up to loggers shared by several
 * threads. The logger owns its writers, so each test writer puts what it receives into a shared
 * struct that the test holds too and can read after the writer has gone. SinkWriter takes whole
 * records, while LinesWriter takes batches of lines already formatted. Writers may run behind the
 * logging calls, so a test calls Flush or Close, replaces the filter or waits for a condition
 * before it looks at the result. The gates hold a writer still so that queues fill up, and have to
 * be opened again before anything that waits for that writer can finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/textlog/textlog.h"
#include "tests/unit/eventually.h"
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
  // Guards the fields below. Some tests read them without it, but only once Logger::Close or a
  // replacing AddFilter has returned.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Record> records;
  bool closed = false;
  int written_after_close = 0;
  // While set, LogWrite waits until it is cleared.
  bool gated = false;

  // Returns a copy taken under the lock. After 10 seconds it gives up and returns what has
  // arrived, so a caller has to check the size before it indexes the result.
  std::vector<Record> WaitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return records.size() >= n; });
    return records;
  }
  // Clears the flag under mu, so that a writer cannot test it, miss the notify and then sleep for
  // good.
  void Open() {
    std::lock_guard lk(mu);
    gated = false;
    cv.notify_all();
  }
};

// Passes records on to a Sink. The logger takes the writer by unique_ptr, while the shared_ptr
// keeps the Sink alive for the test.
class SinkWriter : public textlog::LogWriter {
 public:
  explicit SinkWriter(std::shared_ptr<Sink> s) : s_(std::move(s)) {}
  void LogWrite(const Record& rec) override {
    std::unique_lock lk(s_->mu);
    // Has no timeout: a test that sets gated must call Open, or a Flush or Close of the logger
    // waits forever.
    s_->cv.wait(lk, [&] { return !s_->gated; });
    // Late records are counted as well as stored, so a test can tell a wrong order from a wrong
    // number.
    if (s_->closed) ++s_->written_after_close;
    s_->records.push_back(rec);
    // Wakes WaitFor, whose condition depends on the number of records.
    s_->cv.notify_all();
  }
  void Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }

 private:
  std::shared_ptr<Sink> s_;
};

// Returns the whole content from the start of the file, not just what is new since the last call.
// The flush and rewind are also what C requires between writing to and reading from one stream.
// Reading leaves the position at the end, so later output is appended.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// In these formats %Z is the numeric offset (+0100) and %z the abbreviation (CET), the other way
// round from strftime.
constexpr const char* kConsole = "[%T %D %Z] [%L] (%S) %M";
constexpr const char* kFile = "[%D %T %z] [%L] (%S) %M";
constexpr const char* kUpdater = "[%D %T] [%L] (%S) %M";

// Formats the same two instants under several zones. Each expected line ends in a line feed that
// the format does not contain, so FormatLogRecord has to add it.
TEST(TextlogFormat, LinesUnderFixedZones) {
  // 2024-01-15 08:05:09 UTC is winter time in Berlin; 2024-07-01 22:30:00 UTC is
  // already the next day there, in summer time.
  Record winter{Level::INFO, UTCTime(2024, 1, 15, 8, 5, 9), "vek::wgs::setupLogging:42", "hello 5"};
  Record summer{Level::EROR, UTCTime(2024, 7, 1, 22, 30, 0), "vek::wgs::run:7", "boom"};
  // The zone decides the date as well as the hour: 22:30:00 UTC on 1 July is 00:30:00 on 2 July in
  // Berlin at +0200, while 08:05:09 UTC is 03:05:09 in New York at -0500.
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
    // Lives for one pass of the loop, so the zone is in force while this case's line is made.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(textlog::FormatLogRecord(c.format, *c.rec), c.want) << c.tz << " " << c.format;
  }
}

// Months, days and hours below ten keep their leading zero. The last case is the final whole
// second that a signed 64-bit count of nanoseconds since 1970 can hold.
TEST(TextlogFormat, TimeFieldsKeepTheirWidths) {
  ScopedTZ tz("UTC");
  struct Case {
    SysClock::time_point t;
    const char* want;
  } cases[] = {
      {UTCTime(2024, 1, 5, 0, 0, 0), "[2024/01/05 00:00:00 +0000]\n"},
      {UTCTime(1970, 1, 1, 0, 0, 0), "[1970/01/01 00:00:00 +0000]\n"},
      {UTCTime(2262, 4, 11, 23, 47, 16), "[2262/04/11 23:47:16 +0000]\n"},
  };
  for (const auto& c : cases) {
    Record rec{Level::INFO, c.t, "", ""};
    EXPECT_EQ(textlog::FormatLogRecord("[%D %T %Z]", rec), c.want);
    // Starts with text in the string, since AppendLogRecord has to add to it and not replace it.
    std::string appended = "kept ";
    textlog::AppendLogRecord(appended, "[%D %T %Z]", rec);
    EXPECT_EQ(appended, std::string("kept ") + c.want);
  }
  // Offsets with minutes, either side.
  Record rec{Level::INFO, UTCTime(2024, 1, 5, 0, 0, 0), "", ""};
  {
    ScopedTZ india("Asia/Kolkata");
    EXPECT_EQ(textlog::FormatLogRecord("%Z %T", rec), "+0530 05:30:00\n");
  }
  // Midnight UTC less three and a half hours is 20:30 on the day before, so the minutes of the
  // offset have to carry into the date too.
  ScopedTZ newfoundland("America/St_Johns");
  EXPECT_EQ(textlog::FormatLogRecord("%Z %D %T", rec), "-0330 2024/01/04 20:30:00\n");
}

// Casts 0 to 7 to Level, so this fixes the numeric order of the levels as well as their names. A
// level inserted in the middle would fail here.
TEST(TextlogFormat, LevelNames) {
  const char* want[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(textlog::LevelName(static_cast<Level>(i)), want[i]);
}

// The inputs have the form of the compilers' pretty function names. Cutting at the last space or
// the first parenthesis would not do: return types such as std::map<int, std::pair<int, int> >
// contain spaces, "operator bool" has to keep its own, and operator() has parentheses in its name.
// For a lambda the parameters go but the <lambda> part stays, once per nesting level.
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
// Logs from a lambda inside a const member function, so the source has to end in
// logFromMember::<lambda>, without the const.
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
  // Replaces the clock by a fixed instant, which makes the created field predictable. The lambda
  // refers to t, so t is declared before the logger and outlives it.
  opts.now = [&] { return t; };
  textlog::Logger logger(opts);
  logger.AddFilter("all", Level::FNST, std::make_unique<SinkWriter>(sink));
  int line1 = textlog_probe::logFromHere(logger);
  int line2 = textlog_probe::Holder{}.logFromMember(logger);
  auto got = sink->WaitFor(2);
  // Has to be an ASSERT: WaitFor may time out with fewer records, and the lines below index the
  // first two.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, "textlog_probe::logFromHere:" + std::to_string(line1));
  EXPECT_EQ(got[0].message, "from probe");
  EXPECT_EQ(got[0].level, Level::INFO);
  EXPECT_EQ(got[0].created, t);
  EXPECT_EQ(got[1].source, "textlog_probe::Holder::logFromMember::<lambda>:" + std::to_string(line2));
  EXPECT_EQ(got[1].level, Level::WARN);
}

// Two filters with different levels see one stream of records, one at each of the eight levels.
TEST(TextlogLogger, RecordReachesEveryFilterWhoseLevelItMeets) {
  auto low = std::make_shared<Sink>();
  auto high = std::make_shared<Sink>();
  textlog::Logger logger;
  logger.AddFilter("low", Level::DEBG, std::make_unique<SinkWriter>(low));
  logger.AddFilter("high", Level::WARN, std::make_unique<SinkWriter>(high));
  // Enabled goes by the least strict filter: FINE is below DEBG, the lower of the two levels, so
  // no filter would take it.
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

  // Reads the records without the lock, so it may only be used after the Close above.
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
  // Leaves room for all 50 records, so the logging loop does not depend on a writer that is held
  // at its gate.
  opts.buffer_length = 64;
  textlog::Logger logger(opts);
  logger.AddFilter("file", Level::INFO, std::make_unique<SinkWriter>(sink));
  for (int i = 0; i < 50; ++i) logger.Info("record %d", i);
  // Has to come before Close, which waits for the writer to take the buffered records.
  sink->Open();
  logger.Close();

  ASSERT_EQ(sink->records.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sink->records[i].message, "record " + std::to_string(i));
  EXPECT_TRUE(sink->closed);
  EXPECT_EQ(sink->written_after_close, 0);
}

// Uses the name "stdout" twice, which makes the second AddFilter a replacement.
TEST(TextlogLogger, ReplacingAFilterDrainsAndClosesTheOldOne) {
  auto first = std::make_shared<Sink>();
  auto second = std::make_shared<Sink>();
  textlog::Logger logger;
  logger.AddFilter("stdout", Level::INFO, std::make_unique<SinkWriter>(first));
  logger.Info("one");
  logger.AddFilter("stdout", Level::INFO, std::make_unique<SinkWriter>(second));
  // Nothing waits between the replacement and these checks, so AddFilter itself must have drained
  // and closed the old writer by the time it returns.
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
  // Sends the closed-logger lines to a temporary file, which the test can read back.
  opts.closed_out = err;
  textlog::Logger logger(opts);
  logger.AddFilter("file", Level::INFO, std::make_unique<SinkWriter>(sink));
  logger.Close();

  logger.Info("late %d", 7);
  // Leaves no line, because even after the close Debug is measured against INFO, the level of the
  // filter that was there.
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
  // The format wants a number and a second argument but gets a single string. The call must not
  // throw; the record then carries the raw format and a note of what went wrong.
  EXPECT_NO_THROW(logger.Info(textlog::Runtime("count %d of %s"), "not a number"));
  logger.Close();
  ASSERT_EQ(sink->records.size(), 1u);
  // Checks just the beginning, since the rest of the note is the wording of the error.
  EXPECT_TRUE(sink->records[0].message.starts_with("count %d of %s [bad log format: ")) << sink->records[0].message;
}

TEST(TextlogLogger, GlobalFreeFunctionsUseTheGlobalLogger) {
  auto sink = std::make_shared<Sink>();
  // The global logger is shared by the whole process, so the test closes it again and leaves no
  // filter behind for others.
  textlog::Global().AddFilter("test", Level::INFO, std::make_unique<SinkWriter>(sink));
  textlog::Debug("dropped");
  textlog::Warn("kept %s", std::string("here"));
  textlog::Global().Close();
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].message, "kept here");
  // The TEST macro generates the class whose TestBody makes the call. Finding that name here shows
  // that the source is the caller and not the free function in between.
  EXPECT_TRUE(sink->records[0].source.find("GlobalFreeFunctionsUseTheGlobalLogger_Test::TestBody:") != std::string::npos)
      << sink->records[0].source;
}

// Calls the console writer directly, with no logger in between, so the output is complete as soon
// as LogWrite and Close have returned.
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
  // Leaves the stream itself open: the test goes on to read it and closes it at the end.
  w.Close();
  // The reset sequence comes after the line feed, so the next record's colour starts right behind
  // it.
  std::string want = std::string(textlog::ConsoleLogWriter::Colour(Level::EROR)) +
                     "[08:05:09 2024/01/15 +0000] [EROR] (ns::f:1) bad\n\033[0m" +
                     std::string(textlog::ConsoleLogWriter::Colour(Level::INFO)) +
                     "[08:05:09 2024/01/15 +0000] [INFO] (ns::f:1) fine\n\033[0m";
  EXPECT_EQ(ReadAll(out), want);
  EXPECT_NE(textlog::ConsoleLogWriter::Colour(Level::EROR), textlog::ConsoleLogWriter::Colour(Level::INFO));
  std::fclose(out);
}

// What a batched filter wrote, write by write; the test keeps the state.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> writes;
  bool closed = false;
  // While set, WriteLines waits until it is cleared; stalled counts the
  // writes waiting so.
  bool gated = false;
  int stalled = 0;

  // Joins the writes, which hides where one batch ended and the next began. It locks mu itself, so
  // it cannot be used inside a WaitUntil condition.
  std::string All() {
    std::lock_guard lk(mu);
    std::string out;
    for (auto& w : writes) out += w;
    return out;
  }
  size_t Writes() {
    std::lock_guard lk(mu);
    return writes.size();
  }
  template <class Pred>
  bool WaitUntil(Pred p) {
    // Runs p with mu held, so p has to read the fields directly. The result is false if the
    // condition does not come true within 10 seconds.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return p(); });
  }
  void Gate(bool on) {
    std::lock_guard lk(mu);
    gated = on;
    cv.notify_all();
  }
};

// Splits the work as a batched filter needs it: AppendLine turns a record into text, and
// WriteLines later receives many such lines in one piece.
class LinesWriter : public textlog::LineWriter {
 public:
  explicit LinesWriter(std::shared_ptr<Lines> s, std::string format = "[%L] %M")
      : s_(std::move(s)), format_(std::move(format)) {}
  // Reads only the constant format_ and writes only to out, so it needs no lock even when several
  // threads make lines at the same time.
  void AppendLine(const Record& rec, std::string& out) const override {
    textlog::AppendLogRecord(out, format_, rec);
  }
  void WriteLines(std::string_view lines) override {
    std::unique_lock lk(s_->mu);
    // Goes up on each call but is seen above zero only at a closed gate: with the gate open the
    // wait below returns without releasing mu, and the count is back down before others can look.
    ++s_->stalled;
    // Wakes a test waiting for stalled to reach 1, before this thread goes to sleep itself.
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return !s_->gated; });
    --s_->stalled;
    // Copies the text, as the view is only used during the call.
    s_->writes.emplace_back(lines);
    s_->cv.notify_all();
  }
  void LogWrite(const Record&) override { ADD_FAILURE() << "a batched filter writes lines, not records"; }
  void Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }

 private:
  std::shared_ptr<Lines> s_;
  const std::string format_;
};

// Cuts at the line feeds and drops them, so "a\nb\n" gives "a" and "b". Text after the last line
// feed is not returned but fails the test. Empty input gives no lines and no failure.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t eol; (eol = text.find('\n', start)) != std::string::npos; start = eol + 1)
    out.push_back(text.substr(start, eol - start));
  EXPECT_EQ(start, text.size()) << "a line without its line feed: " << text.substr(start);
  return out;
}

// Covers from up to but not including to: Numbered(0, 2) is "[INFO] record 0\n[INFO] record 1\n".
// The prefix matches the default format of LinesWriter.
std::string Numbered(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "[INFO] record " + std::to_string(i) + "\n";
  return out;
}

TEST(TextlogBatched, LinesComeOutInOrderAndWholeOnFlushAndClose) {
  auto lines = std::make_shared<Lines>();
  textlog::Logger logger;
  textlog::BatchOptions batch;
  // Three lines such as "[INFO] record 0\n" take 16 bytes each, 48 in all, and so stay below this
  // limit, which is why nothing has been written after the first loop.
  batch.batch_bytes = 100;
  batch.interval = 1h;  // only a full batch, Flush and Close write here
  logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(lines), batch);

  for (int i = 0; i < 3; ++i) logger.Info("record %d", i);
  EXPECT_EQ(lines->Writes(), 0u) << "a batch that is not full waits for its time";
  logger.Debug("below the filter's level");
  for (int i = 3; i < 200; ++i) logger.Info("record %d", i);
  logger.Flush();
  EXPECT_EQ(lines->All(), Numbered(0, 200));
  {
    std::lock_guard lk(lines->mu);
    // The 200 lines come to 3490 bytes (10 of 16, 90 of 17 and 100 of 18), so with at most 100
    // bytes in a write there have to be at least 35 writes.
    EXPECT_GT(lines->writes.size(), 10u);
    for (auto& w : lines->writes) {
      EXPECT_LE(w.size(), 100u);
      EXPECT_TRUE(w.ends_with('\n')) << w;
    }
  }

  // A line longer than a batch is written alone.
  const std::string long_line = "[INFO] " + std::string(300, 'x') + "\n";
  logger.Info("record 200");
  logger.Info("%s", std::string(300, 'x'));
  logger.Flush();
  {
    // Held in a block of its own: the writer needs mu to write, so a Flush or Close with the lock
    // still held would never return.
    std::lock_guard lk(lines->mu);
    ASSERT_GE(lines->writes.size(), 2u);
    EXPECT_EQ(lines->writes.back(), long_line);
    // This record was waiting in a part batch when the long line came. It has to go out first and
    // by itself, as the order must hold and the 308 bytes of the long line do not fit beside it.
    EXPECT_EQ(lines->writes[lines->writes.size() - 2], "[INFO] record 200\n");
  }

  logger.Info("record 201");
  logger.Close();
  EXPECT_TRUE(lines->closed);
  EXPECT_EQ(lines->All(), Numbered(0, 201) + long_line + "[INFO] record 201\n");
  logger.Flush();  // nothing left to wait for
  EXPECT_EQ(logger.Dropped(), 0u);
}

TEST(TextlogBatched, PartBatchIsWrittenWhenItsTimeComes) {
  auto lines = std::make_shared<Lines>();
  textlog::Logger logger;
  textlog::BatchOptions batch;
  // The test never calls Flush or Close, so the time limit is what has to bring these short lines
  // out.
  batch.interval = 20ms;
  logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(lines), batch);
  logger.Info("alone");
  EXPECT_TRUE(lines->WaitUntil([&] { return lines->writes == std::vector<std::string>{"[INFO] alone\n"}; }));
  logger.Info("later");
  // A second record shows that the timer works again after a write and not just once.
  EXPECT_TRUE(lines->WaitUntil([&] { return lines->writes.size() == 2 && lines->writes[1] == "[INFO] later\n"; }));
}

// A writer that takes nothing (a full disk, a reader that reads nothing):
// with drop_when_full a logging call never waits for it, the records that
// found no room are counted, and once the writer takes lines again each run
// of dropped records is reported where it is missing.
TEST(TextlogBatched, StalledWriterDropsCountsAndReportsTheDrops) {
  auto lines = std::make_shared<Lines>();
  lines->gated = true;
  textlog::Logger logger;
  textlog::BatchOptions batch;
  batch.batch_bytes = 64;
  batch.interval = 1ms;
  // The 5000 records of a flood take at least 16 bytes each, over 80000 in all, so with a stalled
  // writer most of them cannot find room.
  batch.max_bytes = 1024;
  batch.drop_when_full = true;
  logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(lines), batch);

  // Numbers the records whether they are kept or dropped, so a gap in the output is as long as the
  // run of dropped records. The flood threads and the test use it in turn, never at once.
  int next = 0;
  // Logs n records from a thread of its own while the writer is stalled,
  // then lets the writer go on; false when the records were not all logged
  // before that.
  uint64_t dropped_while_stalled = 0;
  auto flood = [&](int n) {
    auto done = std::async(std::launch::async, [&, n] {
      for (int i = 0; i < n; ++i) logger.Info("record %d", next++);
    });
    // Must be settled before the gate opens. If a logging call is stuck, the wait times out and
    // ended is false, and opening the gate still lets the thread finish so that done.wait()
    // returns.
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    dropped_while_stalled = logger.Dropped();
    lines->Gate(false);
    done.wait();
    return ended;
  };
  logger.Info("record %d", next++);
  // One record on its own brings the writer to the gate, so the flood surely starts with a stalled
  // writer.
  ASSERT_TRUE(lines->WaitUntil([&] { return lines->stalled == 1; }));
  ASSERT_TRUE(flood(5000)) << "a logging call waited for the stalled writer";
  const uint64_t first = dropped_while_stalled;
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, 5000u);
  // Caught up: the count comes after the records that were kept.
  ASSERT_TRUE(lines->WaitUntil([&] {
    // Joins the writes by hand because mu is held here and All would lock it again.
    std::string all;
    for (auto& w : lines->writes) all += w;
    return all.ends_with("[WARN] " + std::to_string(first) + " log records dropped\n");
  }));

  // Stalled again; this time records follow the drops.
  lines->Gate(true);
  logger.Info("record %d", next++);
  ASSERT_TRUE(lines->WaitUntil([&] { return lines->stalled == 1; }));
  ASSERT_TRUE(flood(5000)) << "a logging call waited for the stalled writer";
  // Dropped is a running total over the logger's life, so the second flood adds to the first
  // count.
  EXPECT_GT(logger.Dropped(), first);
  for (int i = 0; i < 10; ++i) logger.Info("record %d", next++);
  logger.Close();

  // Each notice stands where its records are missing.
  uint64_t reported = 0;
  int want = 0;
  // Walks the output with want as the next number due. After record 70 want is 71; a notice of 30
  // dropped records moves it to 101, and the next record line must then be 101. A notice in the
  // wrong place or with a wrong count breaks the chain.
  for (auto& line : SplitLines(lines->All())) {
    int n = 0;
    unsigned long long dropped = 0;
    if (std::sscanf(line.c_str(), "[INFO] record %d", &n) == 1) {
      ASSERT_EQ(n, want) << line;
      ++want;
    } else if (std::sscanf(line.c_str(), "[WARN] %llu log records dropped", &dropped) == 1) {
      reported += dropped;
      want += static_cast<int>(dropped);
    } else {
      ADD_FAILURE() << "not a whole line: " << line;
    }
  }
  // Accounts for the end as well: records lost after the last line, with no notice, would leave
  // want short of next.
  EXPECT_EQ(want, next);
  EXPECT_EQ(reported, logger.Dropped());
}

// Without drop_when_full a full filter makes the logging call wait: nothing
// is lost.
TEST(TextlogBatched, FullFilterWithoutDroppingWaitsForRoom) {
  auto lines = std::make_shared<Lines>();
  lines->gated = true;
  textlog::Logger logger;
  textlog::BatchOptions batch;
  batch.batch_bytes = 64;
  batch.interval = 1ms;
  // The 500 lines come to 8890 bytes, so the logging thread has to run out of room while the gate
  // is closed.
  batch.max_bytes = 256;
  logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(lines), batch);
  std::atomic<int> logged = 0;
  std::thread t([&] {
    // Counts a record only after its Info call has returned, so a call that is waiting for room is
    // not included.
    for (int i = 0; i < 500; ++i, ++logged) logger.Info("record %d", i);
  });
  ASSERT_TRUE(lines->WaitUntil([&] { return lines->stalled == 1; }));
  EXPECT_LT(logged.load(), 500);
  // Has to come before the join, as the logging thread cannot get to its end while the filter
  // stays full.
  lines->Gate(false);
  t.join();
  logger.Close();
  EXPECT_EQ(lines->All(), Numbered(0, 500));
  EXPECT_EQ(logger.Dropped(), 0u);
}

TEST(TextlogBatched, ConcurrentLoggersGiveWholeLinesInEachThreadsOrder) {
  auto lines = std::make_shared<Lines>();
  textlog::BatchOptions batch;
  batch.batch_bytes = 512;
  batch.interval = 1ms;
  constexpr int kThreads = 8, kEach = 3000;
  {
    textlog::Logger logger;
    logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(lines), batch);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // The tail of dots has a length of its own for each thread, from 0 for thread 0 to 49 for
        // thread 7, so a line mixed from two threads would show.
        for (int i = 0; i < kEach; ++i) logger.Warn("thread %d record %d %s", t, i, std::string(t * 7, '.'));
      });
    for (auto& t : threads) t.join();
  }  // the destructor drains and closes
  EXPECT_TRUE(lines->closed);
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (auto& line : SplitLines(lines->All())) {
    int t = -1, i = -1, tail = 0;
    // %n stores how many characters have been read and does not count towards the result, so 2
    // means both numbers were found. tail then marks where the dots begin.
    ASSERT_EQ(std::sscanf(line.c_str(), "[WARN] thread %d record %d %n", &t, &i, &tail), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Lines of different threads may alternate, but within one thread the numbers must be 0, 1, 2
    // and so on without a gap.
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(line.substr(tail), std::string(t * 7, '.')) << line;
    ++count;
  }
  EXPECT_EQ(count, size_t{kThreads} * kEach);
}

// Threads of this process that write batches.
size_t BatchThreads() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "textlog-batch") ++n;
  }
  return n;
}

TEST(TextlogBatched, CloseAndReplacementEndTheFiltersThread) {
  using vek::testutil::Eventually;
  // Batch threads of earlier tests would spoil the counts below, so this waits until they are
  // gone.
  ASSERT_TRUE(Eventually([] { return BatchThreads() == 0; }));
  auto first = std::make_shared<Lines>();
  auto second = std::make_shared<Lines>();
  textlog::Logger logger;
  logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(first));
  // Tried repeatedly, since a new thread may need a moment to appear under its name, just as an
  // ended one may need a moment to leave /proc.
  EXPECT_TRUE(Eventually([] { return BatchThreads() == 1; }));
  logger.Info("one");
  // A replacement writes out and closes the filter it replaces.
  logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(second));
  EXPECT_TRUE(first->closed);
  EXPECT_EQ(first->All(), "[INFO] one\n");
  logger.Info("two");
  logger.Close();
  EXPECT_EQ(second->All(), "[INFO] two\n");
  EXPECT_TRUE(Eventually([] { return BatchThreads() == 0; })) << BatchThreads();
}

// A thread may log while it ends, from the destructor of a thread-local
// object, after the logger's own per-thread state has gone.
struct LogsAtThreadEnd {
  // Not owned, and has to outlive the thread. While it is null the destructor logs nothing.
  textlog::Logger* logger = nullptr;
  ~LogsAtThreadEnd() {
    if (logger) logger->Info("at the thread's end");
  }
};

// Thread-local destructors run before join returns, so the last record has been logged by the time
// of the Close.
TEST(TextlogLogger, LoggingWhileAThreadEnds) {
  auto lines = std::make_shared<Lines>();
  textlog::Logger logger;
  logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(lines));
  std::thread([&] {
    thread_local LogsAtThreadEnd late;  // made first, so destroyed last
    late.logger = &logger;
    logger.Info("first");
  }).join();
  logger.Close();
  EXPECT_EQ(lines->All(), "[INFO] first\n[INFO] at the thread's end\n");
}

TEST(TextlogLogger, FlushWaitsForTheQueuedWriter) {
  auto sink = std::make_shared<Sink>();
  sink->gated = true;
  textlog::Logger logger;
  logger.AddFilter("file", Level::INFO, std::make_unique<SinkWriter>(sink));
  for (int i = 0; i < 20; ++i) logger.Info("record %d", i);
  auto flushed = std::async(std::launch::async, [&] { logger.Flush(); });
  // Holds however far the other thread has got: with the gate closed the records cannot have been
  // written, so Flush cannot have returned.
  EXPECT_EQ(flushed.wait_for(0s), std::future_status::timeout);
  sink->Open();
  flushed.get();
  // Needed here because the logger is still open. Being declared after the logger, the lock is
  // also released before the logger's destructor has to close the writer.
  std::lock_guard lk(sink->mu);
  ASSERT_EQ(sink->records.size(), 20u);
  EXPECT_EQ(sink->records.back().message, "record 19");
}

}  // namespace

// An argument whose formatting logs a line of its own to the logger.
namespace textlog_nested {
// Makes the logger be entered a second time on the same thread, in the middle of formatting a
// message.
struct LogsWhileFormatted {
  textlog::Logger* logger;
  int n;
};
}  // namespace textlog_nested

// A template specialization has to stand outside the unnamed namespace and before the first use of
// the type as an argument, hence the break in the namespaces here.
template <>
struct fmt::printf_formatter<textlog_nested::LogsWhileFormatted> {
  template <class ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    return ctx.begin();
  }
  template <class Context>
  auto format(const textlog_nested::LogsWhileFormatted& a, Context& ctx) const {
    // The inner message is long so that it would overwrite or move any buffer it shared with the
    // unfinished outer one.
    a.logger->Info("inner %d %s", a.n, std::string(600, 'i'));
    return fmt::format_to(ctx.out(), "outer {}", a.n);
  }
};

namespace {

// One thread's time stamps, line after line: the same second, the next, a
// second already passed, the switches into and out of summer time, and the
// zone set again between two lines of the same second.
TEST(TextlogFormat, StampsFollowEachSecondAndEachZoneLineByLine) {
  // Neighbouring cases are chosen to catch a stamp that is kept too long. In Berlin 01:59:59 CET
  // is followed by 03:00:00 CEST in March, and 02:59:59 CEST by 02:00:00 CET in October. Kolkata
  // and Jerusalem both use IST with different offsets. Fractions such as 999 milliseconds are cut
  // off, not rounded up.
  struct Case {
    const char* tz;
    SysClock::time_point t;
    const char* want;
  } cases[] = {
      {"Europe/Berlin", UTCTime(2024, 3, 31, 0, 59, 59), "2024/03/31 01:59:59 CET +0100\n"},
      {"Europe/Berlin", UTCTime(2024, 3, 31, 0, 59, 59, 999), "2024/03/31 01:59:59 CET +0100\n"},
      {"Europe/Berlin", UTCTime(2024, 3, 31, 1, 0, 0), "2024/03/31 03:00:00 CEST +0200\n"},
      {"Europe/Berlin", UTCTime(2024, 3, 31, 0, 59, 59, 500), "2024/03/31 01:59:59 CET +0100\n"},
      {"UTC", UTCTime(2024, 3, 31, 0, 59, 59, 500), "2024/03/31 00:59:59 UTC +0000\n"},
      {"America/New_York", UTCTime(2024, 3, 31, 0, 59, 59, 700), "2024/03/30 20:59:59 EDT -0400\n"},
      {"America/New_York", UTCTime(2024, 3, 31, 1, 0, 0), "2024/03/30 21:00:00 EDT -0400\n"},
      {"Europe/Berlin", UTCTime(2024, 10, 27, 0, 59, 59), "2024/10/27 02:59:59 CEST +0200\n"},
      {"Europe/Berlin", UTCTime(2024, 10, 27, 1, 0, 0), "2024/10/27 02:00:00 CET +0100\n"},
      {"Europe/Berlin", UTCTime(2024, 10, 27, 1, 0, 1), "2024/10/27 02:00:01 CET +0100\n"},
      {"Europe/Berlin", UTCTime(2024, 10, 27, 1, 0, 59, 999), "2024/10/27 02:00:59 CET +0100\n"},
      {"Europe/Berlin", UTCTime(2024, 10, 27, 1, 0, 2), "2024/10/27 02:00:02 CET +0100\n"},
      {"Europe/Dublin", UTCTime(2024, 10, 27, 1, 0, 0), "2024/10/27 01:00:00 GMT +0000\n"},
      {"Europe/London", UTCTime(2024, 10, 27, 1, 0, 0), "2024/10/27 01:00:00 GMT +0000\n"},
      {"Asia/Kolkata", UTCTime(2024, 10, 27, 1, 0, 0), "2024/10/27 06:30:00 IST +0530\n"},
      {"Asia/Jerusalem", UTCTime(2024, 7, 1, 1, 0, 0), "2024/07/01 04:00:00 IDT +0300\n"},
      {"Asia/Jerusalem", UTCTime(2024, 12, 1, 1, 0, 0), "2024/12/01 03:00:00 IST +0200\n"},
      {"Asia/Kolkata", UTCTime(2024, 12, 1, 1, 0, 0), "2024/12/01 06:30:00 IST +0530\n"},
      // An abbreviation longer than a thread keeps: each line converts its own.
      {"<ABCDEFGHIJKLMNOPQRSTUVWXYZ>-3", UTCTime(2024, 12, 1, 1, 0, 0),
       "2024/12/01 04:00:00 ABCDEFGHIJKLMNOPQRSTUVWXYZ +0300\n"},
      {"<ABCDEFGHIJKLMNOPQRSTUVWXYZ>-3", UTCTime(2024, 12, 1, 1, 0, 1),
       "2024/12/01 04:00:01 ABCDEFGHIJKLMNOPQRSTUVWXYZ +0300\n"},
  };
  std::optional<ScopedTZ> tz;
  const char* current = "";
  for (const auto& c : cases) {
    // Compares the text, not the pointers. The zone is left alone between cases that share it, so
    // a stamp kept from the line before can be used again there.
    if (std::string_view(c.tz) != current) {
      tz.reset();
      tz.emplace(c.tz);
      current = c.tz;
    }
    Record rec{Level::INFO, c.t, "", ""};
    EXPECT_EQ(textlog::FormatLogRecord("%D %T %z %Z", rec), c.want) << c.tz;
  }
}

// Lines made on the logging thread, from its own record and buffers, are
// those FormatLogRecord makes of the same record, whatever came before them
// on that thread: long messages, a format that broke off, a line that its
// own argument interrupted with a line of its own.
TEST(TextlogBatched, LinesOfALoggingThreadAreThoseOfItsRecords) {
  ScopedTZ tz("Europe/Berlin");
  auto lines = std::make_shared<Lines>();
  std::vector<SysClock::time_point> times;
  // Counts the readings of the clock. The at() call throws if the logger reads it more often than
  // expect has supplied times, so expect has to come before the logging call it belongs to.
  size_t next_time = 0;
  textlog::Options opts;
  opts.now = [&] { return times.at(next_time++); };
  textlog::Logger logger(opts);
  textlog::BatchOptions batch;
  batch.interval = 1h;
  constexpr const char* kStamped = "[%D %T %z %Z] [%L] %M";
  logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(lines, kStamped), batch);

  std::string want;
  // Lines 700 ms apart, across the switch to summer time.
  // Each expected line is made on a new thread, which has nothing of this
  // one's.
  auto expect = [&](Level level, const std::string& message) {
    times.push_back(UTCTime(2024, 3, 31, 0, 59, 57) + std::chrono::milliseconds(700 * times.size()));
    // Joined at once, so times and want are used by one thread at a time.
    std::thread([&] { want += textlog::FormatLogRecord(kStamped, Record{level, times.back(), "", message}); }).join();
  };
  const std::string huge(100 << 10, 'h');
  const std::string longer(700, 'l');

  expect(Level::INFO, "short 1");
  logger.Info("short %d", 1);
  expect(Level::WARN, huge + " 2");
  logger.Warn("%s %d", huge, 2);
  expect(Level::INFO, "short 3");
  logger.Info("short %d", 3);
  expect(Level::INFO, longer);
  logger.Info("%s", longer);
  expect(Level::EROR, "");
  logger.Error("%s", "");
  // The format breaks off after "4 " has been made.
  std::string reason;
  // Makes the same faulty call directly, with three conversions for two arguments, to learn the
  // error text instead of writing fmt's wording into the test.
  try {
    (void)fmt::sprintf("%d %s and %d", 4, "four");
  } catch (const std::exception& e) {
    reason = e.what();
  }
  ASSERT_FALSE(reason.empty());
  expect(Level::INFO, "%d %s and %d [bad log format: " + reason + "]");
  logger.Info(textlog::Runtime("%d %s and %d"), 4, "four");
  expect(Level::INFO, "5");
  logger.Info("%d", 5);
  // The argument's own line is taken first, while the outer one is made.
  expect(Level::INFO, "inner 6 " + std::string(600, 'i'));
  expect(Level::WARN, "around outer 6 and 7");
  // The clock gives out its times in the order it is read, and the inner line is expected with the
  // earlier one. The outer record's time therefore has to be read after its arguments have been
  // formatted.
  logger.Warn("around %s and %d", textlog_nested::LogsWhileFormatted{&logger, 6}, 7);
  expect(Level::INFO, "8 " + longer);
  logger.Info("%d %s", 8, longer);
  logger.Debug("below the filter's level, %d", 9);
  logger.Close();
  // Shows that the Debug call, for which no time was supplied, did not read the clock.
  EXPECT_EQ(next_time, times.size());
  EXPECT_EQ(lines->All(), want);
}

// Runs each task on one thread of its own, which keeps what it keeps between
// logging calls.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  // A null task makes Loop return, after which the thread can be joined.
  ~Worker() {
    Run(nullptr);
    thread_.join();
  }
  // Runs fn on the worker and returns once it has run; null ends the worker.
  void Run(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    task_ = std::move(fn);
    pending_ = true;
    cv_.notify_all();
    // Waits until the task has finished, so a task may refer to local variables of its caller.
    cv_.wait(lk, [&] { return !pending_; });
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return pending_; });
      auto fn = std::move(task_);
      // Runs with mu_ held, so a task must not call Run on its own worker: that would lock mu_
      // twice on one thread.
      if (fn) fn();
      // Cleared only after the task has run, since this is what Run waits for. For a null task too
      // it comes before the return, or the destructor would hang in Run.
      pending_ = false;
      cv_.notify_all();
      if (!fn) return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> task_;
  // Kept apart from task_, because an empty task_ is itself a request, the one to end.
  bool pending_ = false;
  // Declared last, so that the mutex, the condition variable and the flag exist before the thread
  // starts to use them.
  std::thread thread_;
};

// A thread that logged before a change of the filters logs by the new ones
// afterwards: a replacement, a close, a filter added after the close, a level
// raised; also with more loggers in turn than it keeps track of.
class TextlogLoggers : public ::testing::TestWithParam<int> {};

TEST_P(TextlogLoggers, AThreadThatLoggedBeforeFollowsEachChangeOfTheFilters) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  textlog::Options opts;
  opts.closed_out = err;
  const int kLoggers = GetParam();
  std::vector<std::unique_ptr<textlog::Logger>> loggers;
  for (int i = 0; i < kLoggers; ++i) loggers.push_back(std::make_unique<textlog::Logger>(opts));
  Worker worker;
  // Logs through the one worker in all steps, so whatever that thread kept from an earlier step is
  // still there when the filters have changed.
  auto log_all = [&](const char* what) {
    worker.Run([&] {
      for (int i = 0; i < kLoggers; ++i) loggers[i]->Info("%s %d", what, i);
    });
  };
  // Uses the name "file" again each time, so on an open logger this replaces the filter from the
  // step before.
  auto add_all = [&](Level level) {
    std::vector<std::shared_ptr<Lines>> out;
    for (auto& l : loggers) {
      out.push_back(std::make_shared<Lines>());
      l->AddBatchedFilter("file", level, std::make_unique<LinesWriter>(out.back()));
    }
    return out;
  };
  // Compares the whole content, so a record that reached an old filter by mistake would show up as
  // an extra line. A null what means that the filter must have received nothing.
  auto expect_all = [&](const std::vector<std::shared_ptr<Lines>>& lines, const char* what) {
    for (int i = 0; i < kLoggers; ++i) {
      loggers[i]->Flush();
      EXPECT_EQ(lines[i]->All(), what == nullptr ? "" : std::string("[INFO] ") + what + " " + std::to_string(i) + "\n")
          << i;
    }
  };

  auto first = add_all(Level::INFO);
  log_all("first");
  expect_all(first, "first");
  auto second = add_all(Level::INFO);  // replaces
  log_all("second");
  expect_all(first, "first");
  expect_all(second, "second");
  for (auto& l : loggers) l->Close();
  log_all("closed");
  std::string closed_lines;
  for (int i = 0; i < kLoggers; ++i)
    closed_lines += "LogWriter: channel has been closed. Message is [closed " + std::to_string(i) + "]\n";
  // The lines come in the order of the loggers, since a single thread logged them one after the
  // other.
  EXPECT_EQ(ReadAll(err), closed_lines);
  auto third = add_all(Level::INFO);
  log_all("third");
  expect_all(second, "second");
  expect_all(third, "third");
  auto fourth = add_all(Level::WARN);
  log_all("below");
  expect_all(third, "third");
  expect_all(fourth, nullptr);
  // ReadAll returns the file from its start, so equal text means that nothing was added: a record
  // below the new WARN level is dropped quietly and not reported as closed.
  EXPECT_EQ(ReadAll(err), closed_lines);
  // A logger that goes while the thread keeps what it had of it.
  loggers.pop_back();
  // The new logger may be placed at the address of the one just destroyed, so the worker must not
  // take it for the old one.
  loggers.push_back(std::make_unique<textlog::Logger>(opts));
  auto fifth = add_all(Level::INFO);
  log_all("fifth");
  expect_all(fifth, "fifth");
  // The loggers still hold err as their closed_out, so they go before the file is closed.
  loggers.clear();
  std::fclose(err);
}
INSTANTIATE_TEST_SUITE_P(TextlogKept, TextlogLoggers, ::testing::Values(1, 2, 6));

// Threads log on while the filter they log to is replaced again and again:
// each record is written once, whole, by the filter it reached or, refused
// by one closed meanwhile, as a closed line; a thread's records reach the
// filters in the order they were added.
TEST(TextlogBatched, ThreadsLogWhileTheirFilterIsReplaced) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  textlog::Options opts;
  opts.closed_out = err;
  textlog::Logger logger(opts);
  textlog::BatchOptions batch;
  batch.batch_bytes = 256;
  batch.interval = 1ms;
  std::vector<std::shared_ptr<Lines>> filters;
  // Only the test's own thread calls this, so the vector of filters needs no lock.
  auto add = [&] {
    filters.push_back(std::make_shared<Lines>());
    logger.AddBatchedFilter("file", Level::INFO, std::make_unique<LinesWriter>(filters.back()), batch);
  };
  add();
  constexpr int kThreads = 4, kEach = 4000, kReplacements = 40;
  std::atomic<int> done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logger.Info("thread %d record %d", t, i);
      ++done;
    });
  // Stops early once the logging threads are done, as a replacement after that would have no calls
  // to compete with.
  for (int r = 0; r < kReplacements && done.load() < kThreads; ++r) add();
  for (auto& t : threads) t.join();
  logger.Close();

  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kEach, 0));
  // Carried over from filter to filter, which are walked in the order they were added. If a filter
  // holds record 10 of a thread, later ones may hold only higher numbers of it.
  std::vector<int> last(kThreads, -1);
  for (auto& f : filters) {
    EXPECT_TRUE(f->closed);
    for (auto& line : SplitLines(f->All())) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "[INFO] thread %d record %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEach) << line;
      // Asks for a higher number and not for the next one, because records refused by a closed
      // filter are missing here and turn up in err.
      EXPECT_GT(i, last[t]) << line;
      last[t] = i;
      ++seen[t][i];
    }
  }
  for (auto& line : SplitLines(ReadAll(err))) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "LogWriter: channel has been closed. Message is [thread %d record %d]", &t, &i),
              2)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEach) << line;
    // Closed lines are only counted, not checked for order.
    ++seen[t][i];
  }
  // A 0 here is a lost record and a 2 one that was written twice, for example both by a filter and
  // as a closed line.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], 1) << "thread " << t << " record " << i;
  std::fclose(err);
}

}  // namespace
