// The JSON reader every program uses for requests, records and files: any
// input either parses or fails cleanly, what parses re-encodes to text that
// parses again, and from then on encoding is stable (the first pass may
// normalise, e.g. a negative zero written as an integer).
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
  if (!again) std::abort();
  std::string twice = json::Dump(*again);
  auto third = json::Parse(twice);
  if (!third || json::Dump(*third) != twice) std::abort();
  size_t consumed = 0;
  (void)json::DecodeFirst(text, &consumed);
  return 0;
}
