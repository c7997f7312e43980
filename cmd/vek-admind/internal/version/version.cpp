/*
 * Compares the build's version with the one in the administration settings, records it there and
 * reports it through the features binding. IsNewVersion looks at what Sync stores, so a caller
 * that wants to notice a change has to ask before it calls Sync. Send depends on neither and
 * leaves the settings alone.
 */
#include "cmd/vek-admind/internal/version/version.h"

#include <utility>

#include "cmd/common/buildinfo/buildinfo.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::version {

namespace {

class service final : public Service {
 public:
  service(std::shared_ptr<config::TokenManager> tokenManager,
          std::shared_ptr<config::AdminConfigManager> adminConfigManager,
          std::shared_ptr<velmora::FeaturesAPI> featuresAPI)
      : tokenManager_(std::move(tokenManager)),
        adminConfigManager_(std::move(adminConfigManager)),
        featuresAPI_(std::move(featuresAPI)) {}

  std::string Get(const context::Context&) override { return std::string(buildinfo::Version); }

  // Plain inequality with no ordering: 2.1.0 on record and 2.0.0 in the build also count as new,
  // so a downgrade is noticed too.
  bool IsNewVersion(const context::Context&) override { return adminConfigManager_->Get().version != buildinfo::Version; }

  void Send(const context::Context& ctx) override {
    // Checked on each call, so a token that becomes valid later lets a later Send through; the
    // skipped report is not queued.
    if (!tokenManager_->IsReportingTokenValid()) return;
    if (auto err = featuresAPI_->SendAppVersion(ctx, std::string(buildinfo::Version))) {
      logger::ServerLogger()->Warn(ctx, "error while sending app version", {logger::Error(err)});
    }
  }

  errors::Error Sync(const context::Context&) override {
    // The caller's context is not used here, so cancelling it does not stop the write.
    if (auto err = adminConfigManager_->SetVersion(std::string(buildinfo::Version))) {
      return errors::Errorf("error syncing version: {}", err);
    }
    return {};
  }

 private:
  std::shared_ptr<config::TokenManager> tokenManager_;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager_;
  std::shared_ptr<velmora::FeaturesAPI> featuresAPI_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<config::TokenManager> tokenManager,
                                    std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                    std::shared_ptr<velmora::FeaturesAPI> featuresAPI) {
  return std::make_shared<service>(std::move(tokenManager), std::move(adminConfigManager), std::move(featuresAPI));
}

}  // namespace vek::version
