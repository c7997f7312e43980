// The running processes of the host.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"

namespace vek::cmdexec::process {

class Manager {
 public:
  virtual ~Manager() = default;
  // The lower-cased names of the running processes, each mapped to true.
  // Failure: "failed to list processes: %w".
  virtual Result<std::map<std::string, bool>> ListRunning(const context::Context& ctx) = 0;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor);

}  // namespace vek::cmdexec::process
