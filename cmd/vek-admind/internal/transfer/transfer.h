// The one-time migration of an older installation's configuration directory
// into the product directory.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::transfer {

class Service {
 public:
  virtual ~Service() = default;
  // Migrates once (marked done by a .migrated file); success when there is
  // nothing to migrate.
  virtual errors::Error DoTransfer(const context::Context& ctx) = 0;
};

// Returned by the stand-in below.
extern const errors::Error ErrNotAvailable;

// A stand-in until the cloud link exists: DoTransfer fails with
// ErrNotAvailable ("transfer service is not available yet").
std::shared_ptr<Service> NewUnavailableService();

}  // namespace vek::transfer
