#include "cmd/vek-admind/internal/diagnostics/diagnostics.h"

namespace vek::diagnostics {

const errors::Error ErrNotAvailable = errors::New("diagnostics service is not available yet");

namespace {

class unavailableService final : public Service {
 public:
  errors::Error Run(const context::Context&) override { return ErrNotAvailable; }
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::diagnostics
