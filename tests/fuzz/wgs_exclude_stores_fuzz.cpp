// The two store files of the tunnel service's state directory: the
// exclude-route journal and the URL-filtering exclude domains.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/vekwgs/exclude_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& line : vek::wgs::parseExcRouteJournal(text))
    if (line.empty() || line.find('\n') != std::string::npos) __builtin_trap();
  if (auto d = vek::wgs::decodeExcDomains(text)) {
    // What is read back writes again and reads the same.
    auto again = vek::wgs::encodeExcDomains(*d);
    if (!again) __builtin_trap();
    auto back = vek::wgs::decodeExcDomains(*again);
    if (!back || !(*back == *d)) __builtin_trap();
  }
  return 0;
}
