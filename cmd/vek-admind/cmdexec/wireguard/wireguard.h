// The tunnel service's system unit and the host's network state, through the
// command runner.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"

namespace vek::config {
class AdminConfigManager;
}
namespace vek::system {
class Service;
}

namespace vek::cmdexec::wireguard {

class Manager {
 public:
  virtual ~Manager() = default;
  // Runs ps -elf, ip route, resolvectl status, systemd-resolve --status and
  // iptables-save -c at the same time and writes each result to the network
  // diagnostics log; returns when all five have ended.
  virtual void LogDiagnostics(const context::Context& ctx) = 0;
  // systemctl start korvath-vek-wgs; failure: "error starting wireguard
  // service \"korvath-vek-wgs\", err: %w".
  virtual errors::Error Start(const context::Context& ctx) = 0;
};

// The settings manager and the platform service are not consulted on Linux.
std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor,
                                    std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                    std::shared_ptr<system::Service> systemService);

}  // namespace vek::cmdexec::wireguard
