// The tunnel service's log: a console filter and a size-rotated log file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/printf.h>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/rotatefile/rotatefile.h"
#include "base/textlog/textlog.h"

namespace vek::wgs {

inline constexpr const char* kConsoleLogFormat = "[%T %D %Z] [%L] (%S) %M";
inline constexpr const char* kFileLogFormat = "[%D %T %z] [%L] (%S) %M";

// Registers the console filter "stdout" (CRIT) and, once the log file's
// directory (0755) and the file (0644 when new) exist, the file filter "file"
// (INFO) over a log file that rotates at 1 MB, keeps 2 backups for 28 days.
// Each failure is logged and returned; the file filter is then not registered.
// Opens path for appending (created 0644 when missing) to test it, then gives
// a writer that rotates it at maxSize bytes, keeping 2 backups for 28 days.
// A failure is logged with failFormat (the cause, then the path) and returned.
Result<std::unique_ptr<rotatefile::RotatingFile>> openLogFile(
    const std::string& path, int64_t maxSize, textlog::FormatString<std::string, std::string> failFormat);

// A record as the service's log lines show it ("%+v"): {key:value ...},
// lists as [a b], null as <nil>; without names only the values.
std::string plusV(const json::Value& v, bool names = true);
template <class T>
std::string describe(const T& rec) {
  return plusV(json::ToValue(rec));
}

errors::Error setupLogging(const std::string& path, textlog::Logger& logger = textlog::Global());

// ---- Entries that anyone can cause ----
//
// An entry that any local user can make the service write (for a control
// request that nobody signed, or whose signature does not verify) is written
// once an episode, so that a flood of such requests cannot rotate the earlier
// entries out of the log. The first entry of a run is written as it is; those
// that follow it less than the episode gap apart are only counted. The count
// is written once the run has been quiet for the gap (or when the next run
// begins, or at EndLogEpisodes), at the level and with the source of the
// first, its message followed by "; the last episode repeated N more times".
// Each call site (and tag) is an episode of its own.
//
// Until SetLogEpisodeGap sets a gap above zero, every entry is written.
void SetLogEpisodeGap(std::chrono::nanoseconds gap);
// Ends every episode in progress and writes its count.
void EndLogEpisodes();

// Entries of the global logger, written once an episode (above); with
// everyTime (a signed request) each one is written. A tag parts one call site
// into episodes of their own (one for each route, say).
class EpisodeLog {
 public:
  explicit EpisodeLog(bool everyTime = false, const void* tag = nullptr) : everyTime_(everyTime), tag_(tag) {}
  template <class... A>
  void Info(textlog::Format<A...> f, const A&... a) {
    write(textlog::Level::INFO, f.f, f.loc, fmt::make_printf_args(a...));
  }
  template <class... A>
  void Warn(textlog::Format<A...> f, const A&... a) {
    write(textlog::Level::WARN, f.f, f.loc, fmt::make_printf_args(a...));
  }
  template <class... A>
  void Error(textlog::Format<A...> f, const A&... a) {
    write(textlog::Level::EROR, f.f, f.loc, fmt::make_printf_args(a...));
  }

 private:
  void write(textlog::Level level, std::string_view format, const std::source_location& loc, fmt::printf_args args);

  bool everyTime_;
  const void* tag_;
};

inline EpisodeLog PerEpisode(bool everyTime = false, const void* tag = nullptr) { return EpisodeLog(everyTime, tag); }

}  // namespace vek::wgs
