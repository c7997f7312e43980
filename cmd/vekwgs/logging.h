// The tunnel service's log: a console filter and a size-rotated log file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace vek::wgs
