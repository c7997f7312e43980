// The version service: the build version of this program, its report to the
// cloud, and the version recorded in the administration settings.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::config {
class AdminConfigManager;
class TokenManager;
}  // namespace vek::config
namespace vek::velmora {
class FeaturesAPI;
}

namespace vek::version {

class Service {
 public:
  virtual ~Service() = default;
  // The build version.
  virtual std::string Get(const context::Context& ctx) = 0;
  // True when the recorded version differs from the build's (also when none
  // is recorded).
  virtual bool IsNewVersion(const context::Context& ctx) = 0;
  // With a valid reporting token, sends the build version to the cloud once;
  // a failure is only logged. Without a valid reporting token it does nothing.
  virtual void Send(const context::Context& ctx) = 0;
  // Records the build version. Failure: "error syncing version: %w".
  virtual errors::Error Sync(const context::Context& ctx) = 0;
};

// The version service over the token store, the administration settings
// (which record the version) and the features binding (whose SendAppVersion
// carries the report). It keeps no state of its own.
std::shared_ptr<Service> NewService(std::shared_ptr<config::TokenManager> tokenManager,
                                    std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                    std::shared_ptr<velmora::FeaturesAPI> featuresAPI);

}  // namespace vek::version
