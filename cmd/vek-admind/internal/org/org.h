// The organisation configuration service: the organisation's configuration
// as the cloud sends it, fresh or from a 15-minute copy in memory.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/cache/types.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"

namespace vek::org {

class Service {
 public:
  virtual ~Service() = default;
  // With force, or with no copy cached, asks the cloud. Failure: "error
  // fetching org config details: %w".
  virtual Result<cache::OrgConfigDetails> GetConfigDetails(const context::Context& ctx, bool force) = 0;
};

// Over the cloud binding and the application cache's "orgConfig" item.
std::shared_ptr<Service> NewService(std::shared_ptr<velmora::OrgAPI> orgAPI, cache::AppCache appCache);

}  // namespace vek::org
