/*
 * Reads the DNS settings the host resolves with and keeps the last reading for comparison, next to
 * a DNS proxy that starts only when it has nothing to serve. InitHostDnsDetails stores the
 * baseline, and VerifyPrimaryDnsUpdate reads again, compares and replaces it. The mutex guards the
 * baseline and the skip flag, but the reading itself runs outside it.
 */
#include "cmd/vekwgs/host_dns.h"

#include <net/if.h>

#include <mutex>

#include "cmd/vekwgs/netcmd.h"
#include "common/utils/resolvconf.h"

namespace vek::wgs {

DnsConfig readPrimaryDnsConfig(const std::string& resolvConf) {
  DnsConfig cfg;
  // Nameservers stays unset when the file cannot be read or lists no server.
  if (auto file = utils::ReadResolvConf(resolvConf)) {
    if (!file->nameservers.empty()) cfg.Nameservers = std::move(file->nameservers);
    cfg.SearchDomains = std::move(file->search);
  }
  if (auto dev = GetPrimaryInterface()) {
    cfg.Ifname = *dev;
    // if_nametoindex answers 0 for a name that is gone by now; IfaceID then stays empty while
    // Ifname is kept.
    if (unsigned idx = if_nametoindex(dev->c_str())) cfg.IfaceID = std::to_string(idx);
  }
  return cfg;
}

namespace {

class hostDnsReader final : public DnsManager {
 public:
  explicit hostDnsReader(std::string path) : path_(std::move(path)) {}

  DnsConfig GetPrimaryDnsConfig() override {
    std::lock_guard l(mu_);
    return primary_;
  }
  std::optional<std::vector<DnsConfig>> GetHostInterfacesDnsConfig() override { return std::nullopt; }
  void InitHostDnsDetails(const std::optional<std::vector<DnsConfig>>&, const std::optional<DnsConfig>& saved) override {
    auto live = readPrimaryDnsConfig(path_);
    std::lock_guard l(mu_);
    primary_ = live;
    (void)saved;
  }
  bool VerifyPrimaryDnsUpdate() override {
    auto live = readPrimaryDnsConfig(path_);
    std::lock_guard l(mu_);
    bool changed = !(live == primary_);
    primary_ = live;
    return changed;
  }
  errors::Error SetDnsConfig(const EndUserServiceTunnelConfig& cfg, const std::string& device) override {
    // Without a DNS configurator the link keeps no DNS of its own; a tunnel
    // that needs some (its domains or search domains) is refused.
    bool needs = cfg.EnduserConfig.NameResolution && !cfg.EnduserConfig.NameResolution->DNSSearchDomains.empty();
    if (cfg.Vantors) {
      for (const auto& v : *cfg.Vantors) {
        if (v.Domains && !v.Domains->empty()) needs = true;
        if (servicetunnel::HasPublicDomains(v)) needs = true;
      }
    }
    if (needs) return addDomainSpecificDNS(cfg, device);
    return {};
  }
  errors::Error DelDnsConfig(const std::string&) override { return {}; }
  errors::Error ReconfigureHostDns() override {
    return errors::New("taking over the host's DNS is not available in this build");
  }
  errors::Error ResetHostDns() override { return {}; }
  void SetDnsEventSkipped(bool skipped) override {
    std::lock_guard l(mu_);
    skipped_ = skipped;
  }
  bool DnsEventSkipped() override {
    std::lock_guard l(mu_);
    return skipped_;
  }
  void StartPrimaryDnsWatcher() override {}
  void StopWatcher() override {}

 private:
  const std::string path_;
  std::mutex mu_;
  DnsConfig primary_;
  bool skipped_ = false;
};

class idleDnsProxy final : public DnsProxyService {
 public:
  // Success here does not mean that a proxy runs: with no tunnel name servers and no public
  // domains Start returns no error, yet Running stays false.
  errors::Error Start(const DnsProxyOptions& opts) override {
    if (!opts.tunnelNameServers.empty() || opts.publicDomains) {
      return errors::New("the local DNS proxy is not available in this build");
    }
    return {};
  }
  void Stop() override {}
  bool Running() override { return false; }
};

}  // namespace

std::shared_ptr<DnsManager> newHostDnsReader(std::string resolvConf) {
  return std::make_shared<hostDnsReader>(std::move(resolvConf));
}
std::shared_ptr<DnsProxyService> newIdleDnsProxy() { return std::make_shared<idleDnsProxy>(); }

}  // namespace vek::wgs
