// The device tag of filtered queries and the filter's health-probe query.
//
// The tag is the EDNS0 local option 65012 carrying the 16 bytes of the
// device's external id in GUID byte order. A query carries it exactly once:
// a copy that a local client put there itself is dropped before ours is
// appended, so no process on the machine can pass for another device.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "common/dns/message.h"
#include "common/dnsproxy/devicetag.h"

namespace vek::dnsfilter {

inline constexpr uint16_t kDeviceTagOptionCode = dnsproxy::kDeviceTagOptionCode;

using DeviceTag = std::array<uint8_t, 16>;

// The 16 bytes of a 36-character UUID text (groups 8-4-4-4-12 of hex digits
// in either case; the four separators are not examined) in tag order: the
// first three groups byte-reversed, the last two as they stand. Any other
// length: "invalid UUID"; a non-hex digit: the hex decoder's error.
Result<DeviceTag> UUIDv4StringToByteArray(std::string_view uuid);

// What tagQuery did.
struct TagResult {
  bool addedOpt = false;     // the query had no OPT record
  int strippedCopies = 0;    // option-65012 copies the client had put there
  int strayOptRecords = 0;   // OPT records outside their place, dropped
};

// Tags query: removes every option 65012 it carries and the OPT records
// elsewhere in the message (dnsproxy::StripDeviceTag), then appends the tag
// as the last option of its OPT record. A query without OPT gets one: owner
// ".", payload size udpSize, extended flags 0.
TagResult tagQuery(dns::Message& query, const DeviceTag& tag, uint16_t udpSize);

// The health-probe query: id 1001, no flags, one question (probeName, A,
// IN), and two OPT records in the additional section: payload size 1232
// without options, then payload size 0 with the device tag.
dns::Message PingDnsMessage(const std::string& probeName, const DeviceTag& tag);

// The tag in its wire form as an option value, for logs ("33221100...").
std::string tagHex(const DeviceTag& tag);

}  // namespace vek::dnsfilter
