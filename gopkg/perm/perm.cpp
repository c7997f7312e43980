#include "gopkg/perm/perm.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vek::perm {

namespace {

// The mode word with the type bits of anything but a regular file kept, the
// way a portable file mode reports it (a regular file carries no type bits).
mode_t ModeWord(mode_t st_mode) { return S_ISREG(st_mode) ? (st_mode & 07777) : st_mode; }

}  // namespace

errors::Error EnsureFilePermissions(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errors::New(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (ModeWord(st.st_mode) == mode) return {};
  if (chmod(path.c_str(), mode & 07777) != 0) return errors::New(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace vek::perm
