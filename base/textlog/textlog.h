// A levelled text logger with named filters.
//
// A Logger holds filters by name; each has a minimum level and one writer. A
// record reaches every filter whose level it meets. Each filter writes from a
// thread of its own, fed through a bounded buffer, so records of one filter
// are written in the order in which they were queued. Closing the logger
// drains every buffer, closes each writer and removes the filters; a record
// that would have been written after that goes to standard error instead.
//
// The free functions Finest ... Critical log to the process-wide logger
// Global() with printf-style formats and record the calling function and line:
//
//   textlog::Info("connected to %s after %d tries", host, n);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/printf.h>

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

// A printf-style format and the place of the call that passes it.
struct Format {
  Format(const char* f, std::source_location l = std::source_location::current()) : f(f), loc(l) {}
  Format(const std::string& f, std::source_location l = std::source_location::current()) : f(f), loc(l) {}
  std::string_view f;
  std::source_location loc;
};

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
  // Drains every filter's buffer, closes its writer and removes it. Filters
  // added afterwards work as usual.
  void Close();

  // True when a record of this level would go anywhere.
  bool Enabled(Level level) const { return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed); }

  void Log(Level level, std::string source, std::string message);
  void Logf(Level level, const Format& f, fmt::printf_args args);

  template <class... A>
  void Finest(Format f, const A&... a) { Logf(Level::FNST, f, fmt::make_printf_args(a...)); }
  template <class... A>
  void Fine(Format f, const A&... a) { Logf(Level::FINE, f, fmt::make_printf_args(a...)); }
  template <class... A>
  void Debug(Format f, const A&... a) { Logf(Level::DEBG, f, fmt::make_printf_args(a...)); }
  template <class... A>
  void Trace(Format f, const A&... a) { Logf(Level::TRAC, f, fmt::make_printf_args(a...)); }
  template <class... A>
  void Info(Format f, const A&... a) { Logf(Level::INFO, f, fmt::make_printf_args(a...)); }
  template <class... A>
  void Warn(Format f, const A&... a) { Logf(Level::WARN, f, fmt::make_printf_args(a...)); }
  template <class... A>
  void Error(Format f, const A&... a) { Logf(Level::EROR, f, fmt::make_printf_args(a...)); }
  template <class... A>
  void Critical(Format f, const A&... a) { Logf(Level::CRIT, f, fmt::make_printf_args(a...)); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> min_level_;
};

// The process-wide logger; it starts without filters and is closed (drained)
// when the process exits normally.
Logger& Global();

template <class... A>
void Finest(Format f, const A&... a) { Global().Logf(Level::FNST, f, fmt::make_printf_args(a...)); }
template <class... A>
void Fine(Format f, const A&... a) { Global().Logf(Level::FINE, f, fmt::make_printf_args(a...)); }
template <class... A>
void Debug(Format f, const A&... a) { Global().Logf(Level::DEBG, f, fmt::make_printf_args(a...)); }
template <class... A>
void Trace(Format f, const A&... a) { Global().Logf(Level::TRAC, f, fmt::make_printf_args(a...)); }
template <class... A>
void Info(Format f, const A&... a) { Global().Logf(Level::INFO, f, fmt::make_printf_args(a...)); }
template <class... A>
void Warn(Format f, const A&... a) { Global().Logf(Level::WARN, f, fmt::make_printf_args(a...)); }
template <class... A>
void Error(Format f, const A&... a) { Global().Logf(Level::EROR, f, fmt::make_printf_args(a...)); }
template <class... A>
void Critical(Format f, const A&... a) { Global().Logf(Level::CRIT, f, fmt::make_printf_args(a...)); }

}  // namespace textlog
