// A log file that rotates by size.
//
// When a write would take the file past max_size, the file is renamed to a
// backup named <name>-<UTC time>.<ext> (time as 2006-01-02T15-04-05.000) and a
// new file is started under the log's own name. Backups beyond max_backups and
// backups older than max_age are removed. A single write larger than max_size
// is refused. The file is opened lazily at the first write; all calls are
// serialised under one lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/io/io.h"

namespace rotatefile {

struct Options {
  std::string path;
  int64_t max_size = 1048576;  // bytes a file
  int max_backups = 0;         // 0 keeps every backup
  int max_age_days = 0;        // 0 removes none by age
  mode_t file_mode = 0644;     // mode of a file this writer creates (set explicitly, not through the umask)
  // Clock for the backup names and the age limit; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingFile : public io::WriteCloser {
 public:
  explicit RotatingFile(Options opts);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Result<size_t> Write(std::string_view p) override;
  errors::Error Close() override;
  // Rotates now (even when the file is not full).
  errors::Error Rotate();

  const std::string& path() const { return opts_.path; }

 private:
  struct Impl;
  Options opts_;
  std::unique_ptr<Impl> impl_;
};

// The backup name for a rotation at time t: /dir/name-2026-12-15T04-07-41.123.log
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace rotatefile
