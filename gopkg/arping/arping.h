// The hardware (MAC) address of a host on one of the local IPv4 networks: an
// ARP request over the interface whose network holds the address, with the
// system ARP table (arp -an) as fallback.
//
//   auto mac = vek::arping::Ping("198.18.0.1");   // "aa:bb:cc:dd:ee:ff"
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace vek::arping {

using namespace std::chrono_literals;

// Sends an ARP request for ip over the interface whose IPv4 network contains
// it and waits up to timeout for the matching reply. Answers the replying
// host's MAC in canonical form ("aa:bb:cc:dd:ee:ff"), or empty text when the
// reply carries a zero-length hardware address. When the ARP exchange fails
// (no such interface, no reply in time, no permission) the answer is
// getHwMacAddrByIPAddr(ip).
Result<std::string> Ping(const std::string& ip, std::chrono::milliseconds timeout = 500ms);

// The MAC of ip as the system ARP table (`arp -an`) prints it. When arp
// cannot run, "Error executing arp command: <cause>\n" goes to standard output
// and the cause is the error; an address that no line lists is the error
// "failed to find the mac address for the ip:<ip>".
Result<std::string> getHwMacAddrByIPAddr(const std::string& ip);

// One line of `arp -an` output, "? (198.18.0.1) at aa:bb:cc:dd:ee:ff [ether]
// on eth0": its fourth field, as printed, when the line has more than three
// white-space separated fields, its second field (without one leading "(" and
// one trailing ")") is ip and the fourth field is a MAC address (so
// "<incomplete>" entries answer nothing).
std::optional<std::string> parseArpLine(std::string_view line, std::string_view ip);

// A MAC address in one of the usual notations, pairs of hex digits separated
// by ':' or '-' ("AA-BB-CC-DD-EE-FF") or groups of four hex digits separated
// by '.' ("aabb.ccdd.eeff"), of 6, 8 or 20 bytes, in canonical form: each byte
// as two lower-case hex digits, joined by ':'. Anything else is the error
// "address <text>: invalid MAC address".
Result<std::string> ParseMAC(std::string_view text);

// Bytes in canonical MAC form ("" for none).
std::string FormatMAC(const unsigned char* bytes, size_t n);

}  // namespace vek::arping
