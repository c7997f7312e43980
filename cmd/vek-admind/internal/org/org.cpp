#include "cmd/vek-admind/internal/org/org.h"

namespace vek::org {

const errors::Error ErrNotAvailable = errors::New("org config service is not available yet");

namespace {

class unavailableService final : public Service {
 public:
  Result<cache::OrgConfigDetails> GetConfigDetails(const context::Context&, bool) override {
    return Fail(ErrNotAvailable);
  }
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::org
