// The DNS manager: keeper of the host's own DNS settings.
//
// It remembers what the host resolved with before the service took DNS over
// (the primary configuration, that of the default route's interface, and the
// settings of every interface with name servers of its own), points every
// interface at the local DNS proxy on 127.0.0.5 and puts the remembered
// settings back, applies the tunnel link's split DNS, watches the resolver
// files and posts new primary settings on the DNS-change queue, answers which
// host name servers serve names that must stay local, and holds the URL
// filter's exclude domains.
//
// Locking. Two locks, taken in this order after the provider's:
//  - cmdMu_ serialises the operations that run host commands (reading the
//    interfaces, take-over, reset). It is never taken by what the DNS proxy
//    asks, so a resolvectl run that is slow never stalls a DNS answer.
//  - mu_ (reader-writer) guards the fields. It is held only to read or
//    replace them, never across a host command. The DNS proxy's questions
//    (GetPrimaryDnsConfig, GetLocalNameServerForFqdn, MatchExcDomains) take
//    it for reading.
// The exclude-domain store's own lock comes last. Nothing here calls the
// provider.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vekwgs/exclude_store.h"
#include "cmd/vekwgs/host_resolver.h"
#include "cmd/vekwgs/provider.h"

namespace vek::wgs {

inline constexpr const char* kLocalDnsProxyAddr = "127.0.0.5";

// The resolver files the watcher follows, in this order. They are never
// written.
std::vector<std::string> defaultResolverFiles();

// A file-change watcher over inotify. Add and Remove name files by path;
// Next waits for the next change (or error) and answers Closed once Close was
// called. Safe to Close from another thread while Next waits.
class fileWatcher {
 public:
  struct Closed {};
  using Next_t = std::variant<std::string, errors::Error, Closed>;

  static Result<std::shared_ptr<fileWatcher>> New();
  ~fileWatcher();
  fileWatcher(const fileWatcher&) = delete;
  fileWatcher& operator=(const fileWatcher&) = delete;

  errors::Error Add(const std::string& path);
  // Drops every watch (failures ignored).
  void RemoveAll();
  // A description of the next event ("path: WRITE|..."), an error, or Closed.
  Next_t Next();
  void Close();
  bool IsClosed() const { return closed_.load(); }

 private:
  fileWatcher(int ino, int wake) : ino_(ino), wake_(wake) {}

  const int ino_;
  const int wake_;
  std::atomic<bool> closed_{false};
  std::map<int, std::string> watches_;  // only the task's thread touches it
  std::string pending_;                 // read but not yet reported events
};

// Whether a link resolves with settings of its own that the take-over leaves
// as they are: another program's split DNS, a link other than the primary
// whose only domains are routing domains and none of them the root ("~.").
// Names under those domains keep reaching that link's servers.
bool keepsOwnDns(const DnsConfig& link, const std::string& primaryIfname);

// What one reading of the links makes of the remembered settings.
struct LinkReading {
  // Interface name -> the settings to give back.
  std::map<std::string, DnsConfig> remembered;
  // The links that should resolve through the local DNS proxy but show name
  // servers of their own.
  std::vector<std::string> diverted;
};

// The remembering rules, for the remembered map and the links as read now
// (each with name servers). A link that points only at the local DNS proxy
// keeps what was remembered of it; a link with servers of its own is
// remembered as it shows them (a new link is added, a changed one
// remembered anew), except that the root domain the take-over gave the
// primary is no domain of the link's own; while the host is taken over (or
// a link shows that it was, after a restart) a remembered link not read now
// stays, otherwise it is forgotten.
LinkReading rememberLinks(const std::map<std::string, DnsConfig>& remembered, const std::vector<DnsConfig>& live,
                          bool takenOver, const std::string& primaryIfname);

struct DnsManagerOptions {
  std::vector<std::string> resolverFiles = defaultResolverFiles();
  // The pause after a change before the DHCP settings are read.
  std::chrono::milliseconds settleDelay{2000};
  std::string leaseFile = kDhclientLeaseFile;
  std::string excDomainsPath = kExcDomainsStorePath;
};

class dnsManager final : public DnsManager {
 public:
  dnsManager(std::shared_ptr<DnsChangeQueue> dnsCh, DnsManagerOptions opts);
  ~dnsManager() override;
  dnsManager(const dnsManager&) = delete;
  dnsManager& operator=(const dnsManager&) = delete;

  void InitHostDnsDetails(const std::optional<std::vector<DnsConfig>>& savedInterfaces,
                          const std::optional<DnsConfig>& savedPrimary) override;
  errors::Error SetDnsConfig(const EndUserServiceTunnelConfig& cfg, const std::string& device) override;
  errors::Error DelDnsConfig(const std::string& device) override;
  void StartPrimaryDnsWatcher() override;
  void StopWatcher() override { StopPrimaryDnsWatcher(); }
  void StopPrimaryDnsWatcher();
  errors::Error ReconfigureHostDns() override;
  errors::Error ResetHostDns() override;
  bool VerifyPrimaryDnsUpdate() override;
  bool HostDnsDiverted() override;
  bool HostDnsThroughProxy() override;
  DnsConfig GetPrimaryDnsConfig() override;
  std::optional<std::vector<DnsConfig>> GetHostInterfacesDnsConfig() override;
  std::vector<std::string> GetLocalNameServerForFqdn(const std::string& name) override;
  bool MatchFQDNWithSearchDomains(const std::string& name) override;
  void SetDnsEventSkipped(bool skipped) override;
  bool DnsEventSkipped() override;
  void UpdateExcDomains(const URLFilterExcDomains& domains) override;
  bool MatchExcDomains(const std::string& name, bool forURLFiltering) override;

  // Whether a watcher task is recorded (tests).
  bool WatcherRunning();

 private:
  bool lockedSetPrimDnsCfg(const DnsConfig& candidate);
  // Steps 2-4 of reading every interface, on what GetAllInterfaceDns gave.
  void lockedSaveAllInterfaceDns(const std::vector<DnsConfig>& live);
  void lockedStartPrimaryDnsWatcher();
  void lockedStopPrimaryDnsWatcher();
  bool lockedMatchExcDomains(const std::string& name, bool forURLFiltering);
  // With cmdMu_ held: the host commands of reading every interface and of
  // detecting the primary, each result applied under mu_.
  void saveAllInterfaceDns();
  bool detectPrimaryDnsConfig();

  std::shared_ptr<fileWatcher> GetPrimaryDnsWatcher();
  void SetPrimaryDnsWatcher(std::shared_ptr<fileWatcher> w);
  void watchTask(std::shared_ptr<fileWatcher> w, context::Context stop);
  void watcherStopStep(const std::shared_ptr<fileWatcher>& w);
  void reapTasks();

  const DnsManagerOptions opts_;
  std::mutex cmdMu_;
  std::shared_mutex mu_;
  std::shared_ptr<fileWatcher> primaryDnsWatcher_;
  context::CancelFunc watcherCancel_;
  std::shared_ptr<DnsChangeQueue> dnsCh_;
  DnsConfig primaryDnsConfig_;
  std::map<std::string, DnsConfig> ifaceDnsConfig_;
  std::shared_ptr<ExcludeDomainStore> excludeDomains_;
  bool dnsEventSkipped_ = false;
  // Host DNS is meant to point at the local DNS proxy: from a take-over
  // until the give-back.
  bool takenOver_ = false;
  // The last reading found a link that no longer points at the proxy.
  bool diverted_ = false;

  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<task> tasks_;
};

std::shared_ptr<DnsManager> newDnsManager(std::shared_ptr<DnsChangeQueue> dnsCh, DnsManagerOptions opts);
std::shared_ptr<DnsManager> newDnsManager(std::shared_ptr<DnsChangeQueue> dnsCh);

}  // namespace vek::wgs
