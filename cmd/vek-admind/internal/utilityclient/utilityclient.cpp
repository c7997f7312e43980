#include "cmd/vek-admind/internal/utilityclient/utilityclient.h"

namespace vek::utilityclient {

const errors::Error ErrNotAvailable = errors::New("utility client is not available yet");

namespace {

class unavailableService final : public Service {
 public:
  errors::Error Send(const context::Context&, const std::string&, const json::Value&) override {
    return ErrNotAvailable;
  }
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::utilityclient
