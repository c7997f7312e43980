// The features service: collects the device's posture features and reports
// them to the cloud.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::features {

// The inputs of the features report are not collected yet; a report that
// fails with it (directly or wrapped) can simply be tried again later.
extern const errors::Error ErrFeatureInputsNotCached;

class Service {
 public:
  virtual ~Service() = default;
  // Reports the device features to the cloud now. Without a valid reporting
  // token it succeeds without sending. Failures name the failed step
  // ("error fetching features, err: <cause>", "error checking features, err:
  // <cause>") or are the cloud request's error.
  virtual errors::Error Sync(const context::Context& ctx) = 0;
};

// Returned by the stand-in below.
extern const errors::Error ErrNotAvailable;

// A stand-in until the cloud link exists: Sync fails with ErrNotAvailable
// ("features service is not available yet").
std::shared_ptr<Service> NewUnavailableService();

}  // namespace vek::features
