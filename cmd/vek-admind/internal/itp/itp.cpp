#include "cmd/vek-admind/internal/itp/itp.h"

namespace vek::itp {

const errors::Error ErrNotAvailable = errors::New("itp service is not available yet");

namespace {

class unavailableService final : public Service {
 public:
  Result<ConfigureResponse> Configure(const context::Context&, const ConfigureRequest&) override {
    return Fail(ErrNotAvailable);
  }
  Result<VEKProxyStatusResponse> ConfigureVEKProxy(const context::Context&, const VEKProxyConfig&) override {
    return Fail(ErrNotAvailable);
  }
  errors::Error EnableVEKProxy(const context::Context&) override { return ErrNotAvailable; }
  void ForwardVantorsAndExcludeDomains(const context::Context&) override {}
  errors::Error Remove(const context::Context&, const RemoveRequest&) override { return ErrNotAvailable; }
  errors::Error RemoveITP(const context::Context&, const RemoveRequest&) override { return ErrNotAvailable; }
  errors::Error RemoveVEKProxy(const context::Context&) override { return ErrNotAvailable; }
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::itp
