// What the administration connection of the session utility carries: a byte
// stream cut into lines (fed in chunks whose size the first byte picks), each
// line parsed as a request, its raw parameters found, its code checked and
// its texts clipped for the log.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/korvath-vek-utilities/linux/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  vek::utilities::LineSplitter lines;
  auto handle = [&](const std::string& line) {
    auto req = vek::utilities::ParseRequest(line);
    if (!req) return;
    // The parameters of a parsed request are the text of one JSON value.
    if (!req->parameters.empty() && !json::Parse(req->parameters)) std::abort();
    for (std::string_view text : {std::string_view(line), std::string_view(req->parameters)}) {
      std::string shown = vek::utilities::ClipForLog(text);
      if (text.size() <= vek::utilities::kMaxLoggedText ? shown != text
                                                        : shown.size() > vek::utilities::kMaxLoggedText + 32)
        std::abort();
    }
    bool ok = vek::utilities::VerifyMac(*req, "3f2a9c1e-5b7d-4e8f-a0b1-c2d3e4f5a6b7");
    if (ok != (req->mac == vek::utilities::hmacFor(req->ts, req->method, "3f2a9c1e-5b7d-4e8f-a0b1-c2d3e4f5a6b7")))
      std::abort();
  };
  while (!stream.empty()) {
    size_t n = std::min(chunk, stream.size());
    lines.Feed(stream.substr(0, n));
    stream.remove_prefix(n);
    std::string line;
    vek::utilities::LineSplitter::Status st;
    while ((st = lines.Next(&line)) != vek::utilities::LineSplitter::Status::kNeedMore) {
      // An over-long line is dropped and the stream goes on after it, as
      // the utility reads its connection.
      if (st == vek::utilities::LineSplitter::Status::kTooLong) {
        lines.SkipLine();
        continue;
      }
      if (line.size() >= vek::utilities::LineSplitter::kMaxLine) std::abort();
      handle(line);
    }
  }
  if (auto rest = lines.Rest()) handle(*rest);
  return 0;
}
