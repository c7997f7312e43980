#include "base/io/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace io {

// The kernel gives the count as the size of /proc/self/fd (since 6.2), in
// constant time; older ones give 0 there, and the directory is read.
std::optional<size_t> OpenDescriptors() {
  struct stat st {};
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<size_t>(st.st_size);
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;  // not even one descriptor left to look
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the one that read the directory
}

bool IntoHeadroom(int fd, size_t headroom) {
  if (headroom == 0) return false;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  // The kernel hands out the lowest free descriptor, so all below fd are
  // taken: a high fd settles it without counting.
  if (static_cast<rlim_t>(fd) + 1 + headroom > lim.rlim_cur) return true;
  auto open = OpenDescriptors();
  return !open || *open + headroom > lim.rlim_cur;
}

}  // namespace io
