// Evaluation of PAC scripts. A PAC script is code fetched from elsewhere, so
// it runs in a forked child process: a fresh script heap with a capped
// allocator, only ES5's built-ins and the PAC helper functions as globals, a
// CPU limit and a wall-clock deadline after which the child is killed. The
// child answers over a pipe with one bounded frame that the parent validates.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace vek::vek_proxy::pac {

using Duration = std::chrono::steady_clock::duration;

struct EvalLimits {
  std::size_t maxScriptBytes = 4u << 20;
  std::size_t maxHeapBytes = 64u << 20;
  std::size_t maxResultBytes = 64u << 10;
  Duration timeout = std::chrono::seconds(5);
};

// The call made after the script has run: FindProxyForURL(url, host).
struct PacCall {
  std::string url;
  std::string host;
};

// Runs script (and then the call, when given) in a child process of its own
// within limits; the call's result as a string (empty without a call).
Result<std::string> EvaluateIsolated(const std::string& script, const std::optional<PacCall>& call,
                                     const EvalLimits& limits);

// The same evaluation in this process, with the heap cap but without the time
// bound: only for scripts this program generated itself.
Result<std::string> EvaluateInProcess(const std::string& script, const std::optional<PacCall>& call,
                                      const EvalLimits& limits);

// The child's reply frame: one byte 'O' (result) or 'E' (error text), a
// four-byte big-endian length, then that many bytes without NUL.
std::string EncodeChildReply(bool ok, std::string_view text);
// Decodes a whole reply; anything malformed or longer than maxText is refused.
Result<std::string> ParseChildReply(std::string_view bytes, std::size_t maxText);

class PacWorker;

// A script loaded once into a child process of its own and evaluated there
// per call, one call at a time. A child that timed out or died is replaced
// (the script run afresh) at the next call.
class PacScript {
 public:
  static Result<std::unique_ptr<PacScript>> Load(std::string text, EvalLimits limits = {});
  ~PacScript();
  Result<std::string> FindProxyForURL(const std::string& url, const std::string& host);
  const std::string& Text() const { return text_; }

 private:
  PacScript(std::string text, EvalLimits limits, std::unique_ptr<PacWorker> worker);
  const std::string text_;
  const EvalLimits limits_;
  std::mutex mu_;
  std::unique_ptr<PacWorker> worker_;
};

}  // namespace vek::vek_proxy::pac
