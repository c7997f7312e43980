/*
 * Writes the service's log entries and attaches the console and the rotating file to a logger.
 * EpisodeLog::write checks the level first, then looks up the site for the call location and tag,
 * and that site decides whether an entry is written or counted. All EpisodeLog objects share one
 * table of sites, so SetLogEpisodeGap and EndLogEpisodes act on the whole process. setupLogging
 * goes in a fixed order, console filter, directory, file, file filter, so a failure on disk leaves
 * the console filter registered.
 */
#include "cmd/vekwgs/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "base/episode/episode.h"
#include "base/filepath/filepath.h"
#include "base/fileutil/fileutil.h"
#include "base/rotatefile/rotatefile.h"
#include "gopkg/logwriter/logwriter.h"
#include "gopkg/perm/perm.h"

namespace vek::wgs {

namespace {

constexpr mode_t kLogDirMode = 0755;
constexpr mode_t kLogFileMode = 0644;

// Allocated on first use and not freed, so an entry logged late in the process's exit still finds
// the table.
episode::Sites& logSites() {
  static auto* s = new episode::Sites;
  return *s;
}

}  // namespace

void SetLogEpisodeGap(std::chrono::nanoseconds gap) {
  logSites().SetGap(std::chrono::duration_cast<episode::Clock::duration>(gap));
}

void EndLogEpisodes() { logSites().EndAll(); }

void EpisodeLog::write(textlog::Level level, std::string_view format, const std::source_location& loc,
                       fmt::printf_args args) {
  textlog::Logger& log = textlog::Global();
  if (!log.Enabled(level)) return;
  // A null site, from everyTime_ or from the table itself, means that the entry is written at once
  // and not counted.
  episode::Site* s = everyTime_ ? nullptr : logSites().At(loc, tag_);
  if (s == nullptr) return log.Logf(level, format, loc, args);
  s->Occur([&]() -> episode::Site::CountWriter {
    std::string source = textlog::Source(loc), text;
    try {
      // The text is formatted now because args refers to the caller's arguments, which are gone by
      // the time a count is written.
      text = fmt::vsprintf(fmt::string_view(format.data(), format.size()), args);
      log.Log(level, source, text);
    } catch (const std::exception&) {
      // A run-time format that does not fit: the entry says why, and the
      // count is written with the format itself.
      log.Logf(level, format, loc, args);
      text = std::string(format);
    }
    // The closure owns its copies of source and text, since it may run long after this call
    // returned.
    return [level, source = std::move(source), text = std::move(text)](uint64_t repeats) {
      textlog::Global().Log(level, source, text + episode::RepeatNote(repeats));
    };
  });
}

namespace {

// Walks the value recursively: {"a":1,"b":["x",null]} becomes {a:1 b:[x <nil>]}, and without names
// {1 [x <nil>]}. Strings go in without quotes or escapes, so the result is for reading and cannot
// be parsed back.
void appendPlusV(std::string& out, const json::Value& v, bool names) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ' ';
      first = false;
      if (names) out += it.key() + ":";
      appendPlusV(out, it.value(), names);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      appendPlusV(out, v[i], names);
    }
    out += ']';
  } else if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_null()) {
    out += "<nil>";
  } else {
    out += json::Dump(v);
  }
}

}  // namespace

std::string plusV(const json::Value& v, bool names) {
  std::string out;
  appendPlusV(out, v, names);
  return out;
}

Result<std::unique_ptr<rotatefile::RotatingFile>> openLogFile(
    const std::string& path, int64_t maxSize, textlog::FormatString<std::string, std::string> failFormat) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The
  // descriptor is closed again below because the writer is given the path, not the descriptor.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kLogFileMode);
  if (fd < 0) {
    auto err = fileutil::SysError("open", path, errno);
    textlog::Error(failFormat, err.Message(), path);
    return Fail(err);
  }
  close(fd);
  rotatefile::Options o;
  o.path = path;
  o.max_size = maxSize;
  o.max_backups = 2;
  o.max_age_days = 28;
  o.file_mode = kLogFileMode;
  return std::make_unique<rotatefile::RotatingFile>(o);
}

errors::Error setupLogging(const std::string& path, textlog::Logger& logger) {
  logger.AddFilter("stdout", textlog::Level::CRIT, std::make_unique<textlog::ConsoleLogWriter>(kConsoleLogFormat));

  std::string dir = filepath::Dir(path);
  if (auto err = fileutil::MkdirAll(dir, kLogDirMode)) {
    logger.Error("Failed to create logging directory %s: %s", dir, err.Message());
    return err;
  }
  if (auto err = perm::EnsureFilePermissions(dir, kLogDirMode)) {
    logger.Error("Failed to ensure log directory file permissions: %s", err.Message());
    return err;
  }
  if (auto err = fileutil::TouchFile(path, kLogFileMode)) {
    logger.Error("%s: Error in opening log file: %s", err.Message(), path);
    return err;
  }

  rotatefile::Options opts;
  opts.path = path;
  opts.max_size = 1048576;
  opts.max_backups = 2;
  opts.max_age_days = 28;
  opts.file_mode = kLogFileMode;
  auto file = std::make_unique<rotatefile::RotatingFile>(std::move(opts));
  logger.AddFilter("file", textlog::Level::INFO,
                   std::make_unique<logwriter::IOWriterLogger>(std::move(file), kFileLogFormat));
  return {};
}

}  // namespace vek::wgs
