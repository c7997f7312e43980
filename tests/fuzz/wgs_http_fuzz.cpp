// HTTP requests as the control API server reads them, with its reader and
// small limits: any input is taken, asks for more or is refused with a
// status, never fails otherwise, and the outcome does not depend on how the
// bytes arrive (all at once or in pieces whose size the first byte picks).
// One difference is the parser's own: a malformed line that it can refuse
// at once when it sees the rest of the data after it, it may find in pieces
// only later, so where the whole read is refused, the read in pieces may
// still ask for more or be refused for another reason (a limit) first; the
// requests taken before are the same.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vekwgs/server.h"

namespace {

using vek::wgs::RequestReader;

struct Outcome {
  std::vector<int> steps;  // per request: kHead, kDone or kRefuse (with the status)
  std::vector<std::string> heads, bodies;
  bool operator==(const Outcome&) const = default;
};

// Reads the pipelined requests of text, handing the reader at most piece
// bytes more each time it asks.
Outcome Read(std::string_view text, size_t piece) {
  Outcome o;
  std::string pending;
  size_t pos = 0;
  for (int requests = 0; requests < 8; ++requests) {
    RequestReader r(2048, 4096);
    bool finished = false;
    while (!finished) {
      size_t used = 0;
      auto step = r.Put(pending, used);
      if (used > pending.size()) std::abort();
      pending.erase(0, used);
      switch (step) {
        case RequestReader::Step::kMore:
          if (pos >= text.size()) return o;
          pending.append(text.substr(pos, piece));
          pos += piece;
          break;
        case RequestReader::Step::kHead: {
          o.steps.push_back(1);
          auto head = r.Head();
          std::string h = head.method + " " + head.target;
          for (const auto& [k, v] : head.headers) h += "\n" + k + ": " + v;
          o.heads.push_back(h);
          break;
        }
        case RequestReader::Step::kDone:
          o.steps.push_back(2);
          if (r.BodySize() > 4096) std::abort();
          o.bodies.push_back(r.TakeBody());
          finished = true;
          break;
        case RequestReader::Step::kRefuse: {
          int status = r.RefusalStatus();
          if (status != 400 && status != 413 && status != 431 && status != 503) std::abort();
          o.steps.push_back(status);
          return o;
        }
      }
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Read(text, text.size() + 1);
  Outcome pieces = Read(text, piece);
  if (whole == pieces) return 0;
  auto stepsBefore = std::vector<int>(whole.steps.begin(), whole.steps.end() - (whole.steps.empty() ? 0 : 1));
  auto refusal = [](int step) { return step > 2; };
  const bool laterInPieces = !whole.steps.empty() && refusal(whole.steps.back()) && pieces.heads == whole.heads &&
                             pieces.bodies == whole.bodies &&
                             (pieces.steps == stepsBefore ||
                              (pieces.steps.size() == whole.steps.size() && refusal(pieces.steps.back()) &&
                               std::equal(stepsBefore.begin(), stepsBefore.end(), pieces.steps.begin())));
  if (!laterInPieces) std::abort();
  return 0;
}
