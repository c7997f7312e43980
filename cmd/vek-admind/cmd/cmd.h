// The command line of vek-admind: the command tree (start, stage, unstage),
// its parser and help texts, and the actions of the three commands.
#pragma once

#include <functional>
#include <memory>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/common/path/path.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/cmdexec/device/device.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/device_config.h"
#include "cmd/vek-admind/config/enforce_proxy.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/mdm_config.h"
#include "cmd/vek-admind/config/pac_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/config/wgs_config.h"
#include "cmd/vek-admind/internal/zerotouch/zerotouch.h"

namespace vek::api {
class Broadcaster;
}
namespace vek::ipc {
class Server;
}

namespace vek::cmd {

// The name of the root command, shown in help, usage and version texts.
inline constexpr const char* kRootName = "korvath-vek-admin";

// What the staging commands have built, in this order, before the zero-touch
// service is made from it. Every manager is loaded already.
struct StagingDeps {
  std::shared_ptr<system::Service> platform;
  path::Paths paths;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager;
  std::shared_ptr<config::HardwareIDConfigManager> hardwareIDConfigManager;
  std::shared_ptr<config::TokenManager> tokenManager;
  std::shared_ptr<config::MDMConfigManager> mdmConfigManager;
  std::shared_ptr<config::PACConfigManager> pacConfigManager;
  std::shared_ptr<config::EnforceProxyConfigManager> enforceProxyConfigManager;
  std::shared_ptr<config::WGSConfigManager> wgsConfigManager;
  std::shared_ptr<const cmdexec::CommandExecutor> executor;
  std::shared_ptr<cmdexec::device::Manager> deviceManager;
  std::shared_ptr<config::DeviceConfigManager> deviceConfigManager;
  std::string userAgentID;
  // Over the expiring cache (15 minutes, cleaned every 30 minutes).
  cache::AppCache appCache;
};

// Builds the zero-touch service (and the clients it needs) from deps.
using ZeroTouchFactory =
    std::function<std::shared_ptr<zerotouch::Service>(const context::Context& ctx, const StagingDeps& deps)>;

// The actions behind the commands.
struct Actions {
  // The action of "start"; returns when the service has stopped.
  std::function<errors::Error(const context::Context& ctx)> start;
  // Used by "stage" and "unstage".
  ZeroTouchFactory zeroTouch;
};

// The actions of this build: startService and newZeroTouchService.
Actions DefaultActions();

// Builds the command tree and executes it on args (the process arguments
// without the program name) with ctx. Help and version texts go to out; a
// refused command line or a failed action is reported on err as "Error: " +
// message, followed by the command's usage. Returns no error (also after help
// or version), or the parser's or the action's error wrapped as
// "start server: %w".
errors::Error StartServer(const context::Context& ctx, const std::vector<std::string>& args,
                          const Actions& actions = DefaultActions(), std::ostream& out = std::cout,
                          std::ostream& err = std::cerr);

// The user-agent identifier of the hardware identity; empty (after a warning
// on the service log) when the identity cannot be read.
std::string readUserAgentID(const context::Context& ctx, config::HardwareIDConfigManager& hardwareIDConfigManager);

// The IPC server as the HTTP routes push events through it.
std::shared_ptr<api::Broadcaster> newIPCBroadcaster(std::shared_ptr<ipc::Server> server);

// The action of "start": the service start-up and its wiring. Returns no
// error once ctx has ended, or the first server failure.
errors::Error startService(const context::Context& ctx);

// The zero-touch service of this build over deps; null while this build has none.
std::shared_ptr<zerotouch::Service> newZeroTouchService(const context::Context& ctx, const StagingDeps& deps);

// Logs a failed load at error level with the error; nothing when err is empty.
void logLoadError(const context::Context& ctx, const char* msg, const errors::Error& err);
// Builds and loads, in this order, the platform service, the path record, the
// administration settings (a failed load logged as adminLoadMessage), the
// hardware identity and the token manager keyed by it. With applyDebugSetting
// the loggers take their level from the settings right after they load.
void buildIdentityAndTokens(const context::Context& ctx, StagingDeps& d, const char* adminLoadMessage,
                            bool applyDebugSetting);
// Builds and loads, in this order, the MDM settings, the tunnel service's
// saved configuration, enforce-proxy and PAC; each failed load is logged.
void loadSettingsFiles(const context::Context& ctx, StagingDeps& d);

// The common preparation of "stage" and "unstage": builds and loads what
// staging needs (every load failure is logged and the command goes on), makes
// the zero-touch service from it, then sets the loggers' level from the
// settings. Fails only when zeroTouch gives no service.
Result<std::shared_ptr<zerotouch::Service>> prepareStaging(const context::Context& ctx,
                                                           const ZeroTouchFactory& zeroTouch);

// The actions of "stage" and "unstage". Errors: "error staging device: %w",
// "error unstaging device: %w".
errors::Error stageService(const context::Context& ctx, const std::string& key, const ZeroTouchFactory& zeroTouch);
errors::Error unstageService(const context::Context& ctx, const ZeroTouchFactory& zeroTouch);

}  // namespace vek::cmd
