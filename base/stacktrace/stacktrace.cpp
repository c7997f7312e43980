#include "base/stacktrace/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include <fmt/format.h>

namespace stacktrace {

std::string Current(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    Dl_info info{};
    std::string name = "??";
    std::string object = "??";
    uintptr_t offset = 0;
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_fname) object = info.dli_fname;
      if (info.dli_sname) {
        int status = 0;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        name = status == 0 && dem ? dem : info.dli_sname;
        std::free(dem);
        offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else if (info.dli_fbase) {
        offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
    out += fmt::format("{}\n\t{}+0x{:x}\n", name, object, offset);
  }
  return out;
}

}  // namespace stacktrace
