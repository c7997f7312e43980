// HTTP requests as the control API server reads them, with its reader and
// small limits: any input is taken, asks for more or is refused with a
// status, never fails otherwise, and the outcome does not depend on how the
// bytes arrive (all at once or in pieces whose size the first byte picks):
// the same requests are taken. How a read that meets a bad request ends may
// differ: the parser refuses some malformed lines at once when it sees the
// bytes after them, and in pieces finds them later, or first meets a limit;
// so where one read is refused, the other may be refused with another
// status or still ask for more.
#include <cstdint>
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
  auto refused = [](const Outcome& o) { return !o.steps.empty() && o.steps.back() > 2; };
  // The steps of the requests taken (a refusal is always the last step).
  auto taken = [&](const Outcome& o) {
    return std::vector<int>(o.steps.begin(), o.steps.end() - (refused(o) ? 1 : 0));
  };
  const bool refusedEitherWay = (refused(whole) || refused(pieces)) && taken(whole) == taken(pieces) &&
                                whole.heads == pieces.heads && whole.bodies == pieces.bodies;
  if (!refusedEitherWay) std::abort();
  return 0;
}
