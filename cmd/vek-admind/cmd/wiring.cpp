// The start-up of the service and the construction of the zero-touch service.
// Both grow with the services they build; until the cloud link exists the
// service only waits for the end of its context, and no zero-touch service is
// made (so staging reports that it is not available).
#include "base/errors/error.h"
#include "cmd/vek-admind/cmd/cmd.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmd {

errors::Error startService(const context::Context& ctx) {
  auto log = logger::ServerLogger();
  log->Info(ctx, "Starting Admin Service");
  ctx.Wait();
  log->Info(ctx, "Shutdown signal received");
  return {};
}

std::shared_ptr<zerotouch::Service> newZeroTouchService(const context::Context&, const StagingDeps&) {
  return nullptr;
}

Actions DefaultActions() { return Actions{.start = startService, .zeroTouch = newZeroTouchService}; }

}  // namespace vek::cmd
