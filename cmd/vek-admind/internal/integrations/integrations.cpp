#include "cmd/vek-admind/internal/integrations/integrations.h"

namespace vek::integrations {

namespace {

class standInService final : public Service {
 public:
  std::vector<cache::FeaturesIntegration> Get(const context::Context&,
                                              const std::vector<cache::IntegrationResponse>&) override {
    return {};
  }
};

}  // namespace

std::shared_ptr<Service> NewStandInService() { return std::make_shared<standInService>(); }

}  // namespace vek::integrations
