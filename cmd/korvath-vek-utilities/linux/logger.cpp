#include "cmd/korvath-vek-utilities/linux/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "base/rotatefile/rotatefile.h"

namespace vek::utilities {

namespace {

// Guards the switch to another file; the file serialises its writes and
// rotations under a lock of its own.
std::mutex logMu;
std::shared_ptr<rotatefile::RotatingFile> logFile;  // guarded by logMu
std::atomic<bool> logOpen{false};
std::atomic<bool> debugFlag{false};

// The settings file is small; anything larger is not a settings file.
constexpr size_t kMaxConfigSize = 1 << 20;

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::INFO:
      return "INFO";
    case Level::WARN:
      return "WARN";
    case Level::ERROR:
      return "ERROR";
    case Level::DEBUG:
      return "DEBUG";
  }
  return "INFO";
}

std::string FormatLogLine(std::time_t t, Level level, std::string_view message) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} [{}] ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, LevelName(level));
  line.append(message);
  line.push_back('\n');
  return line;
}

bool ReadDebugSwitch(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path, kMaxConfigSize);
  if (!text) return false;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return false;
  auto it = v->find("enableDebugLogging");
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

// Opens path for appending. A file made here gets 0644 whatever the umask;
// an existing one keeps its mode. O_NOFOLLOW: a link planted in its place is
// not followed.
static Result<int> openAppend(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      if (::fchmod(fd, 0644) != 0) {
        int e = errno;
        ::close(fd);
        return Fail(fileutil::SysError("chmod", path, e));
      }
      return fd;
    }
    if (errno != EEXIST) return Fail(fileutil::SysError("open", path, errno));
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return Fail(fileutil::SysError("open", path, errno));
    // Removed between the two opens: create it again.
  }
}

errors::Error LoggerStart(const std::string& logPath, const std::string& configPath) {
  const std::filesystem::path parent = std::filesystem::path(logPath).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (auto err = fileutil::MkdirAll(dir, 0755)) {
    return errors::Errorf("unable to create log directory '{}': {}", dir, err);
  }
  // Opened here once, so that a file that cannot be written ends the start
  // now; the writes go through the rotating file, which opens it again.
  auto fd = openAppend(logPath);
  if (!fd) return errors::Errorf("unable to open log file '{}': {}", logPath, fd.error());
  ::close(*fd);
  rotatefile::Options opts;
  opts.path = logPath;
  opts.max_size = kLogMaxSize;
  opts.max_backups = kLogBackups;
  opts.max_age_days = kLogMaxAgeDays;
  opts.file_mode = 0644;
  auto file = std::make_shared<rotatefile::RotatingFile>(std::move(opts));
  {
    std::lock_guard l(logMu);
    logFile = std::move(file);
    logOpen = true;
  }
  debugFlag = ReadDebugSwitch(configPath);
  return {};
}

bool DebugEnabled() { return debugFlag.load(); }

void writeMessage(Level level, std::string_view message) {
  if (!logOpen.load()) return;
  std::string line = FormatLogLine(std::time(nullptr), level, message);
  std::shared_ptr<rotatefile::RotatingFile> file;
  {
    std::lock_guard l(logMu);
    file = logFile;
  }
  // A full disk, or a line larger than a whole file, loses the line; there
  // is nowhere else to say so.
  if (file) (void)file->Write(line);
}

}  // namespace vek::utilities
