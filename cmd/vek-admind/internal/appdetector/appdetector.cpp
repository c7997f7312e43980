#include "cmd/vek-admind/internal/appdetector/appdetector.h"

namespace vek::appdetector {

namespace {

class standInService final : public Service {
 public:
  Result<std::vector<cache::FeaturesRunningApps>> ListRunningPreferredApps(
      const context::Context&, const std::vector<cache::PreferredAppResponse>&) override {
    return std::vector<cache::FeaturesRunningApps>{};
  }
};

}  // namespace

std::shared_ptr<Service> NewStandInService() { return std::make_shared<standInService>(); }

}  // namespace vek::appdetector
