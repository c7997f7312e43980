// The command runner of the administration service: every host tool that
// the collectors and managers use is started through one CommandExecutor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::cmdexec {

// Errors of the host collectors, comparable by identity.
extern const errors::Error ErrNotSupportedPlatform;   // "operation not supported for the current OS"
extern const errors::Error ErrCrowdStrikeIDNotFound;  // "crowdstrike ID not found"
extern const errors::Error ErrSentinelOneIDNotFound;  // "sentinelone ID not found"
extern const errors::Error ErrPartnerNotSupported;    // "partner not supported"
// "token too long": a line of tool output is longer than the line reader takes.
extern const errors::Error ErrLineTooLong;

// Most bytes of one line that the line reader of tool output takes.
inline constexpr size_t kMaxLineLength = 64 << 10;

// The lines of a tool's output, split at line feeds (a last line without a
// line feed counts, an empty text has none). A line longer than maxLine fails
// with ErrLineTooLong.
Result<std::vector<std::string_view>> ScanLines(std::string_view text, size_t maxLine = kMaxLineLength);
// Every line, split at line feeds and without the line-length bound.
std::vector<std::string_view> SplitLines(std::string_view text);
// s without leading and trailing white space.
std::string_view Trim(std::string_view s);
// s with ASCII letters in lower case.
std::string ToLower(std::string_view s);

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Runs program with args, bound to ctx; the whole standard output on
  // success, else "command failed: <cause>, stderr: <standard error>".
  virtual Result<std::string> Execute(const context::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) const = 0;
};

// Holds no state; one instance serves every caller, from any thread.
class Executor : public CommandExecutor {
 public:
  Result<std::string> Execute(const context::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) const override;
};

}  // namespace vek::cmdexec
