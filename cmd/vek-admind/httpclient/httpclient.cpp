#include "cmd/vek-admind/httpclient/httpclient.h"

namespace vek::httpclient {

const errors::Error ErrNotAvailable = errors::New("tunnel service client is not available yet");

namespace {

class unavailableConfigureAPI final : public ConfigureAPI {
 public:
  errors::Error WaitUntilReady(const context::Context&) override { return ErrNotAvailable; }
};

}  // namespace

std::shared_ptr<ConfigureAPI> NewUnavailableConfigureAPI() { return std::make_shared<unavailableConfigureAPI>(); }

}  // namespace vek::httpclient
