// The list of a peer's mappings that the IPC peer check reads from
// /proc/<pid>/smaps: the kernel writes it, but the names in it are those of
// files a local user chose.
#include <cstdint>
#include <string_view>

#include "cmd/vek-admind/ipc/peercheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto maps = vek::ipc::ParseCodeMappings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (maps) {
    for (const auto& m : *maps) {
      if (m.perms.size() != 4 || m.perms[2] != 'x') __builtin_trap();
    }
  }
  return 0;
}
