#include "cmd/vek-admind/internal/devicefeatures/devicefeatures.h"

namespace vek::devicefeatures {

namespace {

class standInService final : public Service {
 public:
  DeviceFeatures Get(const context::Context&, bool) override {
    DeviceFeatures f;
    for (std::string* v : {&f.DiskEncryptionEnabled, &f.FirewallEnabled, &f.UpdatesCheckEnabled,
                           &f.UpdatesDownloadEnabled, &f.UpdatesInstallEnabled, &f.UpdatesInstallSystemEnabled,
                           &f.UpdatesInstallCriticalEnabled}) {
      *v = "false";
    }
    return f;
  }
};

}  // namespace

std::shared_ptr<Service> NewStandInService() { return std::make_shared<standInService>(); }

}  // namespace vek::devicefeatures
