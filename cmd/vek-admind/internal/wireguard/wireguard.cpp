#include "cmd/vek-admind/internal/wireguard/wireguard.h"

namespace vek::wireguard {

const errors::Error ErrNotAvailable = errors::New("wireguard service is not available yet");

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

class unavailableService final : public Service {
 public:
  void LogDiagnostics(const context::Context&) override {}
  errors::Error Start(const context::Context&) override { return ErrNotAvailable; }
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<cmdexec::wireguard::Manager> wireguardManager) {
  return std::make_shared<service>(std::move(wireguardManager));
}

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::wireguard
