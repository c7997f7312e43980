// The saved vantor list (vnt_fqdns): any content either parses or fails
// cleanly, a parsed list saves to text that parses back to the same list,
// and every entry is either an address with a stable canonical form or a
// host name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gopkg/fqdn_tracker/fqdn_tracker.h"

using namespace vek::fqdn_tracker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = ParseFQDNStore(text);
  if (!store) return 0;
  auto saved = EncodeFQDNStore(*store);
  if (!saved) std::abort();
  auto back = ParseFQDNStore(*saved);
  if (!back || back->FQDNs != store->FQDNs) std::abort();
  if (store->FQDNs) {
    for (const auto& entry : *store->FQDNs) {
      auto ip = CanonicalIP(entry);
      if (ip && CanonicalIP(*ip) != ip) std::abort();
    }
  }
  return 0;
}
