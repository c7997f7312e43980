// The gateway MAC look-up's parsers of outside text: MAC addresses from the
// organisation's trusted-network settings and the lines `arp -an` prints.
// Any input parses or fails cleanly; a parsed MAC is canonical (it parses
// again to itself), and a MAC taken from an arp line is a valid MAC.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gopkg/arping/arping.h"

namespace {

void CheckMAC(std::string_view text) {
  auto mac = vek::arping::ParseMAC(text);
  if (!mac) return;
  auto again = vek::arping::ParseMAC(*mac);
  if (!again || *again != *mac) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckMAC(text);
  // Every line as arp prints it, asked for a fixed address and for the
  // address the line itself names.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    CheckMAC(line);
    std::string_view named;
    if (auto open = line.find('('); open != std::string_view::npos) {
      auto close = line.find(')', open);
      if (close != std::string_view::npos) named = line.substr(open + 1, close - open - 1);
    }
    for (std::string_view ip : {std::string_view("192.0.2.1"), named}) {
      if (auto mac = vek::arping::parseArpLine(line, ip); mac && !vek::arping::ParseMAC(*mac)) std::abort();
    }
  }
  return 0;
}
