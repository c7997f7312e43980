// The provider's state and its internal operations, shared by the files that
// implement the provider's operations. Not for callers outside the service's
// core: they use provider.h.
#pragma once

#include <atomic>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include <thread>

#include "cmd/vekwgs/dns_hooks.h"
#include "cmd/vekwgs/domain_cache.h"
#include "cmd/vekwgs/exclude_store.h"
#include "cmd/vekwgs/provider.h"
#include "common/dnsfilter/dnsfilter.h"
#include "common/dnsproxy/hooks.h"
#include "common/dnsproxy/proxy.h"
#include "gopkg/captive_portal/captive_portal.h"
#include "gopkg/fqdn_tracker/fqdn_tracker.h"
#include "gopkg/local_proxy/local_proxy.h"
#include "gopkg/vek_proxy/vek_proxy.h"

namespace vek::wgs {

struct VantorNames;

// Marks a look-up of vantor names as under way for as long as it lives, on
// every way out (exceptions included).
class peersResolving {
 public:
  explicit peersResolving(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~peersResolving() { count_.fetch_sub(1); }
  peersResolving(const peersResolving&) = delete;
  peersResolving& operator=(const peersResolving&) = delete;

 private:
  std::atomic<int>& count_;
};

struct providerCommon {
  // How many look-ups of vantor names are under way: the set-up resolves
  // without the lock, the web-tunnel switch and the always-on connect with
  // it, and they may overlap. The post-resolve update is skipped while any
  // runs. Raised and lowered only through peersResolving.
  std::atomic<int> tunnelPeersResolving{0};
  std::atomic<bool> cPortalStatus{false};
  std::atomic<bool> swgAgentNotReachable{false};

  mutable std::shared_mutex mu;  // guards everything below unless noted

  BaseConfig bConfig;
  std::optional<ProxyConfig> sysProxyConfig;
  UapiClient wgClient;      // set at construction
  std::string deviceName;   // set at construction; read without the lock
  std::shared_ptr<const EndUserServiceTunnelConfig> tunnelConfig;
  std::shared_ptr<const EndUserServiceTunnelConfig> savedAlwaysONTunnelConfig;
  DeviceConfig wireguardConfig;

  std::shared_ptr<DnsManager> dnsManager;
  // The local DNS proxy (none when not running), the cancel of the context
  // it serves under, and the DNS filter of the last proxy built with one.
  std::shared_ptr<dnsproxy::DnsProxy> dnsProxy;
  std::function<void()> dnsProxyCancel;
  std::shared_ptr<dnsproxy::PreDnsHandler> dnsFilterHandler;
  std::vector<std::string> blockPageAddrs;
  std::shared_ptr<domainFqdnToIPCacheInfo> fqdnIPCache;
  std::shared_ptr<domainFqdnToIPCacheInfo> appDiscoveryCache;
  std::shared_ptr<GatewayWatcher> nwManager;
  GWInfo gw;
  // The MAC last found for a gateway address on a device (empty: unknown).
  struct GatewayHW {
    std::string ifIndex, ip, mac;
  } gwHW;
  std::shared_ptr<excRouteStore> excRStore;
  // The routing-table changes of the service tunnel.
  std::shared_ptr<RouteJournal> routes;
  std::shared_ptr<textlog::Logger> dnsActivityLogger;
  std::shared_ptr<textlog::Logger> localProxyLogger;
  std::shared_ptr<textlog::Logger> vekProxyLogger;
  std::shared_ptr<fqdn_tracker::ResolveFQDNStore> vntFQDNs;
  // The URL-filtering proxy (none unless it runs) and the agent watcher.
  std::unique_ptr<local_proxy::LocalProxy> localProxy;
  std::unique_ptr<captive_portal::CPortal> cPortal;
  // Whether localProxy is set, for its request tasks, which must not wait
  // for the lock.
  std::atomic<bool> urlFilterProxyRunning{false};
  TokenPaths tokenPaths;
  captive_portal::Options cportalOptions;
  // The hosted-website proxy (none unless it runs).
  std::shared_ptr<vek_proxy::VEKHttpProxy> vekHttpProxy;
  std::set<std::string> trustedRoutersHWAddrMap;
  uint8_t continuousPingInterval = 0;
  std::function<void()> continuousPingCancel;
  WebTunnelConfig webTunnel;
  std::function<void()> webTunnelDoneCh;  // closes the running relays
  std::atomic<bool> autoDicoveryStatus{false};
  // Counted up whenever the base configuration is replaced, the
  // hosted-website proxy is cleaned up or an upstream PAC fetch starts: a
  // fetch made with the lock released installs its result only when the
  // count is still its own.
  uint64_t vekProxyEpoch = 0;
  // A network change stopped the hosted-website proxy; the event starts it
  // again as its last step.
  bool vekProxyRestartDue = false;

  // Lock-free snapshots (replaced while the lock is held for writing).
  std::atomic<std::shared_ptr<const EndUserServiceTunnelConfig>> tunnelSnapshot;
  // Whether DNS filtering is on, for the DNS hooks, which must never wait
  // for the lock; written with every change of bConfig.
  std::atomic<bool> dnsFilterOnSnapshot{false};

  std::shared_ptr<DnsChangeQueue> dnsChange;
  std::shared_ptr<GWChangeQueue> gwChange;
  WgDeviceOptions deviceOptions;
  std::string savedConfigPath;
  std::string alwaysOnPath;
  ProviderTimings timings;
  WebTunnelOptions webTunnelOptions;
  std::shared_ptr<RelayTracker> relays = std::make_shared<RelayTracker>();

  // The provider itself, for the DNS hooks (which must not keep it alive).
  std::weak_ptr<Provider> self;
  // Serving tasks of the proxies started so far; joined at Close, never
  // under the lock (a query task may be waiting for it).
  struct proxyTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex proxyTasksMu;
  std::vector<proxyTask> proxyTasks;
  dnsfilter::FilterOptions filterOptions;
  dnsproxy::ProxyTiming dnsProxyTiming;

  providerCommon() = default;
  providerCommon(const providerCommon&) = delete;
  providerCommon& operator=(const providerCommon&) = delete;
  // Stops the running proxy and waits for every serving task.
  ~providerCommon();
  // Joins the serving tasks that have ended; with all, waits for every one.
  void reapProxyTasks(bool all);
};



class provider final : public Provider {
 public:
  explicit provider(std::shared_ptr<providerCommon> c) : c_(std::move(c)) {}

  void VntFQDNsHandler(const std::vector<std::string>& names) override;
  void BgDnsCacheCleanup(const context::Context& stop) override;
  bool CheckCPortalDetected() override;
  void CleanupConfigs() override;
  errors::Error Close() override;
  Result<std::shared_ptr<WgDevice>> CreateWg(const context::Context& ctx) override;
  void DelFromExcRouteStore() override;
  void DelTunnelsByConfig(const EndUserServiceTunnelConfig& cfg) override;
  void DeleteTunnels() override;
  std::map<std::string, int64_t> GetAppDiscoveryDomainAccessTimes() override;
  std::map<std::string, std::vector<std::string>> GetAppDiscoveryDomainList() override;
  BaseConfig GetBaseConfig() override;
  ContinuousPingConfig GetContinuousPing() override;
  EndUserServiceTunnelConfig GetServiceTunnelConfig() const override;
  bool GetSwgAgentNotReachable() const override;
  std::string GetWgDeviceName() const override;
  JsonErrResponse HandleBaseConfig(const BaseConfig& cfg) override;
  BaseConfigStatusResponse HandleBaseConfigStatus() override;
  TunnelStatusResponse HandleTunnelStatus() const override;
  JsonErrResponse HandleWebTunnel(const WebTunnelConfig& cfg) override;
  bool IsVEKHttpProxyRunning() override;
  bool IsVEKProxyEnabled() override;
  bool IsDnsFilterEnabled() override;
  bool IsDnsServerConfigured() override;
  bool IsFQDNServedByVlmFeatures(const std::string& host) override;
  void ProcessDnsChangeEvent(const DnsConfig& cfg) override;
  void ProcessGWChangeEvent(const GWInfo& gw) override;
  void ProcessNewFqdnIPList(const std::string& host, const std::vector<std::string>& addrs) override;
  bool ProcessNewFqdnIPListWithoutLock(const std::string& host, const std::vector<std::string>& addrs) override;
  errors::Error RestoreVntFQDNsFromFile() override;
  errors::Error RestoreBaseConfigFromFile() override;
  errors::Error SetAppDiscoveryDomainBloomFilter(const std::string& serialised) override;
  void SetCPortalStatus(bool detected) override;
  JsonErrResponse SetContinuousPing(const ContinuousPingConfig& cfg) override;
  void SetSwgAgentNotReachable(bool v) override;
  JsonErrResponse SetupTunnels(const EndUserServiceTunnelConfig& cfg) override;
  void URLFilterExcDomainsHandler(const URLFilterExcDomains& domains) override;

  // Outside the interface.
  void SetServiceTunnelConfig(const EndUserServiceTunnelConfig& cfg);
  // The start-up clean-up's last step: removes the routes to the primary
  // name servers and undoes every recorded routing-table change.
  void DelLeftoverRoutes();

  // ---- Internal; the caller holds the lock for writing ----
  // Records cfg (or none) as the tunnel in force and publishes the snapshot.
  void lockedSetTunnelConfig(std::shared_ptr<const EndUserServiceTunnelConfig> cfg);
  // Replaces the stored base configuration and publishes its DNS-filter
  // settings.
  void lockedSetBaseConfig(BaseConfig cfg);
  errors::Error saveConfigToFile();

  // Set-up.
  JsonErrResponse lockedSetupTunnels(const EndUserServiceTunnelConfig& cfg);
  // With the names the caller resolved already (without the lock).
  JsonErrResponse lockedSetupTunnels(const EndUserServiceTunnelConfig& cfg, const VantorNames* resolved);
  JsonErrResponse addAllTunnelNWConfigs(const EndUserServiceTunnelConfig& cfg, const std::vector<std::string>& endpointIPs);
  // Keeps the gateway and the vantor endpoints that the tunnel's routes
  // would capture on the way they take now; gives their host routes.
  std::vector<std::string> lockedPinOutsideTunnel(const std::vector<std::string>& endpointIPs,
                                                  const std::vector<std::string>& routes);
  void lockedAddDefaultExcRoutes();
  errors::Error RefreshClientPrivateKey(const servicetunnel::EndUserClientConfig& client);
  errors::Error setClient(const servicetunnel::EndUserClientConfig& client);
  // Ends the web-tunnel relays and the continuous ping of the tunnel.
  void lockedStopRelaysAndPing();

  // Tear-down.
  void lockedDeleteTunnels();
  errors::Error lockedDelAllVantorConfigs();
  errors::Error lockedDelAllTunnelNWConfigs();
  void lockedDelDefaultExcRoutes();

  // Health and pings.
  struct VntTunnelStatus {
    std::string VantorID, WireguardPublicKey, Endpoint;
    bool Healthy = false;
    std::string AllowedIPs, LatestHandshake, Transfer;
  };
  Result<std::vector<VntTunnelStatus>> getAllTunnelStatus();
  struct Health {
    std::string serviceTunnelID;
    std::string health;  // "Healthy", "PartiallyHealthy", "Unhealthy"
    std::vector<VntTunnelStatus> statuses;
  };
  Result<Health> lockedGetServiceTunnelHealthStatus();
  void lockedStartContinuousPing();
  void lockedStopContinuousPing();

  // Trusted networks.
  void lockedUpdateTrustedNWHWAddress(const BaseConfig& cfg);
  void lockedInitTrustedNWHWAddress(const std::vector<std::string>& macs);
  bool lockedTrustedRuleConfigured() const;
  Result<bool> checkGWHWAddrIsTrusted();
  Result<bool> matchGWHWAddrToTrustedNWHWAddrs(const std::string& gwIP);
  void lockedHandleTrustedNWTunnel(bool trusted);
  errors::Error storeAlwaysONTunnelConfig(const EndUserServiceTunnelConfig* cfg);
  Result<EndUserServiceTunnelConfig> getAlwaysONTunnelConfig();
  void deleteAlwaysONTunnelConfig();

  // Network changes.
  // macChanged: the gateway's address stayed and its MAC changed.
  errors::Error lockedProcessPrimaryDnsChange(const GWInfo& gw, const std::string& event, bool macChanged = false);
  // The network-dependent steps of a change (routes, host DNS); the caller
  // runs the trusted-network check and the save after them.
  errors::Error lockedApplyNetworkChange(const GWInfo& gw, const std::string& event, const DnsConfig& previous);
  // Starts the hosted-website proxy that a change of the gateway's device
  // stopped; held is released while its upstream PAC is fetched.
  void lockedRestartVEKProxyIfDue(std::unique_lock<std::shared_mutex>& held, const std::string& event);
  // Host DNS must point at the DNS proxy (filtering on, or a tunnel with
  // name servers of its own) and a DNS proxy runs.
  bool lockedHostDnsTakeOverWanted() const;
  // Points host DNS at the DNS proxy again; the event's error on failure.
  errors::Error lockedTakeOverHostDns(const std::string& event);
  void lockedReconfigureExcRoutesGW(const std::string& event);
  void lockedReconfigurePinnedRoutesGW(const std::string& event);
  void reconfigureExcRoutesForDnsServer(const std::string& event, const DnsConfig& previous);
  bool DidGWChange(const GWInfo& gw) const;
  // The device or the address of the gateway differs from the stored one.
  bool lockedGatewayMoved(const GWInfo& gw) const;
  // The gateway's MAC by ARP (table fallback); empty when not found.
  std::string lookUpGatewayMAC(const std::string& ip);
  void lockedRecordGatewayMAC(const std::string& ip, const std::string& mac);
  bool lockedGatewayMACChanged(const GWInfo& gw, const std::string& mac) const;

  // Whether DNS filtering is on in the stored base configuration.
  bool lockedDnsFilterOn() const;

  // Base configuration and the local DNS proxy.
  DnsHooks lockedNewDnsHooks();
  errors::Error lockedStartDnsProxy(const DnsHooks& hooks, const BaseConfig* base,
                                    const std::optional<dnsproxy::NameResolutionInfo>& nameResolution);
  void lockedStopDnsProxy();
  bool lockedPrecheckDnsFilterConfig(const BaseConfig& cfg);
  errors::Error handleDnsFilterConfigChange();
  void lockedCleanupConfigs();
  void lockedAddBlockPageRoutes();
  void lockedDelBlockPageRoutes();

  // URL filtering: the local proxy, its agent watcher and the desktop PAC.
  std::shared_ptr<local_proxy::PreProxyHandler> newPreProxyHandler();
  bool lockedPrecheckURLFilterConfig(const BaseConfig& cfg);
  void lockedCleanupURLFilterConfig();
  // Fills the listen address into settings when it is empty.
  errors::Error lockedHandleURLFilter(std::optional<URLFilterDetails>& settings,
                                      std::shared_ptr<local_proxy::PreProxyHandler> pre, bool vekProxyIsConfigured);
  errors::Error lockedConfigurePAC(const std::optional<URLFilterDetails>& settings);
  void lockedStartCPortal(const std::string& agentAddress);
  // After a network change: traffic direct until the agent answers again.
  errors::Error lockedRecheckSwgAgent(const std::string& event);
  // A hosted-website proxy exists and reports running.
  bool lockedVEKHttpProxyRunning() const;

  // The hosted-website proxy and its desktop PAC.
  bool lockedPrecheckVEKProxyConfig(const std::optional<VEKProxyDetails>& next,
                                    const std::optional<URLFilterDetails>& nextURLFilter, bool force);
  void lockedCleanupVEKProxyConfig();
  // Fills the defaults, the PAC URL and the upstream PAC into settings.
  // held is the caller's lock: it is released while the upstream PAC is
  // fetched and held again on return. When the settings or the proxy were
  // replaced meanwhile (settings then no longer names what is stored), the
  // fetched PAC is dropped, nothing is installed and the answer is success.
  errors::Error lockedHandleVEKProxy(std::unique_lock<std::shared_mutex>& held,
                                     std::optional<VEKProxyDetails>& settings, const std::string& urlFilterPAC);
  // The parser of the upstream PAC at url, fetched with held released;
  // none when the hosted-website state changed meanwhile.
  std::optional<Result<std::shared_ptr<vek_proxy::pac::PacParser>>> fetchUpstreamPAC(
      std::unique_lock<std::shared_mutex>& held, const std::string& url);
  errors::Error lockedConfigureVEKPAC(std::optional<VEKProxyDetails>& settings);

  // Domain routes: the addresses of public include domains become allowed
  // IPs of the serving vantor's peer and routes into the device; those of
  // public exclude domains become routes via the gateway, journalled in the
  // exclude-route store. Prefixes are "a.b.c.d/32".
  void evaluateWgConfigAndFqdnCache(const std::vector<servicetunnel::EnduserFacingVantorInfo>& vantors);
  // Files an answered name in the caches and routes what is new.
  void lockedRecordResolution(const std::string& host, const std::vector<std::string>& addrs);
  void lockedUpdateExcDomainRoutes(const std::vector<std::string>& prefixes);
  void lockedAddExcDomainRoutes(const std::vector<std::string>& prefixes, const std::string& gateway);
  void lockedUpdatePeerAllowedIPsAndIncDomainRoutes(const std::string& domain, const std::vector<std::string>& prefixes);
  // The prefixes the peer now carries (none when no peer has the key).
  std::vector<std::string> lockedUpdatePeerAllowedIPs(const std::string& publicKey,
                                                      const std::vector<std::string>& prefixes);
  void lockedUpdateAllowedIPsAndIncDomainRoutes(const std::map<std::string, std::vector<std::string>>& domainIPs);
  void lockedDelIncDomainRoutes(const std::vector<std::string>& addrs, const std::string& device);
  void lockedDelExcDomainRoutes(const std::vector<std::string>& addrs, const std::string& gateway);
  // Reads the tunnel snapshot; takes no lock.
  bool matchFqdnWithTunnelDomains(const std::string& host);
  // One run of the background clean-up; the delay until the next.
  std::chrono::milliseconds dnsCacheCleanupRun();

  providerCommon& common() { return *c_; }

 private:
  std::shared_ptr<providerCommon> c_;
};

}  // namespace vek::wgs
