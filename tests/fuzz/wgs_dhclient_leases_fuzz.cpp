// The ISC DHCP client's lease file, read for the primary interface's DHCP
// name servers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/vekwgs/host_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = vek::wgs::parseDhclientLeases(text, "eth0", "198.18.0.1");
  if (got && got->servers.empty()) __builtin_trap();
  (void)vek::wgs::parseDhclientLeases(text, "eth0", "");
  return 0;
}
