// The session utility's log: plain lines "2006-01-02 15:04:05 [LEVEL] message"
// in /etc/korvathvek/native-utility.log, each written with one write(2) under
// the file's lock, so a line is never torn and nothing waits in a user-space
// buffer when the process ends. The file rotates by size as the services'
// logs do: a full file becomes native-utility-<UTC time>.log, and the two
// newest of those are kept, for at most 28 days.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/errors/error.h"

namespace vek::utilities {

inline constexpr const char* kLogPath = "/etc/korvathvek/native-utility.log";
inline constexpr const char* kAdminConfigPath = "/etc/korvathvek/admin-config.json";

inline constexpr int64_t kLogMaxSize = 1048576;
inline constexpr int kLogBackups = 2;
inline constexpr int kLogMaxAgeDays = 28;

enum class Level { INFO, WARN, ERROR, DEBUG };

std::string_view LevelName(Level level);

// One log line (line feed included) for the local time t.
std::string FormatLogLine(std::time_t t, Level level, std::string_view message);

// True only when the file at path is a JSON object whose "enableDebugLogging"
// is the JSON boolean true.
bool ReadDebugSwitch(const std::string& path);

// Opens the log once: creates its directory (0755) and opens the file for
// appending (created 0644, a symbolic link in its place is refused), then
// reads the debug switch. Errors: "unable to create log directory '%s': %w",
// "unable to open log file '%s': %w".
errors::Error LoggerStart(const std::string& logPath = kLogPath, const std::string& configPath = kAdminConfigPath);

// The debug flag read by LoggerStart; callers test it before DEBUG lines.
bool DebugEnabled();

// Writes one line; nothing happens before the log is open. DEBUG lines are
// the callers' business: writeMessage does not test the flag.
void writeMessage(Level level, std::string_view message);

template <class... A>
void writeLog(Level level, fmt::format_string<A...> f, A&&... args) {
  writeMessage(level, fmt::format(f, std::forward<A>(args)...));
}

// A DEBUG line, written only when the debug flag is on.
template <class... A>
void writeDebug(fmt::format_string<A...> f, A&&... args) {
  if (DebugEnabled()) writeMessage(Level::DEBUG, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace vek::utilities
