// The JSON reader every program uses for requests, records and files: any
// input either parses or fails cleanly, and what parses re-encodes to text
// that parses again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  if (!v) return 0;
  std::string once = json::Dump(*v);
  auto again = json::Parse(once);
  if (!again || json::Dump(*again) != once) std::abort();
  size_t consumed = 0;
  (void)json::DecodeFirst(text, &consumed);
  return 0;
}
