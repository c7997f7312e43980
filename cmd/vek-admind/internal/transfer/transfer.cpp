#include "cmd/vek-admind/internal/transfer/transfer.h"

namespace vek::transfer {

const errors::Error ErrNotAvailable = errors::New("transfer service is not available yet");

namespace {

class unavailableService final : public Service {
 public:
  errors::Error DoTransfer(const context::Context&) override { return ErrNotAvailable; }
};

}  // namespace

std::shared_ptr<Service> NewUnavailableService() { return std::make_shared<unavailableService>(); }

}  // namespace vek::transfer
