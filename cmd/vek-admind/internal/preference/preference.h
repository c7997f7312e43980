// The preference service: property-list and registry values that the cloud
// asks for (neither exists on Linux).
#pragma once

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/common/path/path.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cache/types.h"
#include "cmd/vek-admind/cmdexec/preference/preference.h"

namespace vek::preference {

class Service {
 public:
  virtual ~Service() = default;
  // One result per requested property-list value on macOS; an empty list
  // elsewhere. Never fails.
  virtual Result<std::vector<cache::PlistCheck>> CheckPlist(const context::Context& ctx,
                                                            const std::vector<cache::PlistResponse>& plists) = 0;
  // One result per requested registry value on Windows; an empty list
  // elsewhere. Never fails.
  virtual Result<std::vector<cache::RegistryKey>> CheckRegistry(const context::Context& ctx,
                                                                const std::vector<cache::RegistryResponse>& keys) = 0;
};

std::shared_ptr<Service> NewService(std::shared_ptr<system::Service> systemService,
                                    std::shared_ptr<cmdexec::preference::Manager> preferenceManager,
                                    std::shared_ptr<path::Service> pathService);

}  // namespace vek::preference
