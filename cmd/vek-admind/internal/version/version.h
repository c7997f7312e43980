// The version service: the build version of this program and its report to
// the cloud.
#pragma once

#include <memory>

#include "base/context/context.h"

namespace vek::version {

class Service {
 public:
  virtual ~Service() = default;
  // With a valid reporting token, sends the build version to the cloud once;
  // a failure is only logged. Without a valid reporting token it does nothing.
  virtual void Send(const context::Context& ctx) = 0;
};

// A stand-in until the cloud link exists: Send does nothing.
std::shared_ptr<Service> NewUnavailableService();

}  // namespace vek::version
