// What the proxy's servers read of a query before the pipeline sees it: the
// fixed 12-byte header, the acceptance rule for standard queries, and the
// header-only replies that refuse a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vek::dnsproxy {

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool recursionDesired = false;
  bool checkingDisabled = false;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
};

// The header of a message; nullopt when it is shorter than 12 bytes.
std::optional<Header> ParseHeader(std::span<const uint8_t> wire);

enum class Acceptance {
  Accept,          // hand to the pipeline
  Drop,            // no reply at all (a response, or no header)
  NotImplemented,  // answer NOTIMP
  FormatError,     // answer FORMERR
};

// The servers' acceptance rule: a response is dropped; an opcode other than
// QUERY and NOTIFY is answered NOTIMP; a message whose counts are not one
// question, at most one answer, at most one authority record and at most two
// additional records (OPT included) is answered FORMERR.
Acceptance Accept(const Header& h);

// A header-only reply to a message with this header: id and opcode copied,
// response flag set, recursion-desired copied, and rcode.
std::vector<uint8_t> HeaderReply(const Header& h, int rcode);

// An IPv4 address in dotted-quad form, as inet_ntop writes it; made for every
// query's client and answer, so without the C library's formatted printing.
std::string IPv4Text(std::span<const uint8_t, 4> addr);

}  // namespace vek::dnsproxy
