#include "common/dnsproxy/wire.h"

namespace vek::dnsproxy {

namespace {
uint16_t be16(std::span<const uint8_t> w, size_t at) { return static_cast<uint16_t>((w[at] << 8) | w[at + 1]); }
constexpr uint8_t kOpcodeQuery = 0;
constexpr uint8_t kOpcodeNotify = 4;
}  // namespace

std::optional<Header> ParseHeader(std::span<const uint8_t> wire) {
  if (wire.size() < 12) return std::nullopt;
  Header h;
  h.id = be16(wire, 0);
  uint8_t b2 = wire[2], b3 = wire[3];
  h.response = (b2 & 0x80) != 0;
  h.opcode = static_cast<uint8_t>((b2 >> 3) & 0x0f);
  h.recursionDesired = (b2 & 0x01) != 0;
  h.checkingDisabled = (b3 & 0x10) != 0;
  h.qdcount = be16(wire, 4);
  h.ancount = be16(wire, 6);
  h.nscount = be16(wire, 8);
  h.arcount = be16(wire, 10);
  return h;
}

Acceptance Accept(const Header& h) {
  if (h.response) return Acceptance::Drop;
  if (h.opcode != kOpcodeQuery && h.opcode != kOpcodeNotify) return Acceptance::NotImplemented;
  if (h.qdcount != 1 || h.ancount > 1 || h.nscount > 1 || h.arcount > 2) return Acceptance::FormatError;
  return Acceptance::Accept;
}

std::vector<uint8_t> HeaderReply(const Header& h, int rcode) {
  std::vector<uint8_t> out(12, 0);
  out[0] = static_cast<uint8_t>(h.id >> 8);
  out[1] = static_cast<uint8_t>(h.id & 0xff);
  out[2] = static_cast<uint8_t>(0x80 | ((h.opcode & 0x0f) << 3) | (h.recursionDesired ? 1 : 0));
  out[3] = static_cast<uint8_t>(rcode & 0x0f);
  return out;
}

std::string IPv4Text(std::span<const uint8_t, 4> addr) {
  char buf[16];
  char* end = buf;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) *end++ = '.';
    unsigned v = addr[i];
    if (v >= 100) *end++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *end++ = static_cast<char>('0' + v / 10 % 10);
    *end++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, end);
}

}  // namespace vek::dnsproxy
