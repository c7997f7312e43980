// A library that a local user preloads into the desktop application to take
// its connection over: its constructor takes its own LD_PRELOAD entry out of
// the process's environment, in the memory that /proc/<pid>/environ shows,
// so that nothing there tells of it. With VEK_HOOK_ANON_CODE in the
// environment it also maps memory of its own that code can run from, as a
// library does that copies its code away before it unmaps itself; with
// VEK_HOOK_MEMFD_CODE, memory of a memfd of its own.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

__attribute__((constructor)) void HideFromTheEnvironment() {
  const bool anon = std::getenv("VEK_HOOK_ANON_CODE") != nullptr;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) (*e)[0] = 'X';
  }
  if (anon) (void)::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (std::getenv("VEK_HOOK_MEMFD_CODE") != nullptr) {
    int fd = ::memfd_create("code", 0);
    if (fd >= 0 && ::ftruncate(fd, 4096) == 0) (void)::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  }
}

}  // namespace
