// Domain routes: what the local DNS proxy resolves for the tunnel's public
// include and exclude domains becomes peer allowed IPs and routes; the
// background clean-up of the domain cache; the hand-overs to the vantor
// tracker and the DNS manager; application discovery; and whether a host is
// served by this service's own features.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/panic_crash.h"
#include "cmd/vekwgs/provider_impl.h"

namespace vek::wgs {

namespace {

using servicetunnel::EnduserFacingVantorInfo;

bool hasVantors(const std::shared_ptr<const EndUserServiceTunnelConfig>& cfg) {
  return cfg && cfg->Vantors && !cfg->Vantors->empty();
}

// The address of a host prefix ("a.b.c.d/32" gives "a.b.c.d").
std::string addressOf(const std::string& prefix) { return prefix.substr(0, prefix.find('/')); }

// Whether a route into the device to addr would carry the tunnel's own
// traffic (to a vantor endpoint, or to the gateway) into the tunnel itself.
bool capturesTunnelPath(const providerCommon& c, const std::string& addr) {
  if (!c.gw.ip.empty() && c.gw.ip == addr) return true;
  return std::any_of(c.wireguardConfig.peers.begin(), c.wireguardConfig.peers.end(), [&](const PeerConfig& p) {
    if (!p.endpoint) return false;
    auto colon = p.endpoint->rfind(':');
    return colon != std::string::npos && p.endpoint->substr(0, colon) == addr;
  });
}

// Routes dst (an address or a host prefix) into the device unless that would
// capture the tunnel's own path; failText gets the destination and the cause.
void routeIntoTunnel(providerCommon& c, const std::string& dst,
                     textlog::FormatString<std::string, std::string> failText) {
  if (capturesTunnelPath(c, addressOf(dst))) {
    textlog::Error("route %s into the tunnel skipped: it would capture a vantor endpoint or the gateway", dst);
    return;
  }
  if (auto err = c.routes->AddDeviceRoute(dst, c.deviceName)) textlog::Error(failText, dst, err.Message());
}

}  // namespace

// ---- New resolutions ----

void provider::ProcessNewFqdnIPList(const std::string& host, const std::vector<std::string>& addrs) {
  if (ProcessNewFqdnIPListWithoutLock(host, addrs)) return;
  std::unique_lock l(c_->mu);
  // Looked at afresh: the tunnel or the cache may have changed meanwhile.
  lockedRecordResolution(host, addrs);
}

bool provider::ProcessNewFqdnIPListWithoutLock(const std::string& host, const std::vector<std::string>& addrs) {
  // The set-up resolves the vantors' names through this proxy while it may
  // hold the lock: waiting for it here would stall those very answers.
  if (c_->tunnelPeersResolving.load() > 0) {
    textlog::Info("tunnel peers need to be resolved, skip any fqdn updates, (%s, %s)", host, quotedList(addrs));
    return true;
  }
  // Most answers change no route and no cache entry: they go on without the
  // lock, which a long operation may hold, on the copies of the tunnel and
  // the filtering state that the hooks read; the caches lock themselves.
  // The cache's test logs only when it finds nothing to change.
  auto tunnel = c_->tunnelSnapshot.load();
  if (hasVantors(tunnel) && c_->fqdnIPCache->WouldChangeTunnelDomains(host, addrs, *tunnel->Vantors)) return false;
  if (c_->dnsFilterOnSnapshot.load()) (void)c_->appDiscoveryCache->UpdateIncDomainCache(host, addrs, true);
  return true;
}

void provider::lockedRecordResolution(const std::string& host, const std::vector<std::string>& addrs) {
  if (lockedDnsFilterOn()) (void)c_->appDiscoveryCache->UpdateIncDomainCache(host, addrs, true);
  if (!hasVantors(c_->tunnelConfig)) return;
  auto exc = c_->fqdnIPCache->UpdateExcDomainCache(host, addrs);
  if (!exc.key.empty()) {
    // A name under an exclude domain never reaches the include side.
    if (!exc.prefixes.empty()) lockedUpdateExcDomainRoutes(exc.prefixes);
    return;
  }
  auto inc = c_->fqdnIPCache->UpdateIncDomainCache(host, addrs, false);
  if (!inc.key.empty() && !inc.prefixes.empty()) lockedUpdatePeerAllowedIPsAndIncDomainRoutes(inc.key, inc.prefixes);
}

void provider::lockedUpdateExcDomainRoutes(const std::vector<std::string>& prefixes) {
  if (!hasVantors(c_->tunnelConfig)) {
    textlog::Info("Skip new exclude domain ips update, service tunnel is not connected, cidrs:%s", quotedList(prefixes));
    return;
  }
  if (c_->gw.ip.empty()) {
    textlog::Error("Failed to find the gateway IP, skip external routes configuration, cidrs:%s", quotedList(prefixes));
    return;
  }
  lockedAddExcDomainRoutes(prefixes, c_->gw.ip);
}

void provider::lockedAddExcDomainRoutes(const std::vector<std::string>& prefixes, const std::string& gateway) {
  if (prefixes.empty()) return;
  if (gateway.empty()) {
    textlog::Error("Failed exclude domain route configuration cidrs:%s, gateway ip is empty",
                   fmt::format("[{}]", fmt::join(prefixes, " ")));
    return;
  }
  // Journalled before the routes go in, so that a crash in between leaves
  // nothing the next start does not know of.
  if (auto err = c_->excRStore->Append(prefixes)) textlog::Error("%s", err.Message());
  for (const auto& p : prefixes) {
    if (auto err = addRouteViaGW(p, gateway)) {
      textlog::Warn("Exclude domain route add failed for CIDR:%s, gateway:%s", p, gateway);
    }
  }
}

void provider::lockedUpdatePeerAllowedIPsAndIncDomainRoutes(const std::string& domain,
                                                             const std::vector<std::string>& prefixes) {
  textlog::Info("Include domain routes update event");
  // The last vantor that lists the domain serves it.
  const EnduserFacingVantorInfo* serving = nullptr;
  for (const auto& v : *c_->tunnelConfig->Vantors) {
    if (!v.PublicDomains || !v.PublicDomains->Include) continue;
    const auto& inc = *v.PublicDomains->Include;
    if (std::find(inc.begin(), inc.end(), domain) != inc.end()) serving = &v;
  }
  if (!serving) {
    textlog::Error("Skip processing, domain does not match any tunnel configured, domain:%s, add-ips:%s", domain,
                   quotedList(prefixes));
    return;
  }
  // Only what the serving peer now carries goes into the device: without
  // its peer (a vantor left out of the set-up) the route would lead nowhere.
  for (const auto& p : lockedUpdatePeerAllowedIPs(serving->WireguardPublicKey, prefixes))
    routeIntoTunnel(*c_, p, "Route add failed, ip: %s err: %s");
}

std::vector<std::string> provider::lockedUpdatePeerAllowedIPs(const std::string& publicKey,
                                                              const std::vector<std::string>& prefixes) {
  std::vector<std::string> carried;
  textlog::Info("update the allowed ip for the peer with pubkey:%s, CIDRs add:%s", publicKey, quotedList(prefixes));
  auto& peers = c_->wireguardConfig.peers;
  auto peer = std::find_if(peers.begin(), peers.end(), [&](const PeerConfig& p) { return p.public_key == publicKey; });
  if (peer != peers.end()) {
    for (const auto& p : prefixes) {
      auto cidr = CanonicalCIDR(p);
      if (!cidr) {
        textlog::Error("failed to parse the new resolved ip:%s, err:%s", p, cidr.error().Message());
        continue;
      }
      peer->allowed_ips.push_back(*cidr);
      carried.push_back(p);
    }
    peer->replace_allowed_ips = true;
  }
  if (auto err = c_->wgClient.ConfigureDevice(c_->deviceName, c_->wireguardConfig)) {
    textlog::Error("failed to configure wireguard device %s, err: %s", c_->deviceName, err.Message());
  }
  return carried;
}

// ---- After a set-up: the cached addresses again ----

void provider::evaluateWgConfigAndFqdnCache(const std::vector<EnduserFacingVantorInfo>& vantors) {
  c_->fqdnIPCache->PruneFqdnCache(vantors);
  lockedUpdateAllowedIPsAndIncDomainRoutes(c_->fqdnIPCache->GetIncDomainsAndIPList());
  for (const auto& [domain, addrs] : c_->fqdnIPCache->GetExcDomainAndIPList()) {
    std::vector<std::string> prefixes;
    for (const auto& a : addrs) prefixes.push_back(a + "/32");
    lockedAddExcDomainRoutes(prefixes, c_->gw.ip);
  }
}

void provider::lockedUpdateAllowedIPsAndIncDomainRoutes(const std::map<std::string, std::vector<std::string>>& domainIPs) {
  std::map<std::string, std::vector<std::string>> byKey;
  if (hasVantors(c_->tunnelConfig)) {
    for (const auto& v : *c_->tunnelConfig->Vantors) {
      if (!v.PublicDomains || !v.PublicDomains->Include || v.PublicDomains->Include->empty()) continue;
      std::vector<std::string> ips;
      for (const auto& d : *v.PublicDomains->Include) {
        auto it = domainIPs.find(d);
        if (it == domainIPs.end()) {
          textlog::Info("domain:%s has no entry in the cache, so skip", d);
          continue;
        }
        ips.insert(ips.end(), it->second.begin(), it->second.end());
      }
      byKey[v.WireguardPublicKey] = std::move(ips);
    }
  }
  std::vector<std::string> shown;
  for (const auto& [key, ips] : byKey) shown.push_back(fmt::format("{}:[{}]", key, fmt::join(ips, " ")));
  textlog::Info("Computed peer's ip list is %s", fmt::format("map[{}]", fmt::join(shown, " ")));

  bool appended = false;
  // Only addresses that a peer of this tunnel now carries are routed into
  // the device: one of a peer that is not found would go nowhere.
  std::vector<std::string> carried;
  for (auto& peer : c_->wireguardConfig.peers) {
    auto it = byKey.find(peer.public_key);
    if (it == byKey.end()) {
      textlog::Error("Skip peer WG config update, peer public key:%s not found", peer.public_key);
      continue;
    }
    for (const auto& ip : it->second) {
      auto cidr = CanonicalCIDR(ip + "/32");
      if (!cidr) {
        textlog::Error("Failed to parse the resolved ip:%s, err:%s, in fqdn cache", ip, cidr.error().Message());
        continue;
      }
      peer.allowed_ips.push_back(*cidr);
      appended = true;
      if (std::find(carried.begin(), carried.end(), ip) == carried.end()) carried.push_back(ip);
    }
    peer.replace_allowed_ips = true;
  }
  if (!appended) {
    textlog::Info("Allowed ip was not updated");
    return;
  }
  if (auto err = c_->wgClient.ConfigureDevice(c_->deviceName, c_->wireguardConfig)) {
    textlog::Error("Failed to configure wireguard device %s, err: %s", c_->deviceName, err.Message());
  }
  for (const auto& ip : carried) {
    textlog::Info("add ip route for resolved ip address:%s from fqdn cache", ip);
    routeIntoTunnel(*c_, ip, "route add failed, ip: %s err: %s");
  }
}

// ---- Tear-down and leftovers ----

void provider::lockedDelIncDomainRoutes(const std::vector<std::string>& addrs, const std::string& device) {
  for (const auto& a : addrs) {
    if (auto err = c_->routes->RemoveDeviceRoute(a, device)) {
      textlog::Warn("Include domain route delete failed for CIDR:%s, device:%s", a, device);
    }
  }
}

void provider::lockedDelExcDomainRoutes(const std::vector<std::string>& addrs, const std::string& gateway) {
  for (const auto& a : addrs) {
    if (auto err = delRouteViaGW(a)) textlog::Warn("Exclude domain route delete failed for CIDR:%s, gateway:%s", a, gateway);
  }
}

void provider::DelFromExcRouteStore() {
  std::unique_lock l(c_->mu);
  textlog::Info("Deleting route from exclude store");
  (void)c_->excRStore->Delete([](const std::string& dst) { return delRouteViaGW(dst); });
}

// ---- Background clean-up of the domain cache ----

std::chrono::milliseconds provider::dnsCacheCleanupRun() {
  std::unique_lock l(c_->mu);
  textlog::Info("background dns cache cleanup triggered");
  const auto& t = c_->timings;
  if (c_->tunnelConfig) {
    textlog::Info("background dns cache cleanup will run in next 20 minutes, tunnel is active");
    return t.dnsCacheCleanupTunnelUp;
  }
  if (!c_->fqdnIPCache->dnsCacheCleanup(t.dnsCacheCleanupBudget.count())) {
    textlog::Info("background dns cache cleanup did not complete, run again in next 5 minutes");
    return t.dnsCacheCleanupRetry;
  }
  return t.dnsCacheCleanupEvery;
}

void provider::BgDnsCacheCleanup(const context::Context& stop) {
  textlog::Info("background dns cache cleanup start");
  auto delay = c_->timings.dnsCacheCleanupEvery;
  while (!stop.WaitFor(delay)) {
    // A run that fails is logged; the clean-up goes on at the usual period.
    delay = c_->timings.dnsCacheCleanupEvery;
    panicCrash([&] { delay = dnsCacheCleanupRun(); });
    textlog::Info("background dns cache cleanup will be triggered after:%.0f minutes",
                  std::chrono::duration<double, std::ratio<60>>(delay).count());
  }
  textlog::Info("background dns cache cleanup exiting");
}

// ---- Hand-overs and application discovery (their owners lock themselves) ----

void provider::VntFQDNsHandler(const std::vector<std::string>& names) { c_->vntFQDNs->FQDNHandler(names); }

errors::Error provider::RestoreVntFQDNsFromFile() { return c_->vntFQDNs->RestoreFQDNsFromFile(); }

void provider::URLFilterExcDomainsHandler(const URLFilterExcDomains& domains) {
  if (!c_->dnsManager) {
    textlog::Error("dns manager was not enabled, bypass domain api was called:%s", describe(domains));
    return;
  }
  c_->dnsManager->UpdateExcDomains(domains);
}

std::map<std::string, std::vector<std::string>> provider::GetAppDiscoveryDomainList() {
  // Read and emptied in one step: nothing recorded in between is lost.
  return c_->appDiscoveryCache->TakeDomainList();
}

std::map<std::string, int64_t> provider::GetAppDiscoveryDomainAccessTimes() {
  return c_->appDiscoveryCache->TakeAccessTimes();
}

errors::Error provider::SetAppDiscoveryDomainBloomFilter(const std::string& serialised) {
  return c_->appDiscoveryCache->SetBloomFilter(serialised);
}

// ---- Served by this service's own features ----

bool provider::IsFQDNServedByVlmFeatures(const std::string& host) {
  if (!c_->urlFilterProxyRunning.load()) {
    textlog::Error("local proxy is not enabled, fqdn:%s", host);
    return false;
  }
  // No test below runs under the provider's lock: the last one resolves.
  if (c_->dnsManager && c_->dnsManager->MatchFQDNWithSearchDomains(host)) return true;
  if (c_->dnsManager && c_->dnsManager->MatchExcDomains(host, true)) return true;
  if (matchFqdnWithTunnelDomains(host)) return true;
  return c_->vntFQDNs->MatchFQDNWithResolvedFQDNIPs(host);
}

bool provider::matchFqdnWithTunnelDomains(const std::string& host) {
  // The snapshot is the tunnel configuration as the lock would show it,
  // without waiting behind a set-up.
  auto cfg = c_->tunnelSnapshot.load();
  if (!hasVantors(cfg)) return false;
  for (const auto& v : *cfg->Vantors) {
    if (v.Domains && isSubDomain(*v.Domains, host)) {
      textlog::Info("URL-Filter: domain:%s matched tunnel private domains", host);
      return true;
    }
    if (servicetunnel::HasPublicDomains(v) && v.PublicDomains->Include && isSubDomain(*v.PublicDomains->Include, host)) {
      textlog::Info("URL-Filter: domain:%s matched tunnel public include domains", host);
      return true;
    }
  }
  return false;
}

}  // namespace vek::wgs
