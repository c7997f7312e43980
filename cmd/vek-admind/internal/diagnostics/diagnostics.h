// The device diagnostics: a run of diagnostic commands whose output goes to
// the logs, at debug level for the run's duration.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::config {
class AdminConfigManager;
}
namespace vek::device {
class Service;
}
namespace vek::features {
class Service;
}
namespace vek::wireguard {
class Service;
}
namespace vek::cmdexec::process {
class Manager;
}

namespace vek::diagnostics {

class Service {
 public:
  virtual ~Service() = default;
  // Raises the main, features and API logs to debug, collects the device
  // record, sends the features report, logs the network state and the
  // running processes, then puts the levels back as the administration
  // settings ask, however the run ended. Failures: "error getting device
  // info: %w", "failed to list running processes: %w"; a failed features
  // report is only logged.
  virtual errors::Error Run(const context::Context& ctx) = 0;
};

std::shared_ptr<Service> NewService(std::shared_ptr<device::Service> deviceService,
                                    std::shared_ptr<features::Service> featuresService,
                                    std::shared_ptr<wireguard::Service> wireguardService,
                                    std::shared_ptr<cmdexec::process::Manager> processManager,
                                    std::shared_ptr<config::AdminConfigManager> adminConfigManager);

}  // namespace vek::diagnostics
