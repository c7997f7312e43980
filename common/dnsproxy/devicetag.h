// The device tag that filtered queries carry to the filtering resolvers: the
// EDNS0 option 65012 with the device's external id. Only this machine's own
// filter path may put it there; a copy that a local client sent would let it
// pass for another device, and it is no upstream's business otherwise.
#pragma once

#include <cstdint>

#include "common/dns/message.h"

namespace vek::dnsproxy {

inline constexpr uint16_t kDeviceTagOptionCode = 65012;  // 0xFDF4

struct StripResult {
  int strippedCopies = 0;   // option-65012 copies removed from the OPT record
  int strayOptRecords = 0;  // OPT records outside their place, dropped
};

// Removes every option 65012 from the query's OPT record, which keeps its
// other options in their order, its payload size and its flags; OPT records
// anywhere else in the message (which could carry another copy) are dropped.
// A query with nothing to remove is left exactly as it was.
StripResult StripDeviceTag(dns::Message& query);

}  // namespace vek::dnsproxy
