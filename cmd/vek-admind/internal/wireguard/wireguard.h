// The wireguard service: the tunnel service's system unit and the network
// diagnostics written to the network diagnostics log.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/wireguard/wireguard.h"

namespace vek::wireguard {

class Service {
 public:
  virtual ~Service() = default;
  // Runs the network diagnostic commands at the same time, logs their output
  // and returns when all have ended.
  virtual void LogDiagnostics(const context::Context& ctx) = 0;
  // Starts the tunnel service's unit. Failure: "failed to start wireguard
  // manager: <cause>".
  virtual errors::Error Start(const context::Context& ctx) = 0;
};

// Forwards to the command manager.
std::shared_ptr<Service> NewService(std::shared_ptr<cmdexec::wireguard::Manager> wireguardManager);

}  // namespace vek::wireguard
