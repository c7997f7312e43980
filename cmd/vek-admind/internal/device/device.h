// The device service: the device record that the desktop application shows
// and that registration sends, answered by the device-configuration manager.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/config/device_config.h"

namespace vek::device {

class Service {
 public:
  virtual ~Service() = default;
  // The device record for the organisation orgName. Failure:
  // "error while getting device config, error: <cause>".
  virtual Result<config::DeviceConfig> Get(const context::Context& ctx, const std::string& orgName) = 0;
};

std::shared_ptr<Service> NewService(std::shared_ptr<config::DeviceConfigManager> deviceConfigManager);

}  // namespace vek::device
