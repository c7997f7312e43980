// The line framing of the updater's connections: bytes fed in chunks of
// varying size, with the buffer compacted, grown and shrunk between them,
// give the same lines as splitting the whole input at its line feeds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvath-vek-updater/rpc.h"

namespace {

std::string_view WithoutCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk sizes and when the buffer is shrunk.
  const unsigned seed = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> want;
  std::string_view rest = input;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    want.emplace_back(WithoutCR(rest.substr(0, nl)));
  if (!rest.empty()) want.emplace_back(WithoutCR(rest));

  using vek::updater::lineBuffer;
  lineBuffer b;
  std::vector<std::string> got;
  size_t at = 0;
  unsigned step = 0;
  while (at < input.size()) {
    while (auto line = b.NextLine()) got.emplace_back(*line);
    if (++step % ((seed & 7) + 1) == 0) b.Resize(b.Size());  // shrink to what is held
    b.Resize(b.Capacity());
    if (b.SpareSize() == 0) {
      size_t next = b.NextCapacity();
      if (next == 0) std::abort();  // inputs stay far below the largest buffer
      b.Resize(next);
    }
    size_t chunk = std::min({b.SpareSize(), input.size() - at, size_t{1} + ((seed >> 3) * step) % 97});
    std::copy_n(input.data() + at, chunk, b.Spare());
    b.Commit(chunk);
    at += chunk;
  }
  while (auto line = b.NextLine()) got.emplace_back(*line);
  if (b.Size() > 0) got.push_back(b.TakeRest());
  if (b.Size() != 0 || got != want) std::abort();
  return 0;
}
