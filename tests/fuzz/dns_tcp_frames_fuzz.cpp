// The framing of DNS over TCP as the proxy's TCP server and the upstream
// connections read it, over any bytes a peer sends in any pieces: the first
// byte of the input sets the size of the pieces the rest arrives in. The
// messages taken piece by piece are those taken from the whole stream at
// once, what is left over is the same, and messages and rest add up to the
// stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/dns/reply_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0];
  std::span<const uint8_t> stream(data + 1, size - 1);
  using Frames = std::vector<std::vector<uint8_t>>;

  vek::dns::FrameReader whole;
  whole.Append(stream);
  Frames a;
  while (auto m = whole.Next()) a.emplace_back(m->begin(), m->end());

  vek::dns::FrameReader parts;
  Frames b;
  bool useSpace = data[0] & 1;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(piece, stream.size() - at);
    if (useSpace) {
      // A read into more room than came.
      auto space = parts.Space(n + 7);
      std::memcpy(space.data(), stream.data() + at, n);
      parts.Commit(n);
    } else {
      parts.Append(stream.subspan(at, n));
    }
    at += n;
    useSpace = !useSpace;
    for (;;) {
      const bool whole = parts.Whole();
      auto m = parts.Next();
      if (whole != m.has_value()) std::abort();
      if (!m) break;
      b.emplace_back(m->begin(), m->end());
    }
  }
  if (a != b || whole.Buffered() != parts.Buffered()) std::abort();
  size_t total = whole.Buffered();
  for (const auto& m : a) total += m.size() + 2;
  if (total != stream.size()) std::abort();
  return 0;
}
