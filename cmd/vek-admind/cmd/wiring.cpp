// The start-up of the service: every manager, client and service built once,
// in a fixed order, each handed what it needs; then the automatic staging,
// the token hook, the IPC methods, the HTTP routes, both servers, the version
// report and the schedulers. Services whose real form comes with the cloud
// link or the tunnel orchestration are their stand-ins here; each is built at
// its own step so that the real one takes its place.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "cmd/common/buildinfo/buildinfo.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/cmd/autostage.h"
#include "cmd/vek-admind/cmd/cmd.h"
#include "cmd/vek-admind/config/org_config.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/internal/certificate/certificate.h"
#include "cmd/vek-admind/internal/device/device.h"
#include "cmd/vek-admind/internal/features/features.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "cmd/vek-admind/internal/nativeutils/nativeutils.h"
#include "cmd/vek-admind/internal/transfer/transfer.h"
#include "cmd/vek-admind/internal/utilityclient/utilityclient.h"
#include "cmd/vek-admind/internal/version/version.h"
#include "cmd/vek-admind/internal/wireguard/wireguard.h"
#include "cmd/vek-admind/ipc/server.h"
#include "cmd/vek-admind/ipcmethods/ipcmethods.h"
#include "cmd/vek-admind/logger/logger.h"
#include "cmd/vek-admind/scheduler/scheduler.h"
#include "cmd/vek-admind/state/auth_state.h"
#include "cmd/vek-admind/state/ping_state.h"

namespace vek::cmd {

namespace {

constexpr auto kPresenceTTL = std::chrono::hours(1);
constexpr auto kVersionReportDelay = std::chrono::seconds(10);
constexpr uint16_t kHTTPPort = 8118;

// The schedulers, in the order they are built and started.
constexpr const char* kSchedulerNames[] = {"features", "trustTick", "Inbox", "ITPOrgConfig", "Vantors"};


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
  std::shared_ptr<httpclient::ConfigureAPI> configureAPI = httpclient::NewUnavailableConfigureAPI();

  // 14. User-agent identifier.
  d.userAgentID = readUserAgentID(ctx, *d.hardwareIDConfigManager);

  // 17. Path service with the home directory stored now (for the file-check
  // and preference services of the tunnel orchestration).
  std::shared_ptr<path::Service> pathService = path::NewService(d.adminConfigManager->Get().userHome, d.platform);
  (void)pathService;

  // 18. Services.
  std::shared_ptr<device::Service> deviceService = device::NewService(d.deviceConfigManager);
  std::shared_ptr<version::Service> versionService = version::NewUnavailableService();
  std::shared_ptr<certificate::Service> certificateService = certificate::NewUnavailableService();
  std::shared_ptr<features::Service> featuresService = features::NewUnavailableService();
  std::shared_ptr<itp::Service> itpService = itp::NewUnavailableService();
  std::shared_ptr<zerotouch::Service> zeroTouchService = newZeroTouchService(ctx, d);
  std::shared_ptr<wireguard::Service> wireguardService = wireguard::NewUnavailableService();
  std::shared_ptr<transfer::Service> transferService = transfer::NewUnavailableService();
  std::shared_ptr<utilityclient::Service> utilityClient = utilityclient::NewUnavailableService();
  std::shared_ptr<nativeutils::Service> nativeUtils = nativeutils::NewUnavailableService();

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
  auto broadcaster = newIPCBroadcaster(ipcServer);
  api::ServeMux mux =
      api::NewRoutes(d.pacConfigManager, d.adminConfigManager, broadcaster, api::NewDefaultCallbackHandler());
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
  const std::chrono::nanoseconds delay =
      d.adminConfigManager->Get().version == buildinfo::Version ? std::chrono::nanoseconds(kVersionReportDelay)
                                                                : std::chrono::nanoseconds::zero();
  std::thread([ctx, versionService, delay] { scheduleDaemon(ctx, *versionService, delay); }).detach();

  // 27. Schedulers.
  std::vector<std::shared_ptr<scheduler::Scheduler>> schedulers;
  for (const char* name : kSchedulerNames) {
    schedulers.push_back(scheduler::NewUnavailableScheduler(name));
    schedulers.back()->Start(ctx);
  }

  // 28. The end of the root context or the first server failure.
  auto reg = ctx.OnDone([failures] { failures->Wake(); });
  if (auto err = failures->Wait()) return *err;
  log->Info(ctx, "Shutdown signal received");
  return {};
}

std::shared_ptr<zerotouch::Service> newZeroTouchService(const context::Context&, const StagingDeps&) {
  return nullptr;
}

Actions DefaultActions() { return Actions{.start = startService, .zeroTouch = newZeroTouchService}; }

}  // namespace vek::cmd
