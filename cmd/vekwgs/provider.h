// The provider: the one object of the tunnel service that holds all tunnel
// state, and the operations the control API, the DNS hooks and the event
// loops call on it.
//
// Locking: every exported operation takes the provider's lock itself (for
// writing; Close for reading). Functions named locked... expect the caller to
// hold it for writing and never take it. GetServiceTunnelConfig,
// HandleTunnelStatus and GetWgDeviceName take no lock: they read a snapshot
// that every writer of the tunnel configuration replaces in one step, so a
// DNS hook never waits behind a set-up that holds the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/exclude_store.h"
#include "cmd/vekwgs/netcmd.h"
#include "cmd/vekwgs/records.h"
#include "cmd/vekwgs/reply.h"
#include "cmd/vekwgs/saved_config.h"
#include "cmd/vekwgs/token_reader.h"
#include "cmd/vekwgs/uapi.h"
#include "cmd/vekwgs/webtunnel.h"
#include "cmd/vekwgs/wg_device.h"
#include "common/dnsfilter/dnsfilter.h"
#include "common/dnsproxy/proxy.h"
#include "common/servicetunnel/servicetunnel.h"
#include "gopkg/captive_portal/captive_portal.h"

namespace vek::fqdn_tracker {
class ResolveFQDNStore;
}

namespace vek::wgs {

using servicetunnel::EndUserServiceTunnelConfig;

class domainFqdnToIPCacheInfo;

inline constexpr const char* kDnsActivityLogPath = "/etc/korvathvek/vekwgs/dnsactivity.log";
inline constexpr const char* kLocalProxyLogPath = "/etc/korvathvek/vekwgs/localproxy.log";
inline constexpr const char* kVekProxyLogPath = "/etc/korvathvek/vekwgs/vekproxy.log";
inline constexpr const char* kVntFQDNsPath = "/etc/korvathvek/vekwgs/vnt_fqdns";
inline constexpr const char* kAlwaysOnTunnelConfigPath = "/etc/korvathvek/vekwgs/alwayson_tunnel_config";

// The DNS filter's block-page servers (a setting of the filtering service).
inline constexpr const char* kBlockPageAddrs[] = {"203.0.113.101", "203.0.113.102", "203.0.113.103",
                                                   "203.0.113.104", "203.0.113.105", "203.0.113.106",
                                                   "203.0.113.107", "203.0.113.108"};

// The queues between the watchers and the change loops.
using DnsChangeQueue = chan::Chan<DnsConfig>;
using GWChangeQueue = chan::Chan<GWInfo>;

// ---- What the split-DNS side and the local proxies give the provider ----
//
// The service's DNS manager, DNS proxy and gateway watcher sit behind these
// interfaces; the domain caches, the vantor tracker and the exclude-route
// store are held as they are. The provider takes their own locks while it
// holds its own; none of them calls back into the provider.

// Keeper of the host's DNS settings and of the tunnel link's split DNS.
class DnsManager {
 public:
  virtual ~DnsManager() = default;
  // The host's primary DNS settings and the per-interface settings as last
  // read (what the saved configuration records).
  virtual DnsConfig GetPrimaryDnsConfig() = 0;
  virtual std::optional<std::vector<DnsConfig>> GetHostInterfacesDnsConfig() = 0;
  // Takes the host's DNS settings afresh (saved values first when given).
  virtual void InitHostDnsDetails(const std::optional<std::vector<DnsConfig>>& savedInterfaces,
                                  const std::optional<DnsConfig>& savedPrimary) = 0;
  // Re-reads the host's DNS settings; true when the primary ones changed.
  virtual bool VerifyPrimaryDnsUpdate() = 0;
  // The tunnel link's split DNS (servers, routing and search domains).
  virtual errors::Error SetDnsConfig(const EndUserServiceTunnelConfig& cfg, const std::string& device) = 0;
  virtual errors::Error DelDnsConfig(const std::string& device) = 0;
  // Points the host's DNS at the local DNS proxy, and back.
  virtual errors::Error ReconfigureHostDns() = 0;
  virtual errors::Error ResetHostDns() = 0;
  // Whether the last reading found a link that the take-over points at the
  // local DNS proxy with name servers of its own again.
  virtual bool HostDnsDiverted() { return false; }
  // Whether host DNS is taken over and, as the links show it now, every
  // link the take-over holds still resolves through the local DNS proxy.
  virtual bool HostDnsThroughProxy() { return true; }
  // A DNS event that went unhandled for want of a gateway.
  virtual void SetDnsEventSkipped(bool skipped) = 0;
  virtual bool DnsEventSkipped() = 0;
  // The resolver-file watcher, which posts on the DNS-change queue.
  virtual void StartPrimaryDnsWatcher() = 0;
  virtual void StopWatcher() = 0;
  // The host name servers ("addr:53") that serve a name that must stay
  // local: one under a primary search domain or an organisation exclude
  // domain. None by default.
  virtual std::vector<std::string> GetLocalNameServerForFqdn(const std::string&) { return {}; }
  virtual bool MatchFQDNWithSearchDomains(const std::string&) { return false; }
  // The URL filter's exclude domains.
  virtual void UpdateExcDomains(const URLFilterExcDomains&) {}
  virtual bool MatchExcDomains(const std::string&, bool /*forURLFiltering*/) { return false; }
};

// Reports changes of the default gateway on the gateway-change queue.
class GatewayWatcher {
 public:
  virtual ~GatewayWatcher() = default;
  // Starts watching on a task of its own; does nothing when it runs.
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// The pieces a provider is built from; NewProvider fills what is left empty.
// Intervals and time-outs of the provider's operations.
struct ProviderTimings {
  std::chrono::milliseconds resolveDeadline{6000};  // all vantor look-ups of one set-up
  int pingCount = 12;                               // echo requests of the set-up's ping
  std::chrono::milliseconds pingInterval{1000};
  std::chrono::milliseconds pingTimeout{12000};
  std::chrono::milliseconds arpTimeout{500};
  std::chrono::seconds continuousPingLogEvery{120};
  // The background clean-up of the domain cache: its usual period, the
  // delay while a tunnel is up, the delay after a clean-up that ran out of
  // its time budget, and that budget.
  std::chrono::milliseconds dnsCacheCleanupEvery{std::chrono::minutes(60)};
  std::chrono::milliseconds dnsCacheCleanupTunnelUp{std::chrono::minutes(20)};
  std::chrono::milliseconds dnsCacheCleanupRetry{std::chrono::minutes(5)};
  std::chrono::seconds dnsCacheCleanupBudget{3};
};

struct ProviderParts {
  std::shared_ptr<DnsManager> dnsManager;
  std::shared_ptr<domainFqdnToIPCacheInfo> fqdnIPCache;
  std::shared_ptr<domainFqdnToIPCacheInfo> appDiscoveryCache;
  std::shared_ptr<fqdn_tracker::ResolveFQDNStore> vntFQDNs;
  std::shared_ptr<excRouteStore> excRStore;
  std::shared_ptr<GatewayWatcher> nwManager;
  // Where the device and the side logs live (tests point these elsewhere).
  WgDeviceOptions device;
  std::string logDir = "/etc/korvathvek/vekwgs";
  std::string savedConfigPath = kVwgsConfigPath;
  std::string alwaysOnPath = kAlwaysOnTunnelConfigPath;
  std::string routeJournalPath = kRouteJournalPath;
  std::string vntFQDNsPath = kVntFQDNsPath;
  std::string excRouteStorePath = kExcRouteStorePath;
  ProviderTimings timings;
  // Addresses of the DNS filter's block pages, kept reachable outside the
  // tunnel while DNS filtering is on.
  std::vector<std::string> blockPageAddrs{std::begin(kBlockPageAddrs), std::end(kBlockPageAddrs)};
  // The web tunnel's login files and timings.
  WebTunnelOptions webTunnel;
  // The DNS filter's probes and the local DNS proxy's pauses.
  dnsfilter::FilterOptions filterOptions;
  dnsproxy::ProxyTiming dnsProxyTiming;
  // Where the tokens that the local proxies present are read.
  TokenPaths tokenPaths;
  // The gateway-agent watcher's intervals, limits and trust roots.
  captive_portal::Options cportal;
};

// ---- The provider ----

class Provider {
 public:
  virtual ~Provider() = default;

  virtual void VntFQDNsHandler(const std::vector<std::string>& names) = 0;
  // Runs until stop is done.
  virtual void BgDnsCacheCleanup(const context::Context& stop) = 0;
  virtual bool CheckCPortalDetected() = 0;
  virtual void CleanupConfigs() = 0;
  virtual errors::Error Close() = 0;
  // The device with its configuration socket, the link raised.
  virtual Result<std::shared_ptr<WgDevice>> CreateWg(const context::Context& ctx) = 0;
  virtual void DelFromExcRouteStore() = 0;
  virtual void DelTunnelsByConfig(const EndUserServiceTunnelConfig& cfg) = 0;
  virtual void DeleteTunnels() = 0;
  virtual std::map<std::string, int64_t> GetAppDiscoveryDomainAccessTimes() = 0;
  virtual std::map<std::string, std::vector<std::string>> GetAppDiscoveryDomainList() = 0;
  virtual BaseConfig GetBaseConfig() = 0;
  virtual ContinuousPingConfig GetContinuousPing() = 0;
  virtual EndUserServiceTunnelConfig GetServiceTunnelConfig() const = 0;
  virtual bool GetSwgAgentNotReachable() const = 0;
  virtual std::string GetWgDeviceName() const = 0;
  virtual JsonErrResponse HandleBaseConfig(const BaseConfig& cfg) = 0;
  virtual BaseConfigStatusResponse HandleBaseConfigStatus() = 0;
  virtual TunnelStatusResponse HandleTunnelStatus() const = 0;
  virtual JsonErrResponse HandleWebTunnel(const WebTunnelConfig& cfg) = 0;
  virtual bool IsVEKHttpProxyRunning() = 0;
  virtual bool IsVEKProxyEnabled() = 0;
  virtual bool IsDnsFilterEnabled() = 0;
  virtual bool IsDnsServerConfigured() = 0;
  virtual bool IsFQDNServedByVlmFeatures(const std::string& host) = 0;
  virtual void ProcessDnsChangeEvent(const DnsConfig& cfg) = 0;
  virtual void ProcessGWChangeEvent(const GWInfo& gw) = 0;
  virtual void ProcessNewFqdnIPList(const std::string& host, const std::vector<std::string>& addrs) = 0;
  // The part of ProcessNewFqdnIPList that never waits for the lock: true
  // when it was all the resolution asked for (done then); false, having done
  // and logged nothing, when the resolution changes what the lock guards,
  // and ProcessNewFqdnIPList must run on a thread that may wait.
  virtual bool ProcessNewFqdnIPListWithoutLock(const std::string& /*host*/,
                                               const std::vector<std::string>& /*addrs*/) {
    return false;
  }
  virtual errors::Error RestoreVntFQDNsFromFile() = 0;
  virtual errors::Error RestoreBaseConfigFromFile() = 0;
  // Reads the filter from its serialised bytes and installs it; a filter
  // that cannot be read is the error and nothing changes.
  virtual errors::Error SetAppDiscoveryDomainBloomFilter(const std::string& serialised) = 0;
  virtual void SetCPortalStatus(bool detected) = 0;
  virtual JsonErrResponse SetContinuousPing(const ContinuousPingConfig& cfg) = 0;
  virtual void SetSwgAgentNotReachable(bool v) = 0;
  virtual JsonErrResponse SetupTunnels(const EndUserServiceTunnelConfig& cfg) = 0;
  virtual void URLFilterExcDomainsHandler(const URLFilterExcDomains& domains) = 0;
};

// Builds the provider for the device. dnsChange and gwChange are the change
// queues of a running service; the clean-up provider of the start passes
// none. Fails when a side log cannot be opened.
Result<std::shared_ptr<Provider>> NewProvider(const std::string& deviceName, std::shared_ptr<DnsChangeQueue> dnsChange,
                                              std::shared_ptr<GWChangeQueue> gwChange, ProviderParts parts = {});

// The side logs: a logger with one filter "dnsresolution" at INFO writing
// "[%D %T %z] [%L] (%S) %M" into a file that rotates at 5 MB, 2 backups, 28
// days. The file is opened (created 0644) once first; failure: logged as
// "<cause>: error in opening log file: <path>" and returned. Lines are
// written in batches off the logging threads; kDropWhenBehind drops and
// counts the lines that do not fit while the writer is behind ("N log
// records dropped"), kWaitWhenBehind makes the logging call wait for room.
enum class SideLog { kWaitWhenBehind, kDropWhenBehind };
Result<std::shared_ptr<textlog::Logger>> initLogger(const std::string& path,
                                                    SideLog kind = SideLog::kWaitWhenBehind);

// The logger the DNS proxy's hooks write to: the DNS-activity log of the
// provider built last.
std::shared_ptr<textlog::Logger> dnsActivityLogger();

// The start-up clean-up of what a previous run left behind, from the saved
// configuration (never changes the file; never stops the start).
void DelTunnelsFromSavedConfig(const std::string& path = kVwgsConfigPath, ProviderParts parts = {});

}  // namespace vek::wgs
