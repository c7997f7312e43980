// The staging commands: the part of the start-up wiring that the zero-touch
// service needs, then Stage or UnStage.
#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/common/path/path.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmd/cmd.h"
#include "cmd/vek-admind/cmdexec/systemrestart/systemrestart.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmd {

// Accepts the result of a Load call directly, so that callers can load and log in one line and
// carry on.
void logLoadError(const context::Context& ctx, const char* msg, const errors::Error& err) {
  if (err) logger::ServerLogger()->Error(ctx, msg, {logger::Error(err)});
}

void buildIdentityAndTokens(const context::Context& ctx, StagingDeps& d, const char* adminLoadMessage,
                            bool applyDebugSetting) {
  // The order matters: the paths are derived from the platform service, and the managers below
  // take their file names from the paths.
  d.platform = system::NewService();
  d.paths = path::NewPaths(*d.platform);

  d.adminConfigManager = config::NewAdminConfigManager(d.paths.VekAdmindConfig, d.platform);
  logLoadError(ctx, adminLoadMessage, d.adminConfigManager->Load());
  // Done before the remaining loads so that their messages already follow the configured level.
  // prepareStaging passes false and sets the level itself at its end.
  if (applyDebugSetting) logger::SetAllLoggersToDefaultLevel(ctx, d.adminConfigManager->Get().enableDebugLogging);

  d.hardwareIDConfigManager = config::NewHardwareIDConfigManager(d.paths.HardwareIdentityConfig);
  logLoadError(ctx, "error loading hardware config", d.hardwareIDConfigManager->Load());
  // The hardware key (hex) is the token manager's; empty after a failed read.
  std::string key;
  if (auto record = d.hardwareIDConfigManager->Get(ctx)) {
    key = record->Key;
  } else {
    logLoadError(ctx, "error reading hardware id config", record.error());
  }

  // Created even with an empty key, so that a failed identity read does not stop the command here.
  d.tokenManager = config::NewTokenManager(d.paths.TokenConfig, key);
  logLoadError(ctx, "error loading token config", d.tokenManager->Load());
}

std::string readUserAgentID(const context::Context& ctx, config::HardwareIDConfigManager& hardwareIDConfigManager) {
  auto record = hardwareIDConfigManager.Get(ctx);
  if (!record) {
    logger::ServerLogger()->Warn(ctx, "unable to read user agent id", {logger::Error(record.error())});
    return "";
  }
  logger::ServerLogger()->Info(ctx, "user agent id", {logger::String("userAgentId", record->UserAgentID)});
  return record->UserAgentID;
}

// Needs d.paths, so buildIdentityAndTokens must have run first. A failed load does not stop the
// ones after it.
void loadSettingsFiles(const context::Context& ctx, StagingDeps& d) {
  d.mdmConfigManager = config::NewMDMConfigManager(d.paths.MDMConfig);
  logLoadError(ctx, "error loading mdm config", d.mdmConfigManager->Load());
  d.wgsConfigManager = config::NewWGSConfigManager(d.paths.WGSConfig);
  logLoadError(ctx, "error loading wgs config", d.wgsConfigManager->Load());
  d.enforceProxyConfigManager = config::NewEnforceProxyConfigManager(d.paths.EnforceProxyConfig);
  logLoadError(ctx, "error loading enforce proxy config", d.enforceProxyConfigManager->Load());
  d.pacConfigManager = config::NewPACConfigManager(d.paths.PACConfig);
  logLoadError(ctx, "error loading pac config", d.pacConfigManager->Load());
}

Result<std::shared_ptr<zerotouch::Service>> prepareStaging(const context::Context& ctx,
                                                           const ZeroTouchFactory& zeroTouch) {
  // Local to this function: the factory gets it by reference and may keep copies of the shared
  // pointers, but not a reference to the struct.
  StagingDeps d;
  buildIdentityAndTokens(ctx, d, "error loading admin config", false);

  loadSettingsFiles(ctx, d);

  d.executor = std::make_shared<cmdexec::Executor>();
  d.deviceManager = std::make_shared<cmdexec::device::deviceManager>(d.executor);
  // Takes four managers, so the token, hardware, administration and device managers must all be
  // set by now.
  d.deviceConfigManager = config::NewDeviceConfigManager(d.tokenManager, d.hardwareIDConfigManager,
                                                         d.adminConfigManager, d.deviceManager);
  logLoadError(ctx, "error loading device config", d.deviceConfigManager->Load(ctx));

  d.userAgentID = readUserAgentID(ctx, *d.hardwareIDConfigManager);
  d.appCache =
      cache::NewAppCache(std::make_shared<cache::MemoryCache>(cache::kDefaultLifetime, cache::kCleanupInterval));

  // An empty factory is treated like one that returns null; calling it would throw.
  std::shared_ptr<zerotouch::Service> svc = zeroTouch ? zeroTouch(ctx, d) : nullptr;

  // Set before the null check, so the level applies on both outcomes and the callers' own log
  // lines follow it.
  logger::SetAllLoggersToDefaultLevel(ctx, d.adminConfigManager->Get().enableDebugLogging);
  // Turning null into an error here lets the callers use the service without testing the pointer
  // again.
  if (!svc) return Fail(errors::New("zero-touch staging is not available"));
  return svc;
}

errors::Error stageService(const context::Context& ctx, const std::string& key, const ZeroTouchFactory& zeroTouch) {
  auto svc = prepareStaging(ctx, zeroTouch);
  // getenv returns null when HOME is unset, and a string must not be built from null, hence the
  // empty fallback in the call below.
  const char* home = std::getenv("HOME");
  logger::ServerLogger()->Info(ctx, "Staging Device");
  // A failed preparation and a failed Stage end up in the same err, so both are logged and wrapped
  // once below.
  errors::Error err = svc ? (*svc)->Stage(ctx, key, home ? home : "", false) : svc.error();
  if (err) {
    logger::ServerLogger()->Error(ctx, "error staging device", {logger::Error(err)});
    return errors::Errorf("error staging device: {}", err);
  }
  return {};
}

errors::Error unstageService(const context::Context& ctx, const ZeroTouchFactory& zeroTouch) {
  auto svc = prepareStaging(ctx, zeroTouch);
  logger::ServerLogger()->Info(ctx, "Removing staged files");
  // As in stageService, a failed preparation supplies the error in place of the call. Returning on
  // it means the restart further down happens only after UnStage has succeeded.
  errors::Error err = svc ? (*svc)->UnStage(ctx, true) : svc.error();
  if (err) {
    logger::ServerLogger()->Error(ctx, "error unstaging device", {logger::Error(err)});
    return errors::Errorf("error unstaging device: {}", err);
  }
  // A running service still holds the enrolment in memory and would apply
  // the organisation's settings again at its next run: restart it, as staging
  // does, so that it starts from the state left on disk.
  auto restart = cmdexec::systemrestart::NewManager(std::make_shared<cmdexec::Executor>());
  // A failed restart is logged but does not fail the command, since UnStage has already succeeded
  // by then. The completion message is therefore written in either case.
  if (auto rerr = restart->RestartAdminService(ctx))
    logger::ServerLogger()->Error(ctx, "error restarting admin service", {logger::Error(rerr)});
  logger::ServerLogger()->Info(ctx, "Unstage operation completed");
  return {};
}

}  // namespace vek::cmd
