// Restarting the administration service's own unit.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"

namespace vek::cmdexec::systemrestart {

class Manager {
 public:
  virtual ~Manager() = default;
  // systemctl restart korvath-vek-admin; failure: "error restarting admin
  // service: %w".
  virtual errors::Error RestartAdminService(const context::Context& ctx) = 0;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor);

}  // namespace vek::cmdexec::systemrestart
