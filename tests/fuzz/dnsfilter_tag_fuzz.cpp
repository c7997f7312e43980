// What the DNS filter does with a client's query before it goes to the
// filtering resolvers, and with a device id from the control API: any bytes
// a local client sends are tagged so that the packed query carries the
// device tag exactly once, as the last option of its one OPT record.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/dns/message.h"
#include "common/dnsfilter/tag.h"
#include "tests/unit/dnsfilter_wire.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size < 36 ? size : 36);
  (void)dnsfilter::UUIDv4StringToByteArray(text);

  auto msg = dns::Message::Parse(std::span<const uint8_t>(data, size));
  if (!msg) return 0;
  const dnsfilter::DeviceTag tag = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  (void)dnsfilter::tagQuery(*msg, tag, size % 2 ? 1232 : 0);
  auto wire = msg->Pack();
  if (!wire) return 0;
  auto seen = dnsfilter_test::OptionsOnWire(*wire, dnsfilter::kDeviceTagOptionCode);
  if (seen.optRecords != 1 || seen.values.size() != 1) std::abort();
  if (seen.values[0] != std::vector<uint8_t>(tag.begin(), tag.end())) std::abort();
  auto opts = msg->EdnsOptions();
  if (opts.empty() || opts.back().Code != dnsfilter::kDeviceTagOptionCode) std::abort();
  return 0;
}
