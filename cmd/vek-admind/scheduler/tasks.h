// The periodic cloud work of the service, one scheduler each: the features
// report, the trust tick (a cheaper, change-driven features report), the
// inbox poll, the organisation-configuration check and the forwarding of
// vantors and exclude domains. Every failure is logged on the main log and
// the next run tries again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/mdm_config.h"
#include "cmd/vek-admind/config/org_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/internal/archive/archive.h"
#include "cmd/vek-admind/internal/diagnostics/diagnostics.h"
#include "cmd/vek-admind/internal/features/features.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "cmd/vek-admind/internal/org/org.h"
#include "cmd/vek-admind/internal/version/version.h"
#include "cmd/vek-admind/scheduler/scheduler.h"
#include "cmd/vek-admind/state/ping_state.h"

namespace vek::scheduler {

inline constexpr std::chrono::nanoseconds kTrustTickInterval = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kTrustTickStartDelay = std::chrono::minutes(2);
inline constexpr std::chrono::nanoseconds kInboxInterval = std::chrono::minutes(15);
inline constexpr std::chrono::nanoseconds kITPOrgConfigInterval = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds kVantorInterval = std::chrono::minutes(15);
// The shortest inbox polling interval taken from the cloud.
inline constexpr std::chrono::nanoseconds kMinInboxInterval = std::chrono::seconds(30);

// Overrides of a scheduler's timing (tests); the scheduler's own values when
// not set.
struct Options {
  std::optional<std::chrono::nanoseconds> interval;
  std::optional<std::chrono::nanoseconds> startDelay;
  std::chrono::nanoseconds wakePause = std::chrono::seconds(2);
  // The inbox scheduler only.
  std::chrono::nanoseconds minInboxInterval = kMinInboxInterval;
};

std::shared_ptr<Scheduler> NewFeaturesScheduler(std::shared_ptr<config::TokenManager> tokenManager,
                                                std::shared_ptr<config::AdminConfigManager> adminConfig,
                                                std::shared_ptr<config::MDMConfigManager> mdmConfig,
                                                std::shared_ptr<features::Service> featuresService,
                                                std::shared_ptr<system::Service> systemService, Options opts = {});

std::shared_ptr<Scheduler> NewTrustTickScheduler(std::shared_ptr<config::TokenManager> tokenManager,
                                                 std::shared_ptr<config::AdminConfigManager> adminConfig,
                                                 cache::AppCache appCache,
                                                 std::shared_ptr<features::Service> featuresService,
                                                 std::shared_ptr<velmora::FeaturesAPI> featuresAPI,
                                                 std::shared_ptr<system::Service> systemService, Options opts = {});

std::shared_ptr<Scheduler> NewMessageScheduler(std::shared_ptr<config::TokenManager> tokenManager,
                                               std::shared_ptr<velmora::InboxAPI> inboxAPI,
                                               std::shared_ptr<itp::Service> itpService,
                                               std::shared_ptr<state::PingState> pingState,
                                               std::shared_ptr<diagnostics::Service> diagnosticsService,
                                               std::shared_ptr<archive::Service> archiveService,
                                               std::shared_ptr<system::Service> systemService, Options opts = {});

std::shared_ptr<Scheduler> NewITPOrgConfigScheduler(std::shared_ptr<config::ITpOrgConfigManager> orgConfigStore,
                                                    std::shared_ptr<version::Service> versionService,
                                                    std::shared_ptr<org::Service> orgService,
                                                    std::shared_ptr<config::TokenManager> tokenManager,
                                                    std::shared_ptr<itp::Service> itpService,
                                                    std::shared_ptr<wgs::ConfigureAPI> wgsConfigureAPI,
                                                    std::shared_ptr<system::Service> systemService,
                                                    Options opts = {});

std::shared_ptr<Scheduler> NewVantorScheduler(std::shared_ptr<itp::Service> itpService,
                                              std::shared_ptr<system::Service> systemService, Options opts = {});

// ---- the tasks (one run each) ----

void featuresTask(const context::Context& ctx, config::TokenManager& tokenManager,
                  config::AdminConfigManager& adminConfig, features::Service& featuresService);

void trustTickTask(const context::Context& ctx, config::TokenManager& tokenManager,
                   config::AdminConfigManager& adminConfig, const cache::AppCache& appCache,
                   features::Service& featuresService, velmora::FeaturesAPI& featuresAPI);

struct MessageTaskDeps {
  std::shared_ptr<config::TokenManager> tokenManager;
  std::shared_ptr<velmora::InboxAPI> inboxAPI;
  std::shared_ptr<itp::Service> itpService;
  std::shared_ptr<state::PingState> pingState;
  std::shared_ptr<diagnostics::Service> diagnosticsService;
  std::shared_ptr<archive::Service> archiveService;
  std::chrono::nanoseconds minInterval = kMinInboxInterval;
};

// Polls the inbox, takes over the polling interval the cloud names and
// handles the first threat-profile and device-diagnostic messages.
void messageTask(const context::Context& ctx, Scheduler& self, const MessageTaskDeps& deps);

// The first message of the reply whose type is exactly messageType; error
// "message not found" when there is none.
Result<velmora::InboxResMessage> getMessageByType(const std::string& messageType, const velmora::InboxRes& inbox);

// Runs the device diagnostics, uploads the diagnostic archive and answers
// the message with the upload's outcome.
void handleDeviceDiagnosticsMessage(const context::Context& ctx, const velmora::InboxResMessage& message,
                                    velmora::InboxAPI& inboxAPI, diagnostics::Service& diagnosticsService,
                                    archive::Service& archiveService);

// Configures ITP after an upgrade of this program or a change of the
// organisation's configuration, and stores what was applied. With wgs, the
// configuration waits until the tunnel service answers (it may still be
// starting, and the next check is a day away); a wait that ends without an
// answer is logged and the configuration tried all the same.
void checkForConfigChanges(const context::Context& ctx, config::ITpOrgConfigManager& orgConfigStore,
                           version::Service& versionService, org::Service& orgService,
                           config::TokenManager& tokenManager, itp::Service& itpService,
                           wgs::ConfigureAPI* wgs = nullptr);

void vantorTask(const context::Context& ctx, itp::Service& itpService);

}  // namespace vek::scheduler
