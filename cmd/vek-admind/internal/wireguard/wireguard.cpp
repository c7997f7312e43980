/*
 * Hands both calls to the command manager and holds no state besides it. A failed Start comes back
 * with a prefix naming the step, whereas LogDiagnostics returns nothing, so its caller cannot
 * learn from it whether a command failed.
 */
#include "cmd/vek-admind/internal/wireguard/wireguard.h"

namespace vek::wireguard {

namespace {

class service final : public Service {
 public:
  explicit service(std::shared_ptr<cmdexec::wireguard::Manager> wireguardManager)
      : wireguardManager_(std::move(wireguardManager)) {}

  void LogDiagnostics(const context::Context& ctx) override { wireguardManager_->LogDiagnostics(ctx); }

  errors::Error Start(const context::Context& ctx) override {
    if (auto err = wireguardManager_->Start(ctx)) return errors::Errorf("failed to start wireguard manager: {}", err);
    return {};
  }

 private:
  std::shared_ptr<cmdexec::wireguard::Manager> wireguardManager_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<cmdexec::wireguard::Manager> wireguardManager) {
  return std::make_shared<service>(std::move(wireguardManager));
}

}  // namespace vek::wireguard
