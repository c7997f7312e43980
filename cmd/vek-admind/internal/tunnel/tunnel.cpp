/*
 * Puts the tunnel API's configuration deletion behind the Service interface. The one call goes
 * straight through, and a failure comes back with a prefix naming the step; nothing is retried or
 * remembered here.
 */
#include "cmd/vek-admind/internal/tunnel/tunnel.h"

namespace vek::tunnel {

namespace {

class service final : public Service {
 public:
  explicit service(std::shared_ptr<wgs::TunnelAPI> tunnelAPI) : tunnelAPI_(std::move(tunnelAPI)) {}

  errors::Error DeleteConfig(const context::Context& ctx) override {
    if (auto err = tunnelAPI_->DeleteConfig(ctx)) return errors::Errorf("error while deleting config: {}", err);
    return {};
  }

 private:
  std::shared_ptr<wgs::TunnelAPI> tunnelAPI_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<wgs::TunnelAPI> tunnelAPI) {
  return std::make_shared<service>(std::move(tunnelAPI));
}

}  // namespace vek::tunnel
