#include "cmd/vek-admind/internal/version/version.h"

namespace vek::version {

namespace {

class unavailableService final : public Service {
 public:
  void Send(const context::Context&) override {}
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::version
