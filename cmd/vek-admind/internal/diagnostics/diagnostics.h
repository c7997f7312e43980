// The device diagnostics: a run of diagnostic commands whose output goes to
// the logs, at debug level for the run's duration.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::diagnostics {

class Service {
 public:
  virtual ~Service() = default;
  virtual errors::Error Run(const context::Context& ctx) = 0;
};

// Returned by the stand-in below.
extern const errors::Error ErrNotAvailable;

// A stand-in until the tunnel orchestration exists: Run fails with
// ErrNotAvailable ("diagnostics service is not available yet").
std::shared_ptr<Service> NewUnavailableService();

}  // namespace vek::diagnostics
