#include "cmd/vek-admind/internal/nativeutils/nativeutils.h"

namespace vek::nativeutils {

namespace {

class unavailableService final : public Service {
 public:
  void Start(const context::Context&) override {}
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::nativeutils
