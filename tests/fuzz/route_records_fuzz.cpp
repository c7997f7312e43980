// The readers of routes: the listing that ip(8) prints and the record of the
// tunnel's route changes that a crash leaves behind. Any input is read or
// refused cleanly; whatever is read in full (not partial) is a route that ip
// can be given, every argument is one word, and the entries read from a
// record (whatever was left out of it) write a record that reads back to
// them in full.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/vekwgs/netcmd.h"

namespace wgs = vek::wgs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int family : {AF_INET, AF_INET6}) {
    auto routes = wgs::parseRouteList(text, family);
    if (!routes) continue;
    for (const auto& r : *routes) {
      if (!r.partial && wgs::validateRouteSpec(r)) std::abort();
      for (const auto& arg : wgs::routeArgs(r))
        if (arg.empty() || arg.find_first_of(" \t\n\r") != std::string::npos) std::abort();
    }
  }
  auto read = wgs::decodeRouteJournal(text);
  auto again = wgs::decodeRouteJournal(wgs::encodeRouteJournal(read.changes));
  if (!again.skipped.empty() || again.changes != read.changes) std::abort();
  return 0;
}
