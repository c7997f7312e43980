// The application-discovery filter as POST /discovery/filter hands it over:
// any bytes either read as a filter or are refused with a reason, and a
// filter that reads answers membership tests for any text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/vekwgs/bloom_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = vek::wgs::ReadBloomFilter(in);
  if (!f) {
    if (f.error().Message().rfind("bloom filter: ", 0) != 0) std::abort();
    return 0;
  }
  if (size < vek::wgs::kBloomHeaderSize + 1) std::abort();
  // Every suffix of the input as a name, as the discovery cache tests them.
  for (size_t i = 0; i < size && i < 64; ++i) (void)(*f)->Test(in.substr(i));
  return 0;
}
