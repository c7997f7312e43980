// The preferred-application detector: which of the organisation's preferred
// applications run on the device.
#pragma once

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cache/types.h"

namespace vek::appdetector {

class Service {
 public:
  virtual ~Service() = default;
  // One entry per preferred application of this platform, detected or not.
  virtual Result<std::vector<cache::FeaturesRunningApps>> ListRunningPreferredApps(
      const context::Context& ctx, const std::vector<cache::PreferredAppResponse>& apps) = 0;
};

// Stands in for the posture collectors until they exist: an empty list.
std::shared_ptr<Service> NewStandInService();

}  // namespace vek::appdetector
