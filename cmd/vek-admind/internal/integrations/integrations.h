// The integrations service: the device identities that installed
// endpoint-security agents gave this device, for the organisation's
// integrations.
#pragma once

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "cmd/vek-admind/cache/types.h"

namespace vek::integrations {

class Service {
 public:
  virtual ~Service() = default;
  // The identities found for the given integrations. Never fails.
  virtual std::vector<cache::FeaturesIntegration> Get(const context::Context& ctx,
                                                      const std::vector<cache::IntegrationResponse>& integrations) = 0;
};

// Stands in for the posture collectors until they exist: an empty list.
std::shared_ptr<Service> NewStandInService();

}  // namespace vek::integrations
