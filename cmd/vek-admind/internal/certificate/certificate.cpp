#include "cmd/vek-admind/internal/certificate/certificate.h"

namespace vek::certificate {

const errors::Error ErrNotAvailable = errors::New("certificate service is not available yet");

namespace {

class unavailableService final : public Service {
 public:
  errors::Error InstallSWGCertificate(const context::Context&, const std::string&, const std::string&) override {
    return ErrNotAvailable;
  }
  Result<std::vector<Config>> InstallSystemCertificates(const context::Context&, const std::string&,
                                                        const std::string&) override {
    return Fail(ErrNotAvailable);
  }
  errors::Error RemoveSystemCertificate(const context::Context&, const Config&) override { return ErrNotAvailable; }
  errors::Error SetCertificateSuppression(const context::Context&, const std::vector<SuppressionConfig>&) override {
    return ErrNotAvailable;
  }
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::certificate
