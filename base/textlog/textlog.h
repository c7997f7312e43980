// A levelled text logger with named filters.
//
// A Logger holds filters by name; each has a minimum level and one writer. A
// record reaches every filter whose level it meets. Each filter writes from a
// thread of its own, fed through a bounded buffer, so records of one filter
// are written in the order in which they were queued. Closing the logger
// drains every buffer, closes each writer and removes the filters; a record
// that would have been written after that goes to standard error instead.
//
// A batched filter (AddBatchedFilter) makes each record's line on the logging
// thread and has its thread write the lines a batch at a time, bounded in
// memory; it may drop records rather than hold up the logging threads.
//
// The free functions Finest ... Critical log to the process-wide logger
// Global() with printf-style formats and record the calling function and line:
//
//   textlog::Info("connected to %s after %d tries", host, n);
//
// A format is checked against its arguments at compile time; one known only at
// run time goes through textlog::Runtime(text).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

#include "base/textlog/format_check.h"

namespace textlog {

enum class Level : int { FNST = 0, FINE, DEBG, TRAC, INFO, WARN, EROR, CRIT };

// The four-letter name: "FNST" ... "CRIT".
std::string_view LevelName(Level level);

struct Record {
  Level level = Level::INFO;
  std::chrono::system_clock::time_point created;
  std::string source;  // "ns::Class::fn:42"
  std::string message;
};

// Formats a record: %T hours:minutes:seconds, %D year/month/day, %Z numeric
// zone offset ("+0100"), %z zone abbreviation ("CET"), %L level name, %S
// source, %M message, all in local time. Other text is copied; the result
// always ends with a line feed.
std::string FormatLogRecord(std::string_view format, const Record& rec);
// The same, appended to out.
void AppendLogRecord(std::string& out, std::string_view format, const Record& rec);

// The calling function's qualified name without return type and parameters,
// from std::source_location::function_name(): "void ns::A::f(int) const" gives
// "ns::A::f", a lambda inside it "ns::A::f::<lambda>".
std::string QualifiedName(std::string_view function_name);
// QualifiedName, a colon and the line: "vek::wgs::setupLogging:42".
std::string Source(const std::source_location& loc);

class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Called only from the filter's own thread.
  virtual void LogWrite(const Record& rec) = 0;
  virtual void Close() = 0;
};

// A writer whose lines can be made on the logging threads and written out in
// batches (Logger::AddBatchedFilter).
class LineWriter : public LogWriter {
 public:
  // Appends the record's line to out. Called on the logging threads, several
  // at once: it must not change the writer.
  virtual void AppendLine(const Record& rec, std::string& out) const = 0;
  // Writes bytes made of whole lines; called only from the filter's own thread.
  virtual void WriteLines(std::string_view lines) = 0;
};

// A batched filter: each logging call makes its record's line at once and
// adds it to the batch being filled; the filter's thread writes a batch when
// it is full and at the latest `interval` after its first line was added,
// and everything on Flush and Close. A process killed meanwhile loses what
// has not been written yet, at most about one interval when the writer keeps
// up.
struct BatchOptions {
  // A batch is written once it holds this many bytes. A line longer than
  // that is written alone. Keep it below the size limit of a rotating file,
  // so that a batch never exceeds the file's limit on its own.
  size_t batch_bytes = 64 << 10;
  std::chrono::milliseconds interval{200};
  // Bytes held in memory, not yet written, at most (batches waiting, the one
  // being written and the one being filled). A single line longer than this
  // is still taken when nothing else is held.
  size_t max_bytes = 4 << 20;
  // When a line does not fit within max_bytes: true drops the record and
  // counts it (Logger::Dropped), and the filter writes the count, as a
  // warning "N log records dropped", before the next line it takes or once
  // it has written everything; false makes the logging call wait for room.
  bool drop_when_full = false;
};

// Writes each record to a stream (standard output by default), preceded by the
// colour sequence of its level and followed by a colour reset.
class ConsoleLogWriter : public LogWriter {
 public:
  explicit ConsoleLogWriter(std::string format, std::FILE* out = stdout);
  void LogWrite(const Record& rec) override;
  void Close() override;

  // The colour sequence written before a record of this level.
  static std::string_view Colour(Level level);
  static constexpr std::string_view kReset = "\033[0m";

 private:
  std::string format_;
  std::FILE* out_;
};

// A format whose text is known only at run time, passed on unchecked: where it
// does not fit its arguments the record keeps the format and says why.
struct RuntimeFormat {
  std::string_view f;
};
inline RuntimeFormat Runtime(std::string_view f) { return {f}; }

// A printf-style format checked at compile time against the argument types A
// (see format_check.h), for functions that hand a format on.
template <class... A>
class BasicFormatString {
 public:
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormatString(const S& s) : f_(s) {
    format_check::Check<A...>(f_);
  }
  BasicFormatString(RuntimeFormat r) : f_(r.f) {}
  constexpr std::string_view get() const { return f_; }

 private:
  std::string_view f_;
};
template <class... A>
using FormatString = BasicFormatString<std::type_identity_t<A>...>;

// A checked format and the place of the call that passes it.
template <class... A>
struct BasicFormat {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormat(const S& s, std::source_location l = std::source_location::current()) : f(s), loc(l) {
    format_check::Check<A...>(f);
  }
  BasicFormat(BasicFormatString<A...> s, std::source_location l = std::source_location::current())
      : f(s.get()), loc(l) {}
  BasicFormat(RuntimeFormat r, std::source_location l = std::source_location::current()) : f(r.f), loc(l) {}
  std::string_view f;
  std::source_location loc;
};
template <class... A>
using Format = BasicFormat<std::type_identity_t<A>...>;

// fmt::sprintf with a checked format.
template <class... A>
std::string Sprintf(FormatString<A...> f, const A&... a) {
  return fmt::sprintf(fmt::string_view(f.get().data(), f.get().size()), a...);
}

struct Options {
  // Time stamp of new records; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Where records logged after Close go; standard error when null.
  std::FILE* closed_out = nullptr;
  // Records queued for a filter (besides those its writer has taken) before a
  // logging call waits for the writer.
  size_t buffer_length = 1024;
};

class Logger {
 public:
  Logger();
  explicit Logger(Options opts);
  ~Logger();  // Close()
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds the filter, or replaces the one of that name (whose buffer is drained
  // and whose writer is closed first).
  void AddFilter(const std::string& name, Level level, std::unique_ptr<LogWriter> writer);
  // The same with a batched filter (see BatchOptions).
  void AddBatchedFilter(const std::string& name, Level level, std::unique_ptr<LineWriter> writer,
                        BatchOptions batch = {});
  // Returns once every record logged before the call has been handed to its
  // filters' writers.
  void Flush();
  // Drains every filter's buffer, closes its writer and removes it. Filters
  // added afterwards work as usual.
  void Close();
  // Records that batched filters of this logger dropped because they were
  // full, since the logger was made.
  uint64_t Dropped() const;

  // True when a record of this level would go anywhere.
  bool Enabled(Level level) const { return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed); }

  void Log(Level level, std::string source, std::string message);
  // Formats and logs; a format that does not fit its arguments (possible
  // only through Runtime) is logged as it stands with the reason.
  void Logf(Level level, std::string_view format, const std::source_location& loc, fmt::printf_args args);

  template <class... A>
  void Finest(Format<A...> f, const A&... a) { Logf(Level::FNST, f.f, f.loc, fmt::make_printf_args(a...)); }
  template <class... A>
  void Fine(Format<A...> f, const A&... a) { Logf(Level::FINE, f.f, f.loc, fmt::make_printf_args(a...)); }
  template <class... A>
  void Debug(Format<A...> f, const A&... a) { Logf(Level::DEBG, f.f, f.loc, fmt::make_printf_args(a...)); }
  template <class... A>
  void Trace(Format<A...> f, const A&... a) { Logf(Level::TRAC, f.f, f.loc, fmt::make_printf_args(a...)); }
  template <class... A>
  void Info(Format<A...> f, const A&... a) { Logf(Level::INFO, f.f, f.loc, fmt::make_printf_args(a...)); }
  template <class... A>
  void Warn(Format<A...> f, const A&... a) { Logf(Level::WARN, f.f, f.loc, fmt::make_printf_args(a...)); }
  template <class... A>
  void Error(Format<A...> f, const A&... a) { Logf(Level::EROR, f.f, f.loc, fmt::make_printf_args(a...)); }
  template <class... A>
  void Critical(Format<A...> f, const A&... a) { Logf(Level::CRIT, f.f, f.loc, fmt::make_printf_args(a...)); }

 private:
  struct Active;
  struct Impl;
  // Stamps the record and hands it to the filters; rec may be moved from.
  void LogRecord(Level level, Record& rec);
  std::unique_ptr<Impl> impl_;
  std::atomic<int> min_level_;
};

// The process-wide logger; it starts without filters and is closed (drained)
// when the process exits normally.
Logger& Global();

template <class... A>
void Finest(Format<A...> f, const A&... a) { Global().Logf(Level::FNST, f.f, f.loc, fmt::make_printf_args(a...)); }
template <class... A>
void Fine(Format<A...> f, const A&... a) { Global().Logf(Level::FINE, f.f, f.loc, fmt::make_printf_args(a...)); }
template <class... A>
void Debug(Format<A...> f, const A&... a) { Global().Logf(Level::DEBG, f.f, f.loc, fmt::make_printf_args(a...)); }
template <class... A>
void Trace(Format<A...> f, const A&... a) { Global().Logf(Level::TRAC, f.f, f.loc, fmt::make_printf_args(a...)); }
template <class... A>
void Info(Format<A...> f, const A&... a) { Global().Logf(Level::INFO, f.f, f.loc, fmt::make_printf_args(a...)); }
template <class... A>
void Warn(Format<A...> f, const A&... a) { Global().Logf(Level::WARN, f.f, f.loc, fmt::make_printf_args(a...)); }
template <class... A>
void Error(Format<A...> f, const A&... a) { Global().Logf(Level::EROR, f.f, f.loc, fmt::make_printf_args(a...)); }
template <class... A>
void Critical(Format<A...> f, const A&... a) { Global().Logf(Level::CRIT, f.f, f.loc, fmt::make_printf_args(a...)); }

}  // namespace textlog
