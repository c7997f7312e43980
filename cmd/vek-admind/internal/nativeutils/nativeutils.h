// The supervisor of the session utility: starts the utility, restarts it
// after an exit and keeps the connection to it.
#pragma once

#include <memory>

#include "base/context/context.h"

namespace vek::nativeutils {

class Service {
 public:
  virtual ~Service() = default;
  // Starts the utility when it is present and not started yet, and returns
  // without waiting for it; watching and connecting go on in tasks of their
  // own. Every failure is logged.
  virtual void Start(const context::Context& ctx) = 0;
};

// A stand-in until the session utility link exists: Start does nothing.
std::shared_ptr<Service> NewUnavailableService();

}  // namespace vek::nativeutils
