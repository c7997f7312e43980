// The command runner of the administration service: every host tool that
// the collectors and managers use is started through one CommandExecutor.
#pragma once

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::cmdexec {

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
