// Test helper: the EDNS options of one code in a DNS message's wire form,
// from every OPT record (a parser keeps only one OPT, the wire may carry
// more). Bounds-checked: a short or malformed message yields what was read
// before the fault.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dnsfilter_test {

struct WireOptions {
  int optRecords = 0;
  std::vector<std::vector<uint8_t>> values;  // of the code asked for, in order
};

inline WireOptions OptionsOnWire(std::span<const uint8_t> w, uint16_t code) {
  WireOptions out;
  size_t p = 12;
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(w[at] << 8 | w[at + 1]); };
  auto skipName = [&]() -> bool {
    while (p < w.size()) {
      uint8_t l = w[p];
      if ((l & 0xc0) == 0xc0) {
        p += 2;
        return p <= w.size();
      }
      if (l & 0xc0) return false;
      p += 1 + l;
      if (l == 0) return p <= w.size();
    }
    return false;
  };
  if (w.size() < 12) return out;
  unsigned qd = u16(4), rest = unsigned(u16(6)) + u16(8) + u16(10);
  for (unsigned i = 0; i < qd; ++i) {
    if (!skipName() || p + 4 > w.size()) return out;
    p += 4;
  }
  for (unsigned i = 0; i < rest; ++i) {
    if (!skipName() || p + 10 > w.size()) return out;
    uint16_t type = u16(p), rdlen = u16(p + 8);
    size_t rd = p + 10;
    if (rd + rdlen > w.size()) return out;
    if (type == 41) {
      ++out.optRecords;
      for (size_t o = rd; o + 4 <= rd + rdlen;) {
        uint16_t c = u16(o), len = u16(o + 2);
        if (o + 4 + len > rd + rdlen) break;
        if (c == code) out.values.emplace_back(w.begin() + o + 4, w.begin() + o + 4 + len);
        o += 4 + len;
      }
    }
    p = rd + rdlen;
  }
  return out;
}

}  // namespace dnsfilter_test
