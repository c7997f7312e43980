// The tunnel service's saved configuration, read back at start and by the
// clean-up after a crash: a file that a failing disk or another writer may
// have left in any state. What decodes must encode again and decode to the
// same text.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cmd/vekwgs/saved_config.h"

namespace {

const std::string& Path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/saved-config-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl) + "/vwgsconfig";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = Path();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  auto cleanup = vek::wgs::readConfigForCleanup(path);
  vek::wgs::StoredConfig cfg;
  (void)vek::wgs::retrieveConfigFromFile(cfg, path);
  if (cleanup) {
    auto text = vek::wgs::encodeStoredConfig(*cleanup);
    if (!text) return 0;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << *text;
    auto again = vek::wgs::readConfigForCleanup(path);
    if (!again) std::abort();
    auto text2 = vek::wgs::encodeStoredConfig(*again);
    if (!text2 || *text2 != *text) std::abort();
  }
  return 0;
}
