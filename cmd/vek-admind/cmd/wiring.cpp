// The start-up of the service: every manager, client and service built once,
// in a fixed order, each handed what it needs; then the automatic staging,
// the token hook, the IPC methods, the HTTP routes (with the sign-in
// callback on every path the others leave), both servers, the version report
// and the schedulers. The staging commands build their share of the same
// objects (newZeroTouchService) in their own process.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "cmd/common/buildinfo/buildinfo.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/cmd/autostage.h"
#include "cmd/vek-admind/cmd/cmd.h"
#include "cmd/common/certificateutil/certificateutil.h"
#include "cmd/common/timeutil/timeutil.h"
#include "cmd/vek-admind/cmdexec/autoupdate/autoupdate.h"
#include "cmd/vek-admind/cmdexec/certificate/certificate.h"
#include "cmd/vek-admind/cmdexec/encryption/encryption.h"
#include "cmd/vek-admind/cmdexec/firewall/firewall.h"
#include "cmd/vek-admind/cmdexec/integrations/integrations.h"
#include "cmd/vek-admind/cmdexec/preference/preference.h"
#include "cmd/vek-admind/cmdexec/process/process.h"
#include "cmd/vek-admind/cmdexec/systemrestart/systemrestart.h"
#include "cmd/vek-admind/cmdexec/systeminfo/systeminfo.h"
#include "cmd/vek-admind/cmdexec/wireguard/wireguard.h"
#include "cmd/vek-admind/config/org_config.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/httpclient/trustprovider/trustprovider.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/httpclient/wgs/wgs.h"
#include "cmd/vek-admind/internal/appdetector/appdetector.h"
#include "cmd/vek-admind/internal/archive/archive.h"
#include "cmd/vek-admind/internal/auth/auth.h"
#include "cmd/vek-admind/internal/certificate/certificate.h"
#include "cmd/vek-admind/internal/device/device.h"
#include "cmd/vek-admind/internal/devicefeatures/devicefeatures.h"
#include "cmd/vek-admind/internal/diagnostics/diagnostics.h"
#include "cmd/vek-admind/internal/features/features.h"
#include "cmd/vek-admind/internal/filecheck/filecheck.h"
#include "cmd/vek-admind/internal/integrations/integrations.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "cmd/vek-admind/internal/nativeutils/nativeutils.h"
#include "cmd/vek-admind/internal/org/org.h"
#include "cmd/vek-admind/internal/preference/preference.h"
#include "cmd/vek-admind/internal/systeminfo/systeminfo.h"
#include "cmd/vek-admind/internal/transfer/transfer.h"
#include "cmd/vek-admind/internal/tunnel/tunnel.h"
#include "cmd/vek-admind/internal/utilityclient/utilityclient.h"
#include "cmd/vek-admind/internal/version/version.h"
#include "cmd/vek-admind/internal/wireguard/wireguard.h"
#include "cmd/vek-admind/internal/zerotouch/zerotouch.h"
#include "cmd/vek-admind/ipc/server.h"
#include "cmd/vek-admind/ipcmethods/ipcmethods.h"
#include "cmd/vek-admind/logger/logger.h"
#include "cmd/vek-admind/scheduler/scheduler.h"
#include "cmd/vek-admind/scheduler/tasks.h"
#include "cmd/vek-admind/state/auth_state.h"
#include "cmd/vek-admind/state/ping_state.h"

namespace vek::cmd {

namespace {

constexpr auto kPresenceTTL = std::chrono::hours(1);
constexpr auto kVersionReportDelay = std::chrono::seconds(10);
constexpr uint16_t kHTTPPort = 8118;
constexpr auto kCloudTimeout = std::chrono::seconds(10);
constexpr int kCloudMaxRetries = 3;
constexpr int kUtilityMaxRetries = 5;
// Entries that any local user's input causes closer together than this are
// one episode: one entry and a count (logger::PerEpisode).
constexpr auto kLogEpisodeGap = std::chrono::minutes(1);

// VEK_ADMIND_TIME_SCALE, a factor in (0, 1] read once at start, shortens the
// periodic tasks' intervals and start delays, the delay of the version
// report and the gap between two log episodes, so that a test run sees hours
// of periodic work in seconds. Unset or anything else: 1.
double timeScale() { return timeutil::TimeScaleFromEnv("VEK_ADMIND_TIME_SCALE"); }

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d, double f) { return timeutil::Scaled(d, f); }

// The servers' tasks report their first failure here.
class failureQueue {
 public:
  void Put(errors::Error err) {
    std::lock_guard lock(mu_);
    if (!err_ && !woken_) err_ = std::move(err);
    cv_.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu_);
    if (!err_) woken_ = true;
    cv_.notify_all();
  }
  // Whichever came first: a failure, or nothing after Wake.
  std::optional<errors::Error> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return err_ || woken_; });
    if (err_) return err_;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  errors::Error err_;
  bool woken_ = false;
};

// The REST client over the settings and tokens of d.
std::shared_ptr<httpclient::Client> newRESTClient(const StagingDeps& d) {
  return httpclient::NewRESTAPIClient(
      httpclient::RESTAPIClientConfig{.Timeout = kCloudTimeout, .MaxRetries = kCloudMaxRetries,
                                      .UserAgentID = d.userAgentID},
      d.adminConfigManager, d.tokenManager);
}

// What both the service and the staging commands build of the tunnel
// orchestration: the trust store, the organisation configuration and the
// ITP service.
struct orchestration {
  std::shared_ptr<cmdexec::certificate::Manager> certificateManager;
  std::shared_ptr<certificate::Service> certificateService;
  std::shared_ptr<org::Service> orgService;
  std::shared_ptr<itp::Service> itpService;
};

// reenableStatePath empty: the user's ITP switch-off is neither stored nor
// resumed. scale shortens the switch-off (see timeScale).
orchestration buildOrchestration(const StagingDeps& d, const std::shared_ptr<httpclient::Client>& restClient,
                                 const std::shared_ptr<wgs::ConfigureAPI>& configureAPI,
                                 const std::string& reenableStatePath, double scale) {
  orchestration o;
  o.certificateManager =
      cmdexec::certificate::NewManager(d.executor, d.platform, {.certificateFolder = d.paths.CertificateFolder});
  o.certificateService = certificate::NewService(velmora::NewCertificateAPI(d.tokenManager, restClient),
                                                 o.certificateManager, d.adminConfigManager);
  o.orgService = org::NewService(velmora::NewOrgAPI(d.tokenManager, restClient), d.appCache);
  o.itpService = itp::NewService(itp::Deps{
      .itpAPI = velmora::NewITPAPI(d.tokenManager, restClient),
      .certificateService = o.certificateService,
      .adminConfigManager = d.adminConfigManager,
      .tokenManager = d.tokenManager,
      .orgService = o.orgService,
      .pacConfigManager = d.pacConfigManager,
      .enforceProxyConfigManager = d.enforceProxyConfigManager,
      .wgsConfigManager = d.wgsConfigManager,
      .wgsConfigureAPI = configureAPI,
      .servicesAPI = velmora::NewServicesAPI(d.tokenManager, restClient),
      .reenableStatePath = reenableStatePath,
      .reenableAfter = scaled(std::chrono::hours(1), scale),
  });
  return o;
}

std::shared_ptr<zerotouch::Service> newZeroTouch(const StagingDeps& d,
                                                 const std::shared_ptr<httpclient::Client>& restClient,
                                                 std::shared_ptr<device::Service> deviceService,
                                                 std::shared_ptr<version::Service> versionService,
                                                 std::shared_ptr<itp::Service> itpService,
                                                 std::shared_ptr<cmdexec::certificate::Manager> certificateManager) {
  return zerotouch::NewService(zerotouch::Deps{
      .mdmConfigManager = d.mdmConfigManager,
      .deviceService = std::move(deviceService),
      .registerAPI = velmora::NewRegisterAPI(d.tokenManager, d.adminConfigManager, d.userAgentID, restClient),
      .versionService = std::move(versionService),
      .tokenManager = d.tokenManager,
      .adminConfigManager = d.adminConfigManager,
      .systemService = d.platform,
      .itpService = std::move(itpService),
      .certificateUtil = std::make_shared<certificateutil::certificateUtil>(),
      .systemRestartManager = cmdexec::systemrestart::NewManager(d.executor),
      .certificateManager = std::move(certificateManager),
      .stagedP12 = d.paths.StagedP12,
      .stagedCaDir = d.paths.StagedCaDir,
      .stagedConfig = d.paths.StagedConfig,
      .v2stagedConfig = d.paths.V2StagedConfig,
      .adminConfig = d.paths.VekAdmindConfig,
      .mdmConfig = d.paths.MDMConfig,
  });
}

}  // namespace

// The IPC server as the HTTP routes see it.
std::shared_ptr<api::Broadcaster> newIPCBroadcaster(std::shared_ptr<ipc::Server> server) {
  class ipcBroadcaster final : public api::Broadcaster {
   public:
    explicit ipcBroadcaster(std::shared_ptr<ipc::Server> server) : server_(std::move(server)) {}
    void Broadcast(const context::Context& ctx, const std::string& event, const json::Value& message) override {
      server_->Broadcast(ctx, event, message);
    }

   private:
    std::shared_ptr<ipc::Server> server_;
  };
  return std::make_shared<ipcBroadcaster>(std::move(server));
}

errors::Error startService(const context::Context& ctx) {
  auto log = logger::ServerLogger();
  // 1.
  log->Info(ctx, "Starting Admin Service");
  // From here on, a flood of what anyone can send leaves the earlier entries
  // in the log; the counts of the episodes in progress are written at the end.
  logger::SetEpisodeGap(scaled(kLogEpisodeGap, timeScale()));
  struct episodesAtEnd {
    ~episodesAtEnd() { logger::EndEpisodes(); }
  } episodesAtEnd;

  StagingDeps d;
  // 2-5. Platform service, path record, administration settings, hardware
  // identity and tokens; the loggers take their level from the settings
  // right after those are loaded.
  buildIdentityAndTokens(ctx, d, "error loading admin config:", true);

  // 6. The other settings files.
  loadSettingsFiles(ctx, d);
  auto orgConfigManager = config::NewITpOrgConfigManager(d.paths.ITPOrgConfig);
  logLoadError(ctx, "error loading ITP org config", orgConfigManager->Load());

  // 7. Presence and login state.
  auto pingState = state::NewPingState(kPresenceTTL);
  auto authState = state::NewAuthState();

  // 8. Command managers over the one command runner.
  d.executor = std::make_shared<cmdexec::Executor>();
  d.deviceManager = std::make_shared<cmdexec::device::deviceManager>(d.executor);

  // 9. Application cache.
  d.appCache =
      cache::NewAppCache(std::make_shared<cache::MemoryCache>(cache::kDefaultLifetime, cache::kCleanupInterval));

  // 10. Device identity.
  d.deviceConfigManager = config::NewDeviceConfigManager(d.tokenManager, d.hardwareIDConfigManager,
                                                         d.adminConfigManager, d.deviceManager);
  logLoadError(ctx, "error loading device config", d.deviceConfigManager->Load(ctx));

  // 12. IPC server; nothing listens yet.
  std::shared_ptr<ipc::Server> ipcServer = ipc::NewServer(
      ipc::Config{std::string(ipc::kServerID), std::string(ipc::kAppSpace), d.paths.TMPDir}, pingState, d.platform);

  // 13. Tunnel-service client and (16) its configure binding.
  std::shared_ptr<wgs::Client> wgsClient = wgs::NewClient(wgs::ClientOptions{});
  std::shared_ptr<wgs::ConfigureAPI> configureAPI = wgs::NewConfigureAPI(wgsClient);

  // 14. User-agent identifier.
  d.userAgentID = readUserAgentID(ctx, *d.hardwareIDConfigManager);

  // 15. The REST client and every cloud binding over it; the token exchange
  // of the browser sign-in.
  std::shared_ptr<httpclient::Client> restClient = newRESTClient(d);
  auto archiveAPI = velmora::NewArchiveAPI(d.tokenManager, restClient);
  auto featuresAPI = velmora::NewFeaturesAPI(d.tokenManager, restClient);
  auto inboxAPI = velmora::NewInboxAPI(d.tokenManager, restClient);
  auto logsAPI = velmora::NewLogsAPI(d.tokenManager, restClient);
  auto authAPI = trustprovider::NewAuthAPI(d.adminConfigManager, d.tokenManager, d.userAgentID);

  // 17. Path service with the home directory stored now (for the file-check
  // and preference services of the tunnel orchestration).
  std::shared_ptr<path::Service> pathService = path::NewService(d.adminConfigManager->Get().userHome, d.platform);

  // 18. Services.
  std::shared_ptr<device::Service> deviceService = device::NewService(d.deviceConfigManager);
  std::shared_ptr<version::Service> versionService =
      version::NewService(d.tokenManager, d.adminConfigManager, featuresAPI);
  orchestration orch = buildOrchestration(d, restClient, configureAPI,
                                          d.paths.GlobalConfigDir + "/itp-reenable.json", timeScale());
  std::shared_ptr<certificate::Service> certificateService = orch.certificateService;
  auto broadcaster = newIPCBroadcaster(ipcServer);
  auto preferenceManager = std::make_shared<cmdexec::preference::preferenceManager>(d.executor, d.adminConfigManager);
  auto deviceFeaturesService = devicefeatures::NewService(
      systeminfo::NewService(d.appCache, std::make_shared<cmdexec::systeminfo::systemInfoManager>(d.executor)),
      std::make_shared<cmdexec::autoupdate::autoUpdateManager>(d.executor, d.platform, preferenceManager),
      std::make_shared<cmdexec::encryption::encryptionManager>(d.executor),
      std::make_shared<cmdexec::firewall::firewallManager>(d.executor, d.platform, preferenceManager,
                                                           cmdexec::firewall::kUfwConfigPath));
  std::shared_ptr<features::Service> featuresService =
      features::NewService(featuresAPI, d.tokenManager, d.appCache, broadcaster,
                           features::PostureServices{
                               .deviceFeatures = deviceFeaturesService,
                               .appDetector =
                                   appdetector::NewService(d.platform, cmdexec::process::NewManager(d.executor)),
                               .fileCheck = filecheck::NewService(pathService),
                               .preference = preference::NewService(d.platform, preferenceManager, pathService),
                               .integrations = integrations::NewService(
                                   d.appCache, std::make_shared<cmdexec::integrations::integrationsManager>(d.executor)),
                           });
  std::shared_ptr<archive::Service> archiveService = archive::NewService(
      d.paths.GlobalConfigDir + "/archives", d.paths.GlobalConfigDir, d.tokenManager, logsAPI, archiveAPI);
  std::shared_ptr<org::Service> orgService = orch.orgService;
  std::shared_ptr<itp::Service> itpService = orch.itpService;
  std::shared_ptr<wireguard::Service> wireguardService = wireguard::NewService(
      cmdexec::wireguard::NewManager(d.executor, d.adminConfigManager, d.platform));
  std::shared_ptr<diagnostics::Service> diagnosticsService =
      diagnostics::NewService(deviceService, featuresService, wireguardService,
                              cmdexec::process::NewManager(d.executor), d.adminConfigManager);
  std::shared_ptr<zerotouch::Service> zeroTouchService =
      newZeroTouch(d, restClient, deviceService, versionService, itpService, orch.certificateManager);
  std::shared_ptr<transfer::Service> transferService = transfer::NewService();
  // The session utility's client (deleting the tunnel service's
  // configuration and telling the desktop application when the user
  // changes) and its supervisor. The IPC server exists already; clients
  // that connect later get later events.
  std::shared_ptr<tunnel::Service> tunnelService = tunnel::NewService(wgs::NewTunnelAPI(wgsClient));
  std::shared_ptr<utilityclient::Service> utilityClient =
      utilityclient::NewService(kUtilityMaxRetries, tunnelService, d.hardwareIDConfigManager, ipcServer,
                                d.paths.UnixSocketPath, d.paths.WinPointerFile);
  std::shared_ptr<nativeutils::Service> nativeUtils =
      nativeutils::NewService(d.paths.UtilityPath, d.paths.UtilityLockPath, utilityClient);

  // 19. Session utility.
  nativeUtils->Start(ctx);

  // 20. Automatic staging; runs to its end before either server listens.
  auto installState = cmdexec::installstate::NewManager();
  autoStageFromDeployKey(ctx, d.paths.InstallStateFile, *installState, *configureAPI, zeroTouchService);

  // 21. Version report after every stored reporting token and changed access token.
  d.tokenManager->OnReportingTokenChanged([versionService](const context::Context& c) { versionService->Send(c); });

  // 22. IPC methods; the debug flag is the one stored now.
  ipcmethods::Deps deps{
      .adminConfig = d.adminConfigManager,
      .hardwareID = d.hardwareIDConfigManager,
      .tokens = d.tokenManager,
      .enforceProxy = d.enforceProxyConfigManager,
      .authState = authState,
      .pingState = pingState,
      .appCache = d.appCache,
      .device = deviceService,
      .certificate = certificateService,
      .itp = itpService,
      .wireguard = wireguardService,
      .features = featuresService,
      .transfer = transferService,
      .utilityClient = utilityClient,
      .globalConfigDir = d.paths.GlobalConfigDir,
  };
  ipcmethods::RegisterHandlers(*ipcServer, deps);

  // 23. HTTP routes and server.
  api::ServeMux mux = api::NewRoutes(
      d.pacConfigManager, d.adminConfigManager, broadcaster,
      auth::NewCallbackHandler(authState, authAPI, d.adminConfigManager, auth::NewIPCSender(ipcServer)));
  api::ServerOptions httpOptions;
  httpOptions.port = kHTTPPort;
  std::shared_ptr<api::Server> httpServer = api::NewServer(httpOptions, std::move(mux));

  // 24. Both servers on tasks of their own; the first failure ends the service.
  auto failures = std::make_shared<failureQueue>();
  std::thread([ctx, ipcServer, failures] {
    if (auto err = ipcServer->Start(ctx)) failures->Put(errors::Errorf("ipc server failed: {}", err));
  }).detach();
  // The HTTP server retries by itself and fails only once ctx has ended,
  // which is a shutdown, not a failure.
  std::thread([ctx, httpServer, failures] {
    auto err = httpServer->Start(ctx);
    if (err && !ctx.Done()) failures->Put(errors::Errorf("http server failed: {}", err));
  }).detach();

  // 25.
  log->Warn(ctx, "Launching Korvath VEK", {logger::String("version", std::string(buildinfo::Version))});

  // 26. The version report, at once after an upgrade.
  const double scale = timeScale();
  const std::chrono::nanoseconds delay = d.adminConfigManager->Get().version == buildinfo::Version
                                             ? scaled(kVersionReportDelay, scale)
                                             : std::chrono::nanoseconds::zero();
  std::thread([ctx, versionService, delay] { scheduleDaemon(ctx, *versionService, delay); }).detach();

  // 27. Schedulers, started in this order.
  auto timing = [scale](std::chrono::nanoseconds interval, std::chrono::nanoseconds startDelay = {}) {
    scheduler::Options o;
    o.interval = scaled(interval, scale);
    if (startDelay > std::chrono::nanoseconds::zero()) o.startDelay = scaled(startDelay, scale);
    o.wakePause = scaled(o.wakePause, scale);
    o.minInboxInterval = scaled(o.minInboxInterval, scale);
    return o;
  };
  const auto reportingInterval = std::chrono::minutes(d.mdmConfigManager->GetReportingIntervalMinutes());
  std::vector<std::shared_ptr<scheduler::Scheduler>> schedulers{
      scheduler::NewFeaturesScheduler(d.tokenManager, d.adminConfigManager, d.mdmConfigManager, featuresService,
                                      d.platform, timing(reportingInterval)),
      scheduler::NewTrustTickScheduler(d.tokenManager, d.adminConfigManager, d.appCache, featuresService, featuresAPI,
                                       d.platform, timing(scheduler::kTrustTickInterval, scheduler::kTrustTickStartDelay)),
      scheduler::NewMessageScheduler(d.tokenManager, inboxAPI, itpService, pingState, diagnosticsService,
                                     archiveService, d.platform, timing(scheduler::kInboxInterval)),
      scheduler::NewITPOrgConfigScheduler(orgConfigManager, versionService, orgService, d.tokenManager, itpService,
                                          configureAPI, d.platform, timing(scheduler::kITPOrgConfigInterval)),
      scheduler::NewVantorScheduler(itpService, d.platform, timing(scheduler::kVantorInterval)),
  };
  for (auto& s : schedulers) s->Start(ctx);

  // 28. The end of the root context or the first server failure.
  auto reg = ctx.OnDone([failures] { failures->Wake(); });
  if (auto err = failures->Wait()) return *err;
  log->Info(ctx, "Shutdown signal received");
  return {};
}

std::shared_ptr<zerotouch::Service> newZeroTouchService(const context::Context&, const StagingDeps& d) {
  auto restClient = newRESTClient(d);
  auto configureAPI = wgs::NewConfigureAPI(wgs::NewClient(wgs::ClientOptions{}));
  // A command lives for one staging: it neither resumes nor stores a user's
  // ITP switch-off, which belongs to the running service.
  orchestration orch = buildOrchestration(d, restClient, configureAPI, "", 1);
  auto versionService =
      version::NewService(d.tokenManager, d.adminConfigManager, velmora::NewFeaturesAPI(d.tokenManager, restClient));
  return newZeroTouch(d, restClient, device::NewService(d.deviceConfigManager), versionService, orch.itpService,
                      orch.certificateManager);
}

Actions DefaultActions() { return Actions{.start = startService, .zeroTouch = newZeroTouchService}; }

}  // namespace vek::cmd
