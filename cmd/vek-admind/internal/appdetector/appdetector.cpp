#include "cmd/vek-admind/internal/appdetector/appdetector.h"

#include <re2/re2.h>

#include <utility>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::appdetector {

namespace {

class service final : public Service {
 public:
  service(std::shared_ptr<system::Service> systemService, std::shared_ptr<cmdexec::process::Manager> processManager)
      : systemService(std::move(systemService)), processManager(std::move(processManager)) {}

  Result<std::vector<cache::FeaturesRunningApps>> ListRunningPreferredApps(
      const context::Context& ctx, const std::vector<cache::PreferredAppResponse>& apps) override {
    auto log = logger::FeatureLogger();
    log->Debug(ctx, "Collecting running applications");
    std::string platform = systemService->Platform();
    std::vector<const cache::PreferredAppResponse*> kept;
    for (const auto& app : apps) {
      if (app.Platform == platform) kept.push_back(&app);
    }
    std::vector<cache::FeaturesRunningApps> found;
    if (kept.empty()) return found;

    auto running = processManager->ListRunning(ctx);
    if (!running) {
      log->Error(ctx, "Failed to get running applications", {logger::Error(running.error())});
      return Fail(errors::Errorf("failed to list running processes: {}", running.error()));
    }
    for (const auto* app : kept) {
      auto runs = IsRunning(app->ProcessName, *running);
      if (!runs) {
        log->Warn(ctx, "Invalid regex pattern in preferred app config",
                  {logger::String("app", app->AppName), logger::String("pattern", app->ProcessName),
                   logger::Error(runs.error())});
        continue;
      }
      if (*runs) {
        cache::FeaturesRunningApps r;
        r.Name = app->AppName;
        r.IsDetected = true;
        found.push_back(std::move(r));
      }
    }
    return found;
  }

 private:
  std::shared_ptr<system::Service> systemService;
  std::shared_ptr<cmdexec::process::Manager> processManager;
};

}  // namespace

Result<bool> IsRunning(const std::string& processName, const std::map<std::string, bool>& running) {
  if (processName.size() >= 3 && processName.front() == '/' && processName.back() == '/') {
    // The pattern as written, matched without regard to case: lower-casing
    // it would change escapes such as \D into \d.
    RE2::Options opts;
    opts.set_case_sensitive(false);
    opts.set_log_errors(false);
    RE2 re(re2::StringPiece(processName.data() + 1, processName.size() - 2), opts);
    if (!re.ok()) return Fail(errors::New(re.error()));
    for (const auto& [name, _] : running) {
      if (RE2::PartialMatch(name, re)) return true;
    }
    return false;
  }
  return running.contains(cmdexec::ToLower(processName));
}

std::shared_ptr<Service> NewService(std::shared_ptr<system::Service> systemService,
                                    std::shared_ptr<cmdexec::process::Manager> processManager) {
  return std::make_shared<service>(std::move(systemService), std::move(processManager));
}

}  // namespace vek::appdetector
