#include "cmd/vek-admind/internal/wireguard/wireguard.h"

namespace vek::wireguard {

const errors::Error ErrNotAvailable = errors::New("wireguard service is not available yet");

namespace {

class unavailableService final : public Service {
 public:
  void LogDiagnostics(const context::Context&) override {}
  errors::Error Start(const context::Context&) override { return ErrNotAvailable; }
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::wireguard
