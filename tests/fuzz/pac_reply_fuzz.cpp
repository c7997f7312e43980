// Replies of the PAC evaluation child: never more than asked for, and what is
// accepted is exactly one well-formed frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gopkg/vek_proxy/pac/evaluator.h"

using namespace vek::vek_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = pac::ParseChildReply(in, 1024);
  if (r) {
    if (r->size() > 1024 || pac::EncodeChildReply(true, *r) != in) std::abort();
  } else if (!in.empty() && in[0] == 'O' && r.error().Message().rfind("pac evaluator: ", 0) != 0) {
    std::abort();
  }
  return 0;
}
