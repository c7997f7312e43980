// The administration service's HTTP request reader, with the limits the
// server runs with: any byte stream ends in requests, a wait for more, or a
// refusal with 400, 413 or 431 (never an exception), and the outcome does
// not depend on how the stream was cut into reads: the same requests are
// taken. How a stream that holds a bad request ends may differ: the parser
// refuses some malformed lines at once when it sees the bytes after them,
// and in small reads finds them later, or first meets a limit; so where one
// read is refused, the other may be refused with another status or still
// wait for more.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cmd/vek-admind/api/api.h"

namespace {

using vek::api::RequestReader;

// Feeds the stream in reads of at most `step` bytes and writes down what
// came out.
std::string Transcript(std::string_view data, size_t step) {
  const vek::api::ServerOptions opts;
  RequestReader reader(opts);
  std::string out;
  auto settle = [&](RequestReader::State st) {
    while (st == RequestReader::State::kDone) {
      vek::api::Request r = reader.Release();
      if (r.body().size() > opts.maxBodyBytes) std::abort();
      out += std::string(r.method_string()) + ' ' + std::string(r.target()) + ' ' + std::to_string(r.body().size()) +
             ' ' + r.body() + '\n';
      reader.Next();
      st = reader.Parse();
    }
    return st;
  };
  auto st = settle(reader.Parse());
  while (st == RequestReader::State::kNeedMore && !data.empty()) {
    auto room = reader.Prepare();
    if (room.size() == 0) std::abort();
    const size_t n = std::min({step, room.size(), data.size()});
    std::memcpy(room.data(), data.data(), n);
    data.remove_prefix(n);
    st = settle(reader.Commit(n));
  }
  if (st == RequestReader::State::kNeedMore) st = reader.End();
  const int status = reader.FailureStatus();
  if (st == RequestReader::State::kFailed && status != 0 && status != 400 && status != 413 && status != 431) std::abort();
  out += "end " + std::to_string(status) + '\n';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string whole = Transcript(text, SIZE_MAX);
  // Reads as small as one byte, the size taken from the first byte.
  const size_t step = size == 0 ? 1 : (data[0] % 7) + 1;
  const std::string pieces = Transcript(text, step);
  if (pieces == whole) return 0;
  auto lastLine = [](const std::string& t) { return t.rfind('\n', t.size() - 2) + 1; };
  const size_t w = lastLine(whole), p = lastLine(pieces);
  const bool refusedEitherWay = (whole.substr(w) != "end 0\n" || pieces.substr(p) != "end 0\n") &&
                                whole.substr(0, w) == pieces.substr(0, p);
  if (!refusedEitherWay) std::abort();
  return 0;
}
