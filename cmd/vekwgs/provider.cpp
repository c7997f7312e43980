#include "cmd/vekwgs/provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/fileutil/fileutil.h"
#include "base/rotatefile/rotatefile.h"
#include "cmd/vekwgs/gw_watcher.h"
#include "cmd/vekwgs/kill_point.h"
#include "cmd/vekwgs/dns_manager.h"
#include "cmd/vekwgs/panic_crash.h"
#include "common/dns/flowcontrol.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/panic_crash.h"
#include "cmd/vekwgs/provider_impl.h"
#include "gopkg/logwriter/logwriter.h"

namespace vek::wgs {

namespace {

std::mutex gDnsLoggerMu;
std::shared_ptr<textlog::Logger> gDnsLogger;

// The gateway watcher of a provider without a gateway-change queue (the
// start-up clean-up's): it watches nothing.
class idleGatewayWatcher final : public GatewayWatcher {
 public:
  void Start() override {}
  void Stop() override {}
};

// The DNS manager of the start-up clean-up: the primary DNS settings are
// those the previous run saved (its routes to the name servers are the ones
// to remove), everything else is the manager's own.
class savedPrimaryDns final : public DnsManager {
 public:
  savedPrimaryDns(std::shared_ptr<DnsManager> inner, DnsConfig saved) : inner_(std::move(inner)), saved_(std::move(saved)) {}
  DnsConfig GetPrimaryDnsConfig() override { return saved_; }
  std::optional<std::vector<DnsConfig>> GetHostInterfacesDnsConfig() override { return inner_->GetHostInterfacesDnsConfig(); }
  void InitHostDnsDetails(const std::optional<std::vector<DnsConfig>>& i, const std::optional<DnsConfig>& p) override {
    inner_->InitHostDnsDetails(i, p);
  }
  bool VerifyPrimaryDnsUpdate() override { return inner_->VerifyPrimaryDnsUpdate(); }
  errors::Error SetDnsConfig(const EndUserServiceTunnelConfig& cfg, const std::string& device) override {
    return inner_->SetDnsConfig(cfg, device);
  }
  errors::Error DelDnsConfig(const std::string& device) override { return inner_->DelDnsConfig(device); }
  errors::Error ReconfigureHostDns() override { return inner_->ReconfigureHostDns(); }
  errors::Error ResetHostDns() override { return inner_->ResetHostDns(); }
  void SetDnsEventSkipped(bool skipped) override { inner_->SetDnsEventSkipped(skipped); }
  bool DnsEventSkipped() override { return inner_->DnsEventSkipped(); }
  void StartPrimaryDnsWatcher() override { inner_->StartPrimaryDnsWatcher(); }
  void StopWatcher() override { inner_->StopWatcher(); }

 private:
  std::shared_ptr<DnsManager> inner_;
  DnsConfig saved_;
};

}  // namespace

Result<std::shared_ptr<textlog::Logger>> initLogger(const std::string& path, SideLog kind) {
  auto file = openLogFile(path, 5 << 20, "%s: error in opening log file: %s");
  if (!file) return Fail(file.error());
  auto logger = std::make_shared<textlog::Logger>();
  // Lines are made on the logging thread and written a batch at a time by
  // the filter's own thread, so that a query or a connection pays for its
  // line, never for a write to the disk.
  textlog::BatchOptions batch;
  batch.drop_when_full = kind == SideLog::kDropWhenBehind;
  logger->AddBatchedFilter("dnsresolution", textlog::Level::INFO,
                           std::make_unique<logwriter::IOWriterLogger>(std::move(*file), kFileLogFormat), batch);
  return logger;
}

std::shared_ptr<textlog::Logger> dnsActivityLogger() {
  std::lock_guard l(gDnsLoggerMu);
  return gDnsLogger;
}

Result<std::shared_ptr<Provider>> NewProvider(const std::string& deviceName, std::shared_ptr<DnsChangeQueue> dnsChange,
                                              std::shared_ptr<GWChangeQueue> gwChange, ProviderParts parts) {
  auto c = std::make_shared<providerCommon>();
  c->deviceName = deviceName;
  c->wgClient = UapiClient(parts.device.socket_dir);
  c->deviceOptions = parts.device;
  c->deviceOptions.name = deviceName;
  c->savedConfigPath = parts.savedConfigPath;
  c->dnsChange = std::move(dnsChange);
  c->gwChange = std::move(gwChange);

  // A resolver that waits for its log would hold up every name the
  // workstation asks for: the DNS activity log drops (and counts) what it
  // cannot write in time.
  auto dnsLog = initLogger(parts.logDir + "/dnsactivity.log", SideLog::kDropWhenBehind);
  if (!dnsLog) return Fail(dnsLog.error());
  auto localLog = initLogger(parts.logDir + "/localproxy.log");
  if (!localLog) return Fail(localLog.error());
  auto vekLog = initLogger(parts.logDir + "/vekproxy.log");
  if (!vekLog) return Fail(vekLog.error());
  c->dnsActivityLogger = *dnsLog;
  c->localProxyLogger = *localLog;
  c->vekProxyLogger = *vekLog;

  c->fqdnIPCache = parts.fqdnIPCache ? parts.fqdnIPCache : newDomainFqdnToIPCache(c->dnsActivityLogger);
  c->appDiscoveryCache = parts.appDiscoveryCache ? parts.appDiscoveryCache : newAppDiscoveryCache(c->dnsActivityLogger);
  if (parts.vntFQDNs) {
    c->vntFQDNs = parts.vntFQDNs;
  } else {
    fqdn_tracker::Options to;
    to.flog = c->localProxyLogger;
    to.storeToFile = parts.vntFQDNsPath;
    to.guard = [](const std::function<void()>& fn) { panicCrash(fn); };
    c->vntFQDNs = fqdn_tracker::NewResolveFQDNStore(std::move(to));
  }
  c->excRStore = parts.excRStore ? parts.excRStore : std::make_shared<excRouteStore>(parts.excRouteStorePath);
  c->dnsManager = parts.dnsManager ? parts.dnsManager : newDnsManager(c->dnsChange);
  c->blockPageAddrs = parts.blockPageAddrs;
  c->filterOptions = parts.filterOptions;
  c->dnsProxyTiming = parts.dnsProxyTiming;
  c->tokenPaths = parts.tokenPaths;
  c->cportalOptions = parts.cportal;
  c->alwaysOnPath = parts.alwaysOnPath;
  c->routes = std::make_shared<RouteJournal>(parts.routeJournalPath);
  c->timings = parts.timings;
  c->webTunnelOptions = parts.webTunnel;
  if (parts.nwManager) c->nwManager = parts.nwManager;
  else if (c->gwChange) c->nwManager = newNwManager(c->gwChange);
  else c->nwManager = std::make_shared<idleGatewayWatcher>();

  c->wireguardConfig.replace_peers = true;
  c->tunnelSnapshot.store(nullptr);
  {
    std::lock_guard l(gDnsLoggerMu);
    gDnsLogger = c->dnsActivityLogger;
  }
  auto common = c;
  auto p = std::make_shared<provider>(std::move(c));
  common->self = p;
  return std::shared_ptr<Provider>(std::move(p));
}

providerCommon::~providerCommon() {
  if (dnsProxyCancel) dnsProxyCancel();
  reapProxyTasks(true);
}

void providerCommon::reapProxyTasks(bool all) {
  std::vector<std::thread> ended;
  {
    std::lock_guard t(proxyTasksMu);
    for (auto it = proxyTasks.begin(); it != proxyTasks.end();) {
      if (all || it->done->load()) {
        ended.push_back(std::move(it->thread));
        it = proxyTasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended)
    if (t.joinable()) t.join();
}

// ---- Device ----

Result<std::shared_ptr<WgDevice>> provider::CreateWg(const context::Context& ctx) {
  std::unique_lock l(c_->mu);
  textlog::Info("Creating WireGuard device");
  auto dev = WgDevice::Create(ctx, c_->deviceOptions);
  if (!dev) {
    textlog::Info("Failed to create %s: %s", c_->deviceName, dev.error().Message());
    return Fail(dev.error());
  }
  return std::shared_ptr<WgDevice>(std::move(*dev));
}

errors::Error provider::Close() {
  // The configuration client opens one connection a request and keeps none
  // open. Web-tunnel relays that were told to end get a little time to send
  // their close messages.
  // The wait needs no lock: relays never take it.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
  if (!c_->relays->Wait(ctx)) textlog::Warn("web tunnel relays still running at close: %d", static_cast<int>(c_->relays->Running()));
  cancel();
  // A proxy that was stopped logs its last lines as it drains: wait for it
  // (never for one still serving), then write out what the side logs hold.
  bool serving;
  {
    std::shared_lock l(c_->mu);
    serving = c_->dnsProxy != nullptr;
  }
  c_->reapProxyTasks(!serving);
  for (const auto& log : {c_->dnsActivityLogger, c_->localProxyLogger, c_->vekProxyLogger})
    if (log) log->Flush();
  return {};
}

std::string provider::GetWgDeviceName() const { return c_->deviceName; }

// ---- Tunnel configuration and its snapshot ----

void provider::lockedSetTunnelConfig(std::shared_ptr<const EndUserServiceTunnelConfig> cfg) {
  c_->tunnelConfig = cfg;
  c_->tunnelSnapshot.store(std::move(cfg));
}

void provider::SetServiceTunnelConfig(const EndUserServiceTunnelConfig& cfg) {
  std::unique_lock l(c_->mu);
  lockedSetTunnelConfig(std::make_shared<const EndUserServiceTunnelConfig>(cfg));
}

EndUserServiceTunnelConfig provider::GetServiceTunnelConfig() const {
  auto snap = c_->tunnelSnapshot.load();
  return snap ? *snap : EndUserServiceTunnelConfig{};
}

TunnelStatusResponse provider::HandleTunnelStatus() const {
  auto snap = c_->tunnelSnapshot.load();
  if (!snap) return {"NotConfigured", ""};
  return {"Configured", snap->ServiceTunnelID};
}

bool provider::IsDnsServerConfigured() {
  auto snap = c_->tunnelSnapshot.load();
  return snap && servicetunnel::NamesDNSServers(*snap);
}

// ---- Base configuration ----

void provider::lockedSetBaseConfig(BaseConfig cfg) {
  c_->bConfig = std::move(cfg);
  ++c_->vekProxyEpoch;
  c_->dnsFilterOnSnapshot.store(dnsFilterOn(c_->bConfig));
}

bool provider::IsDnsFilterEnabled() { return c_->dnsFilterOnSnapshot.load(); }

errors::Error provider::saveConfigToFile() {
  StoredConfig cfg;
  cfg.BConfig = c_->bConfig;
  cfg.SysProxyConfig = c_->sysProxyConfig;
  cfg.DeviceName = c_->deviceName;
  cfg.WebTunnel = c_->webTunnel;
  cfg.ContinuousPingInterval = c_->continuousPingInterval;
  cfg.HostPrimaryDNSConfig = c_->dnsManager->GetPrimaryDnsConfig();
  cfg.HostInterfacesDNSConfig = c_->dnsManager->GetHostInterfacesDnsConfig();
  if (c_->tunnelConfig) cfg.EndUserServiceTunnelCfg = *c_->tunnelConfig;
  return writeConfigToFile(cfg, c_->savedConfigPath);
}

BaseConfig provider::GetBaseConfig() {
  // The file is replaced atomically, so this read without the lock never
  // meets a half-written file.
  StoredConfig stored;
  if (auto err = retrieveConfigFromFile(stored, c_->savedConfigPath)) {
    textlog::Error("Failed to read the saved base configuration, err: %s", err.Message());
    return {};
  }
  return stored.BConfig;
}

namespace {

// The three DNS-filter settings compared between configurations.
bool sameDnsFilterSettings(const BaseConfig& a, const BaseConfig& b) {
  return a.IsDNSFilterEnabled == b.IsDNSFilterEnabled && a.ExternalDeviceID == b.ExternalDeviceID &&
         a.Nameservers.value_or(std::vector<std::string>{}) == b.Nameservers.value_or(std::vector<std::string>{});
}


}  // namespace

JsonErrResponse provider::HandleBaseConfig(const BaseConfig& cfg) {
  std::unique_lock l(c_->mu);
  textlog::Info("Handling base configure %s", describe(cfg));
  JsonErrResponse resp;
  bool runURLFilter = lockedPrecheckURLFilterConfig(cfg);
  const bool runDnsFilter = lockedPrecheckDnsFilterConfig(cfg);
  // The DNS-filter clean-up also stops URL filtering: settings that stay on
  // must not be left recorded as on with no proxy serving them.
  if (!runURLFilter && urlFilterOn(cfg) && !c_->localProxy) runURLFilter = true;
  const bool runVEKProxy = lockedPrecheckVEKProxyConfig(cfg.VEKProxyCfg, cfg.URLFilterCfg, runURLFilter);
  lockedUpdateTrustedNWHWAddress(cfg);
  lockedSetBaseConfig(cfg);
  [&] {
    if (runDnsFilter) {
      c_->dnsManager->InitHostDnsDetails(std::nullopt, std::nullopt);
      if (auto err = handleDnsFilterConfigChange()) {
        textlog::Error("DNS Filtering configuration failed, err:%s", err.Message());
        resp = bldJSONError(kErrDNSFilter, err.Message());
        return;
      }
    }
    if (runURLFilter) {
      if (auto err = lockedHandleURLFilter(c_->bConfig.URLFilterCfg, newPreProxyHandler(),
                                           vekProxyConfigured(c_->bConfig))) {
        textlog::Error("PAC configuration failed, err:%s", err.Message());
        resp = bldJSONError(kErrURLFilter, err.Message());
        return;
      }
    }
    if (runVEKProxy) {
      textlog::Info("[VEKProxy] start vek http proxy");
      if (auto err = lockedHandleVEKProxy(l, c_->bConfig.VEKProxyCfg, urlFilterPACURL(c_->bConfig))) {
        textlog::Error("[VEKProxy] pac configuration failed, err: %s", err.Message());
        resp = bldJSONError(kErrVekProxy, err.Message());
        return;
      }
    }
    if (lockedTrustedRuleConfigured()) {
      auto trusted = checkGWHWAddrIsTrusted();
      if (!trusted) {
        auto text = fmt::format("Failed while checking for trusted network to initalizae service tunnel {}",
                                trusted.error().Message());
        textlog::Error("%s", text);
        resp = bldJSONError(kErrTrustedNetworkCheck, text);
        return;
      }
      lockedHandleTrustedNWTunnel(*trusted);
    } else {
      textlog::Info("Trusted Network Service Tunnel not configured");
    }
  }();
  if (auto err = saveConfigToFile()) textlog::Error("Failed to save base configuration to file, err: %s ", err.Message());
  return resp;
}

DnsHooks provider::lockedNewDnsHooks() { return newDnsHooks(c_->self, c_->dnsManager); }

bool provider::lockedPrecheckDnsFilterConfig(const BaseConfig& cfg) {
  if (lockedDnsFilterOn()) {
    if (sameDnsFilterSettings(cfg, c_->bConfig) && c_->dnsProxy) {
      textlog::Info("received same dns filter configuration, nothing to do");
      return false;
    }
    lockedCleanupConfigs();
    BaseConfig cleared = c_->bConfig;
    cleared.IsDNSFilterEnabled = false;
    cleared.ExternalDeviceID.clear();
    cleared.Nameservers = std::vector<std::string>{};
    lockedSetBaseConfig(std::move(cleared));
    textlog::Info("try to delete config file %s", c_->savedConfigPath);
    if (auto err = lockedDelConfigFile(c_->savedConfigPath))
      textlog::Error("failed to delete config file, err:%s", err.Message());
    killPoint(kKillSavedConfigDeleted);
  }
  if (dnsFilterOn(cfg)) return true;
  textlog::Info("dns filter is not enabled, skip processing");
  return false;
}

errors::Error provider::handleDnsFilterConfigChange() {
  if (c_->tunnelConfig && servicetunnel::NamesDNSServers(*c_->tunnelConfig)) {
    textlog::Error("Invalid DNS configuration, remove DNS server configs before enabling Internet Threat Protection");
    return {};
  }
  if (auto err = lockedStartDnsProxy(lockedNewDnsHooks(), &c_->bConfig, std::nullopt)) {
    return errors::Errorf("Failed to start DNS Proxy, err:{}", err.Message());
  }
  // What the take-over replaces is on disk before it is replaced: a kill at
  // any step of it leaves the next start a file that says filtering is on and
  // holds each link's own settings, so that the start gives them back. A
  // take-over that cannot be recorded is not made.
  auto err = saveConfigToFile();
  if (!err) err = c_->dnsManager->ReconfigureHostDns();
  if (err) {
    return errors::Errorf(
        "Failed to take over host configuration to enforce Internet Threat Protection DNS Filtering, err: {} ",
        err.Message());
  }
  killPoint(kKillDnsTakenOver);
  return {};
}

errors::Error provider::lockedStartDnsProxy(const DnsHooks& hooks, const BaseConfig* base,
                                            const std::optional<dnsproxy::NameResolutionInfo>& nameResolution) {
  lockedStopDnsProxy();
  auto p = std::make_shared<dnsproxy::DnsProxy>();
  p->listenAddress = fmt::format("{}:{}", kLocalDnsProxyAddr, "53");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  p->ctx = ctx;
  // Only failures count against a name: many clients asking one healthy
  // name at once are never refused.
  auto fc = dns::NewDuplicateRequestFlowControl()
                ->WithThreshold(25)
                ->WithExpirationPeriod(std::chrono::seconds(30))
                ->WithCheckInterval(std::chrono::seconds(10))
                ->WithCountFailuresOnly(true);
  p->client.Net = "udp";
  p->client.UDPSize = 1232;
  p->tcpClient.Net = "tcp";
  for (auto* cl : {&p->client, &p->tcpClient}) cl->DialTimeout = cl->ReadTimeout = cl->WriteTimeout = std::chrono::seconds(5);
  if (c_->dnsActivityLogger) p->dlog = c_->dnsActivityLogger.get();
  p->retryCounter = 5;
  p->tryOnce = false;
  p->ipv6Handler = hooks.ipv6;
  p->connectorService = hooks.connector;
  p->postDnsHandler = hooks.postDns;
  p->preDnsFilterNameServerProvider = hooks.preDnsFilter;
  if (base && dnsFilterOn(*base)) {
    auto filterServers = dns::JoinHostPorts(base->Nameservers.value_or(std::vector<std::string>{}), 53);
    auto primary = c_->dnsManager->GetPrimaryDnsConfig();
    auto local = dns::JoinHostPorts(primary.Nameservers.value_or(std::vector<std::string>{}), 53);
    textlog::Info("DNS Proxy nameservers: %s, %s", describe(filterServers), describe(local));
    auto h = dnsfilter::NewDNSFilterHandler(p->dlog ? *p->dlog : textlog::Global(), base->ExternalDeviceID,
                                            base->IsDNSFilterEnabled, filterServers, local, c_->filterOptions);
    if (!h) {
      textlog::Error("DNS Filtering handler initialisation error, err:%s", h.error().Message());
      cancel();
      fc->Stop();
      return h.error();
    }
    p->preDnsHandler = *h;
  } else {
    p->nameResolution = nameResolution;
  }
  p->WithFlowControl(fc);
  p->timing = c_->dnsProxyTiming;
  if (auto err = p->Listen()) {
    textlog::Error("DNS Proxy Failed to listen: %s", err.Message());
    cancel();
    // Never served: its filter's health loop and the flow control's sweeper
    // would otherwise run on with nothing to serve.
    if (p->preDnsHandler) p->preDnsHandler->Stop();
    fc->Stop();
    return err;
  }
  if (p->preDnsHandler) c_->dnsFilterHandler = p->preDnsHandler;
  c_->dnsProxy = p;
  c_->dnsProxyCancel = cancel;
  c_->reapProxyTasks(false);
  {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard t(c_->proxyTasksMu);
    c_->proxyTasks.push_back({std::thread([p, done] {
                                panicCrash([&] { p->Start(); });
                                done->store(true);
                              }),
                              done});
  }
  textlog::Info("DNS Proxy listening on:%s", p->listenAddress);
  return {};
}

void provider::lockedStopDnsProxy() {
  if (!c_->dnsProxy || !c_->dnsProxyCancel) return;
  // The sockets close at once; the serving task drains on its own.
  c_->dnsProxyCancel();
  c_->dnsProxy.reset();
  c_->dnsProxyCancel = nullptr;
}

void provider::lockedCleanupConfigs() {
  textlog::Info("Cleanup base config");
  if (lockedDnsFilterOn()) {
    textlog::Info("Stop DNS Proxy and reset the host");
    lockedStopDnsProxy();
    if (auto err = c_->dnsManager->ResetHostDns()) textlog::Error("%s", err.Message());
    killPoint(kKillDnsGivenBack);
  }
  lockedCleanupURLFilterConfig();
  lockedDeleteTunnels();
  textlog::Info("Cleanup base config done");
}

void provider::lockedAddBlockPageRoutes() {
  if (!lockedDnsFilterOn()) return;
  for (const auto& ip : c_->blockPageAddrs) {
    if (auto err = c_->routes->AddViaGateway(ip + "/32", c_->gw.ip, "block page"))
      textlog::Error("Failed to add exclude route for Internet Threat Protection DNS Filtering Block Page ip:%s, err:%s",
                     ip, err.Message());
  }
}

void provider::lockedDelBlockPageRoutes() {
  if (!lockedDnsFilterOn()) return;
  for (const auto& ip : c_->blockPageAddrs) {
    if (auto err = c_->routes->RemoveAdded(ip + "/32"))
      textlog::Warn("failed to delete exclude route for dns filter block page ip:%s, err:%s", ip, err.Message());
  }
}

BaseConfigStatusResponse provider::HandleBaseConfigStatus() {
  BaseConfigStatusResponse r;
  {
    std::shared_lock l(c_->mu);
    r.VEKProxyConfigured = vekProxyConfigured(c_->bConfig) && lockedVEKHttpProxyRunning();
    r.ITPConfigured = lockedDnsFilterOn() && c_->dnsProxy != nullptr;
    r.IsOrgNameAvailable = !c_->bConfig.OrgName.empty();
  }
  // Filtering counts only while the host resolves through the DNS proxy: a
  // link that got servers of its own is not filtered until it is taken back.
  // The links are read with the lock released (host commands).
  if (r.ITPConfigured) r.ITPConfigured = c_->dnsManager->HostDnsThroughProxy();
  return r;
}

bool provider::IsVEKHttpProxyRunning() {
  std::shared_lock l(c_->mu);
  return lockedVEKHttpProxyRunning();
}

bool provider::IsVEKProxyEnabled() {
  std::shared_lock l(c_->mu);
  return vekProxyConfigured(c_->bConfig);
}

errors::Error provider::RestoreBaseConfigFromFile() {
  std::unique_lock l(c_->mu);
  StoredConfig stored;
  if (auto err = retrieveConfigFromFile(stored, c_->savedConfigPath)) {
    return errors::Errorf("not able to retrieve configurations from file, {}: err", err);
  }
  lockedSetBaseConfig(stored.BConfig);
  c_->sysProxyConfig = stored.SysProxyConfig;
  c_->webTunnel = stored.WebTunnel;
  c_->continuousPingInterval = stored.ContinuousPingInterval;
  c_->nwManager->Start();
  c_->dnsManager->StartPrimaryDnsWatcher();
  const auto& tn = c_->bConfig.TrustedNetworksCfg;
  if (tn && tn->MacAddresses && !tn->MacAddresses->empty()) {
    textlog::Info("Trusted Network configuration, %s", describe(*tn->MacAddresses));
    lockedInitTrustedNWHWAddress(*tn->MacAddresses);
  }
  if (lockedDnsFilterOn()) {
    textlog::Info("Internet Threat Protection DNS filtering is enabled");
    c_->dnsManager->InitHostDnsDetails(stored.HostInterfacesDNSConfig, stored.HostPrimaryDNSConfig);
    textlog::Info("DNS details %s", describe(c_->dnsManager->GetPrimaryDnsConfig()));
    if (auto err = saveConfigToFile())
      textlog::Error("Failed to save primary dns configuration to file, err: %s ", err.Message());
    // A proxy that cannot start ends the DNS-filtering step only: the
    // hosted-website proxy and the trusted-network rule are restored still.
    if (auto err = lockedStartDnsProxy(lockedNewDnsHooks(), &c_->bConfig, std::nullopt)) {
      textlog::Error("Failed to start DNS Proxy, err:%s", err.Message());
    } else {
      if (auto err = c_->dnsManager->ReconfigureHostDns())
        textlog::Error("Failed to enforce Internet Threat Protection DNS Filtering configuration from file, err:%s",
                       err.Message());
      if (urlFilterOn(c_->bConfig)) {
        if (auto err = lockedHandleURLFilter(c_->bConfig.URLFilterCfg, newPreProxyHandler(),
                                             vekProxyConfigured(c_->bConfig)))
          textlog::Error("Restore Internet Threat Protection URL filtering config from file failed, err:%s",
                         err.Message());
      }
    }
  } else {
    // The host's settings as they are now: the routes to its name servers
    // and the network-change checks start from them.
    c_->dnsManager->InitHostDnsDetails(std::nullopt, std::nullopt);
  }
  if (vekProxyConfigured(c_->bConfig)) {
    if (auto err = lockedHandleVEKProxy(l, c_->bConfig.VEKProxyCfg, urlFilterPACURL(c_->bConfig)))
      textlog::Error("restore VEK Proxy config from file failed, err:%s", err.Message());
  }
  if (lockedTrustedRuleConfigured()) {
    auto trusted = checkGWHWAddrIsTrusted();
    if (!trusted) {
      textlog::Error("Failed while checking for Trusted Network to initiate Service Tunnel %s",
                     trusted.error().Message());
    } else {
      lockedHandleTrustedNWTunnel(*trusted);
    }
  } else {
    textlog::Info("Trusted Network Service Tunnel not configured");
  }
  return {};
}

void provider::CleanupConfigs() {
  std::unique_lock l(c_->mu);
  lockedCleanupConfigs();
  c_->dnsManager->StopWatcher();
  c_->nwManager->Stop();
}

bool provider::lockedDnsFilterOn() const { return dnsFilterOn(c_->bConfig); }

// ---- Flags ----

bool provider::CheckCPortalDetected() { return c_->cPortalStatus.load(); }
void provider::SetCPortalStatus(bool detected) { c_->cPortalStatus.store(detected); }
bool provider::GetSwgAgentNotReachable() const { return c_->swgAgentNotReachable.load(); }
void provider::SetSwgAgentNotReachable(bool v) { c_->swgAgentNotReachable.store(v); }

// ---- Start-up clean-up ----

void provider::DelLeftoverRoutes() {
  std::unique_lock l(c_->mu);
  lockedDelDefaultExcRoutes();
  c_->routes->UndoAll();
}

void DelTunnelsFromSavedConfig(const std::string& path, ProviderParts parts) {
  textlog::Info(
      "Deleting any lingering configs using config file, some errors might be seen as some configs are removed by OS "
      "when the application exits");
  // The routing-table changes are recorded apart from the file: they are
  // undone also when the file is gone or broken.
  auto undoRecordedRoutes = [&] {
    RouteJournal routes(parts.routeJournalPath);
    routes.Load();
    routes.UndoAll();
  };
  auto stored = readConfigForCleanup(path);
  if (!stored) {
    undoRecordedRoutes();
    return;
  }
  parts.savedConfigPath = path;
  if (!parts.dnsManager) {
    // What the killed run remembered of the host, so that what it changed
    // can be given back as the host had it.
    parts.dnsManager = newDnsManager(nullptr);
    parts.dnsManager->InitHostDnsDetails(stored->HostInterfacesDNSConfig, stored->HostPrimaryDNSConfig);
  }
  parts.dnsManager = std::make_shared<savedPrimaryDns>(parts.dnsManager, stored->HostPrimaryDNSConfig);
  auto p = NewProvider(stored->DeviceName.empty() ? "wg0" : stored->DeviceName, nullptr, nullptr, parts);
  if (!p) {
    textlog::Error("Failed to create provider, err:%s", p.error().Message());
    undoRecordedRoutes();
    return;
  }
  auto& impl = static_cast<provider&>(**p);
  // The recorded changes first, so that the removals below put back the
  // host's routes that the tunnel replaced.
  impl.common().routes->Load();
  // The exclude-route journal first: the tear-down of the saved tunnel
  // closes the store, which deletes the journal unread.
  (*p)->DelFromExcRouteStore();
  (*p)->DelTunnelsByConfig(stored->EndUserServiceTunnelCfg);
  // With DNS filtering on, the host's DNS pointed at the proxy of the killed
  // run: give it back (a restore of the filter takes it over again).
  if (dnsFilterOn(stored->BConfig)) {
    if (auto err = impl.common().dnsManager->ResetHostDns())
      textlog::Error("failed to give the host's DNS back, err:%s", err.Message());
  }
  // The routes to the saved primary name servers, and whatever else is
  // recorded, also when the saved tunnel is empty.
  impl.DelLeftoverRoutes();
  textlog::Info("Finished deleting prior configurations");
  (void)(*p)->Close();
}

}  // namespace vek::wgs
