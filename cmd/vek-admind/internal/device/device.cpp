/*
 * Passes each request for a device record straight to the shared configuration manager and puts
 * its own context in front of any error that comes back.
 */
#include "cmd/vek-admind/internal/device/device.h"

namespace vek::device {

namespace {

class service final : public Service {
 public:
  explicit service(std::shared_ptr<config::DeviceConfigManager> m) : deviceConfigManager_(std::move(m)) {}

  // Keeps no copy of the record, so every call asks the manager again.
  Result<config::DeviceConfig> Get(const context::Context& ctx, const std::string& orgName) override {
    auto cfg = deviceConfigManager_->Get(ctx, orgName);
    if (!cfg) return Fail(errors::Errorf("error while getting device config, error: {}", cfg.error()));
    return cfg;
  }

 private:
  std::shared_ptr<config::DeviceConfigManager> deviceConfigManager_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<config::DeviceConfigManager> deviceConfigManager) {
  return std::make_shared<service>(std::move(deviceConfigManager));
}

}  // namespace vek::device
