// Small helpers shared by the unit tests: a temporary directory, scoped TZ
// and umask settings, and short ways to look at files and build times.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fileutil/fileutil.h"

namespace testutil {

// A fresh directory under the system temporary directory, removed with all
// its content when the object goes. Creation failure throws, which fails the
// test before its body runs.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "unit") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets TZ for the scope and restores the earlier value (or its absence).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// Sets the umask for the scope and restores the earlier one.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(umask(m)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits (with setuid, setgid and sticky) of the entry at p
// itself: a symbolic link is not followed. A missing entry fails the test.
inline mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The whole content of the file at p. A file that cannot be read fails the
// test (and reads as empty).
inline std::string ReadAll(const std::filesystem::path& p) {
  auto r = fileutil::ReadFile(p.string());
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  return std::move(*r);
}

// True when one line of the file at p holds every one of the parts (a log
// entry with its message and fields).
inline bool HasLineWith(const std::filesystem::path& p, std::initializer_list<std::string_view> parts) {
  auto text = fileutil::ReadFile(p.string());
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    bool all = true;
    for (std::string_view part : parts) all = all && line.find(part) != std::string_view::npos;
    if (all) return true;
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  return false;
}

// The instant given by its UTC calendar fields (month 1-12).
inline std::chrono::system_clock::time_point UTCTime(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  namespace c = std::chrono;
  return c::sys_days{c::year{y} / mo / d} + c::hours{h} + c::minutes{mi} + c::seconds{s} + c::milliseconds{ms};
}

}  // namespace testutil
