// The administration service's structured logs.
//
// Every component logs through Logger, passing the context it works in: an
// entry written with a context that carries a request id gets "req_id". Each
// file entry is one JSON object and a line feed, keys in this order: level,
// ts, caller, msg, req_id (when there is one), then the call's fields:
//
//   {"level":"warn","ts":"2026-12-15T04:07:41.123+0100","caller":"ipc/server.cpp:88","msg":"...","req_id":"..."}
//
// The four process-wide loggers are created by SetupLogger; until then they
// drop every entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/json/json.h"

namespace vek::logger {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// "debug", "info", "warn" or "error".
std::string_view LevelName(Level l);

// One named value of an entry; a field holding no value (monostate) writes
// nothing.
struct Field {
  std::string key;
  std::variant<std::monostate, std::string, int64_t, std::chrono::nanoseconds, json::Value> value;
};

Field String(std::string key, std::string value);
Field Int(std::string key, int64_t value);
// Written as seconds with a fraction (1.5ms -> 0.0015); as text (1.5ms) on the console.
Field Duration(std::string key, std::chrono::nanoseconds value);
Field Any(std::string key, json::Value value);
// "error" with the error's message; no field at all for an empty error.
Field Error(const errors::Error& err);
// The call stack of this thread as text, starting at the caller of Stack.
Field Stack(std::string key);

using Fields = std::initializer_list<Field>;

// The message of a log call together with where the call was made. Built
// implicitly from the message argument, so the location is the caller's.
struct Msg {
  std::string_view text;
  std::source_location loc;
  Msg(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(const context::Context& ctx, Msg msg, Fields fields = {}) = 0;
  virtual void Error(const context::Context& ctx, Msg msg, Fields fields = {}) = 0;
  virtual void Info(const context::Context& ctx, Msg msg, Fields fields = {}) = 0;
  // Changes the minimum level at once, for every thread.
  virtual void SetLevel(Level level) = 0;
  virtual void Warn(const context::Context& ctx, Msg msg, Fields fields = {}) = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  Level level = Level::kWarn;
  std::string path{};  // the log file; its directory is created (0755) when missing
  int backups = 1;   // rotated files kept besides the current one
  bool console = false;
  // Receives the console copy; standard output when null. Must outlive the logger.
  io::Writer* console_out = nullptr;
  // Time of the entries and of the backup names; the system clock when empty.
  Clock now{};
  // The permission bits of the file (and of the backups made from it), set
  // after every write whatever the umask or an older file had.
  uint32_t file_mode = 0644;
};

// A logger writing to a file that rotates at 1 MB (no age limit) and is given
// file_mode (by default readable by all) after each write, plus, with console set, a tab-separated
// text copy in colour. Errors: "create log dir for <path>: <cause>".
Result<std::unique_ptr<Logger>> NewLogger(Options opts);

// The process-wide loggers. The returned pointer keeps the logger alive for
// the call even when SetupLogger replaces it meanwhile.
std::shared_ptr<Logger> ServerLogger();
std::shared_ptr<Logger> NetworkLogger();
std::shared_ptr<Logger> FeatureLogger();
std::shared_ptr<Logger> APILogger();

// Creates the four loggers in the order server, network, features, API (the
// network log, which holds process lists and firewall rules, is 0600; the
// others are readable by all) and
// installs them when all four exist; the first failure is returned as
// "server logger: ...", "network logger: ...", "feature logger: ..." or
// "api logger: ..." and changes none of them. dev adds a console copy of the
// server log. now replaces the system clock (tests).
errors::Error SetupLogger(bool dev, const std::string& server_log, const std::string& network_log,
                          const std::string& features_log, const std::string& api_log, Clock now = {});

// ---- Entries that anyone can cause ----
//
// An entry that any local user can make the service write (for a request on
// the loopback HTTP server that nobody vouched for, or an IPC connection it
// refuses) is written once an episode, so that a flood of such input cannot
// rotate the earlier entries out of the log. The first entry of a run is
// written as it is; those that follow it less than the episode gap apart are
// only counted. The count is written once the run has been quiet for the gap
// (or when the next run begins, or at EndEpisodes), as an entry at the same
// level and with the same caller as the first, its message followed by
// "; the last episode repeated N more times", and the key "repeats" with N.
// Each call site is an episode of its own.
//
// Until SetEpisodeGap sets a gap above zero, every entry is written.
void SetEpisodeGap(std::chrono::nanoseconds gap);
// Ends every episode in progress and writes its count.
void EndEpisodes();

// The entries of a logger, written once an episode (above); with everyTime
// (a request somebody vouched for) each one is written.
class EpisodeLogger {
 public:
  explicit EpisodeLogger(std::shared_ptr<Logger> log, bool everyTime = false)
      : log_(std::move(log)), everyTime_(everyTime) {}
  void Debug(const context::Context& ctx, Msg msg, Fields fields = {}) { write(Level::kDebug, ctx, msg, fields); }
  void Error(const context::Context& ctx, Msg msg, Fields fields = {}) { write(Level::kError, ctx, msg, fields); }
  void Info(const context::Context& ctx, Msg msg, Fields fields = {}) { write(Level::kInfo, ctx, msg, fields); }
  void Warn(const context::Context& ctx, Msg msg, Fields fields = {}) { write(Level::kWarn, ctx, msg, fields); }

 private:
  void write(Level level, const context::Context& ctx, const Msg& msg, Fields fields);

  std::shared_ptr<Logger> log_;
  bool everyTime_;
};

inline EpisodeLogger PerEpisode(std::shared_ptr<Logger> log, bool everyTime = false) {
  return EpisodeLogger(std::move(log), everyTime);
}

// Sets the server, features and API loggers; the network logger keeps debug.
void SetAllLoggersLevel(const context::Context& ctx, Level level);
// Debug level when debug_enabled (announced by a warn entry on the server
// log), warn level otherwise.
void SetAllLoggersToDefaultLevel(const context::Context& ctx, bool debug_enabled);

}  // namespace vek::logger
