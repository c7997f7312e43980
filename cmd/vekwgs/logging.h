// The tunnel service's log: a console filter and a size-rotated log file.
#pragma once

#include <string>

#include "base/errors/error.h"
#include "base/textlog/textlog.h"

namespace vek::wgs {

inline constexpr const char* kConsoleLogFormat = "[%T %D %Z] [%L] (%S) %M";
inline constexpr const char* kFileLogFormat = "[%D %T %z] [%L] (%S) %M";

// Registers the console filter "stdout" (CRIT) and, once the log file's
// directory (0755) and the file (0644 when new) exist, the file filter "file"
// (INFO) over a log file that rotates at 1 MB, keeps 2 backups for 28 days.
// Each failure is logged and returned; the file filter is then not registered.
errors::Error setupLogging(const std::string& path, textlog::Logger& logger = textlog::Global());

}  // namespace vek::wgs
