#include "cmd/vek-admind/internal/preference/preference.h"

namespace vek::preference {

namespace {

class standInService final : public Service {
 public:
  Result<std::vector<cache::PlistCheck>> CheckPlist(const context::Context&,
                                                    const std::vector<cache::PlistResponse>&) override {
    return std::vector<cache::PlistCheck>{};
  }
  Result<std::vector<cache::RegistryKey>> CheckRegistry(const context::Context&,
                                                        const std::vector<cache::RegistryResponse>&) override {
    return std::vector<cache::RegistryKey>{};
  }
};

}  // namespace

std::shared_ptr<Service> NewStandInService() { return std::make_shared<standInService>(); }

}  // namespace vek::preference
