// The integrations service: the device identities that installed
// endpoint-security agents gave this device, for the organisation's
// integrations.
#pragma once

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/cache/types.h"
#include "cmd/vek-admind/cmdexec/integrations/integrations.h"

namespace vek::integrations {

class Service {
 public:
  virtual ~Service() = default;
  // The identities found for the given integrations, in order; an
  // integration without one is left out. Each supported partner's tool runs
  // at most once a call; a failing tool falls back to the identity cached
  // from its last success (24 hours). Never fails.
  virtual std::vector<cache::FeaturesIntegration> Get(const context::Context& ctx,
                                                      const std::vector<cache::IntegrationResponse>& integrations) = 0;
};

std::shared_ptr<Service> NewService(cache::AppCache appCache,
                                    std::shared_ptr<cmdexec::integrations::Manager> integrationsManager);

}  // namespace vek::integrations
