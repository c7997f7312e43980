// The preferred-application detector: which of the organisation's preferred
// applications run on the device.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cache/types.h"
#include "cmd/vek-admind/cmdexec/process/process.h"

namespace vek::appdetector {

class Service {
 public:
  virtual ~Service() = default;
  // One entry, in the given order, per preferred application of this
  // platform that runs; the others are left out. Failure (the process list
  // could not be taken): "failed to list running processes: <cause>".
  virtual Result<std::vector<cache::FeaturesRunningApps>> ListRunningPreferredApps(
      const context::Context& ctx, const std::vector<cache::PreferredAppResponse>& apps) = 0;
};

// Whether an application with the given process name runs: a name between
// two slashes ("/pattern/") is an RE2 expression searched case-insensitively
// in every running name; any other name must be in the set exactly, after
// lower-casing. A pattern that does not compile gives its error.
Result<bool> IsRunning(const std::string& processName, const std::map<std::string, bool>& running);

std::shared_ptr<Service> NewService(std::shared_ptr<system::Service> systemService,
                                    std::shared_ptr<cmdexec::process::Manager> processManager);

}  // namespace vek::appdetector
