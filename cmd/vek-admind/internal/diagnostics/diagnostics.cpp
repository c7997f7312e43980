/*
 * Runs a fixed series of collectors while the loggers are raised to debug; the findings go to the
 * logs and the caller gets back only an error. Run owns the level change and collect does the
 * work, so an early return from a failed step still passes through the line that puts the levels
 * back. The loggers are shared, so other work that logs during a run is logged at debug too.
 */
#include "cmd/vek-admind/internal/diagnostics/diagnostics.h"

#include "cmd/vek-admind/cmdexec/process/process.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/internal/device/device.h"
#include "cmd/vek-admind/internal/features/features.h"
#include "cmd/vek-admind/internal/wireguard/wireguard.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::diagnostics {

namespace {

class service final : public Service {
 public:
  service(std::shared_ptr<device::Service> deviceService, std::shared_ptr<features::Service> featuresService,
          std::shared_ptr<wireguard::Service> wireguardService,
          std::shared_ptr<cmdexec::process::Manager> processManager,
          std::shared_ptr<config::AdminConfigManager> adminConfigManager)
      : deviceService_(std::move(deviceService)),
        featuresService_(std::move(featuresService)),
        wireguardService_(std::move(wireguardService)),
        processManager_(std::move(processManager)),
        adminConfigManager_(std::move(adminConfigManager)) {}

  errors::Error Run(const context::Context& ctx) override {
    // Written before the levels are raised, so it shows only where debug logging was already on.
    logger::ServerLogger()->Debug(ctx, "Running diagnostics");
    logger::SetAllLoggersLevel(ctx, logger::Level::kDebug);
    errors::Error err = collect(ctx);
    // The setting is read after the work, so a change made during the run is the one that applies.
    // The level in force before the run is not remembered.
    logger::SetAllLoggersToDefaultLevel(ctx, adminConfigManager_->Get().enableDebugLogging);
    return err;
  }

 private:
  // The steps that run at debug level.
  errors::Error collect(const context::Context& ctx) {
    // Only success matters here, the record itself is not used. A failure ends the run before the
    // report, the network state and the process list.
    if (auto info = deviceService_->Get(ctx, ""); !info) {
      return errors::Errorf("error getting device info: {}", info.error());
    }
    // A failed report does not end the run, so the later steps still log. A report skipped for
    // want of a valid token returns an empty error and does not enter this branch.
    if (auto err = featuresService_->Sync(ctx)) {
      logger::ServerLogger()->Error(ctx, "failed to run diagnostics for features", {logger::Error(err)});
    }
    wireguardService_->LogDiagnostics(ctx);
    auto running = processManager_->ListRunning(ctx);
    // Unlike a failed report, a failed listing is both logged and returned.
    if (!running) {
      logger::FeatureLogger()->Error(ctx, "Failed to get running applications", {logger::Error(running.error())});
      return errors::Errorf("failed to list running processes: {}", running.error());
    }
    logger::FeatureLogger()->Debug(ctx, "Running applications",
                                   {logger::Any("running_applications", json::ToValue(*running))});
    return {};
  }

  std::shared_ptr<device::Service> deviceService_;
  std::shared_ptr<features::Service> featuresService_;
  std::shared_ptr<wireguard::Service> wireguardService_;
  std::shared_ptr<cmdexec::process::Manager> processManager_;
  // Read only to choose the level that is put back after a run.
  std::shared_ptr<config::AdminConfigManager> adminConfigManager_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<device::Service> deviceService,
                                    std::shared_ptr<features::Service> featuresService,
                                    std::shared_ptr<wireguard::Service> wireguardService,
                                    std::shared_ptr<cmdexec::process::Manager> processManager,
                                    std::shared_ptr<config::AdminConfigManager> adminConfigManager) {
  return std::make_shared<service>(std::move(deviceService), std::move(featuresService), std::move(wireguardService),
                                   std::move(processManager), std::move(adminConfigManager));
}

}  // namespace vek::diagnostics
