// What resolvectl and nmcli print about one interface, and resolvectl's
// lists of every link.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/vekwgs/host_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto servers = vek::wgs::parseGetIfaceDnsServers(text, "eth0")) {
    for (const auto& s : *servers)
      if (!vek::wgs::CanonicalNameserver(s)) __builtin_trap();
  }
  (void)vek::wgs::parseGetIfaceDomains(text, "eth0");
  (void)vek::wgs::parseNmcliDevShow(text, "eth0");
  (void)vek::wgs::getValue(text);
  // The same text as the server list and the domain list of all links.
  for (const auto& c : vek::wgs::parseAllInterfaceDns(text, text, {"eth0", "tst0"})) {
    if (!c.Nameservers || c.Nameservers->empty()) __builtin_trap();
    for (const auto& s : *c.Nameservers)
      if (!vek::wgs::CanonicalNameserver(s)) __builtin_trap();
  }
  return 0;
}
