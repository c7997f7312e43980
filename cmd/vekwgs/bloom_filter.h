// The application-discovery Bloom filter that POST /discovery/filter
// installs: its serialised form, its reader and its membership test. The
// form is described, with test vectors, in bloom_filter.md beside this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/errors/error.h"

namespace vek::wgs {

// The membership test of the application-discovery Bloom filter.
class BloomFilter {
 public:
  virtual ~BloomFilter() = default;
  // True when the filter (probably) holds these bytes.
  virtual bool Test(std::string_view bytes) const = 0;
};

// The serialised form: magic, version, m (big-endian 64-bit), k (big-endian
// 32-bit), then exactly ceil(m/8) bytes of bits.
inline constexpr std::string_view kBloomMagic = "VKBF";
inline constexpr uint8_t kBloomVersion = 1;
inline constexpr size_t kBloomHeaderSize = 4 + 1 + 8 + 4;
// At most 8 MiB of bits (the control API takes bodies up to 16 MiB, of which
// the filter is the base64 text).
inline constexpr uint64_t kBloomMaxBits = uint64_t{8} << 23;
inline constexpr uint32_t kBloomMaxHashes = 32;

// MurmurHash3 x64-128 of data: the two 64-bit halves, h1 first.
struct murmurHash128 {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  bool operator==(const murmurHash128&) const = default;
};
murmurHash128 murmur3x64_128(std::string_view data, uint32_t seed = 0);

// Reads a filter in the serialised form; the error names what is wrong
// ("bloom filter: ...").
Result<std::shared_ptr<const BloomFilter>> ReadBloomFilter(std::string_view serialised);

}  // namespace vek::wgs
