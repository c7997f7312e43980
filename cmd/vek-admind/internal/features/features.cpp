#include "cmd/vek-admind/internal/features/features.h"

namespace vek::features {

const errors::Error ErrFeatureInputsNotCached = errors::New("feature inputs not cached yet");
const errors::Error ErrNotAvailable = errors::New("features service is not available yet");

namespace {

class unavailableService final : public Service {
 public:
  Result<cache::Features> Get(const context::Context&, bool) override { return Fail(ErrNotAvailable); }
  errors::Error RefreshCache(const context::Context&, bool) override { return ErrNotAvailable; }
  errors::Error Sync(const context::Context&) override { return ErrNotAvailable; }
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::features
