// The preference service: property-list and registry values that the cloud
// asks for (neither exists on Linux).
#pragma once

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cache/types.h"

namespace vek::preference {

class Service {
 public:
  virtual ~Service() = default;
  // One result per requested property-list value.
  virtual Result<std::vector<cache::PlistCheck>> CheckPlist(const context::Context& ctx,
                                                            const std::vector<cache::PlistResponse>& plists) = 0;
  // One result per requested registry value.
  virtual Result<std::vector<cache::RegistryKey>> CheckRegistry(
      const context::Context& ctx, const std::vector<cache::RegistryResponse>& keys) = 0;
};

// Stands in for the posture collectors until they exist: empty lists, no
// error.
std::shared_ptr<Service> NewStandInService();

}  // namespace vek::preference
