// The tunnel service's service-tunnel configuration, deleted when the user
// of the session changes.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/httpclient/wgs/wgs.h"

namespace vek::tunnel {

class Service {
 public:
  virtual ~Service() = default;
  // Failure: "error while deleting config: %w".
  virtual errors::Error DeleteConfig(const context::Context& ctx) = 0;
};

std::shared_ptr<Service> NewService(std::shared_ptr<wgs::TunnelAPI> tunnelAPI);

}  // namespace vek::tunnel
