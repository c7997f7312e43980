// Gateway and primary-DNS changes: what the provider re-applies when the
// host moves to another network.
#include "cmd/vekwgs/netcmd.h"
#include "cmd/vekwgs/desktop_proxy.h"
#include "cmd/vekwgs/provider_impl.h"
#include "gopkg/arping/arping.h"

namespace vek::wgs {

bool provider::DidGWChange(const GWInfo& gw) const {
  if (c_->gw.ifIndex.empty()) return true;
  return lockedGatewayMoved(gw);
}

bool provider::lockedGatewayMoved(const GWInfo& gw) const {
  return c_->gw.ifIndex != gw.ifIndex || c_->gw.ip != gw.ip;
}

std::string provider::lookUpGatewayMAC(const std::string& ip) {
  if (ip.empty()) return {};
  auto mac = arping::Ping(ip, c_->timings.arpTimeout);
  if (!mac) {
    textlog::Info("gateway MAC address of %s not found, err:%s", ip, mac.error().Message());
    return {};
  }
  return *mac;
}

void provider::lockedRecordGatewayMAC(const std::string& ip, const std::string& mac) {
  c_->gwHW = {c_->gw.ifIndex, ip, mac};
}

bool provider::lockedGatewayMACChanged(const GWInfo& gw, const std::string& mac) const {
  // Only a MAC known before and found now, for the same address on the same
  // device, tells another router at the same address.
  const auto& known = c_->gwHW;
  return !mac.empty() && !known.mac.empty() && known.ip == gw.ip && known.ifIndex == gw.ifIndex && known.mac != mac;
}

void provider::ProcessDnsChangeEvent(const DnsConfig&) {
  textlog::Info("[DNS event]: process dns change event");
  std::unique_lock l(c_->mu);
  auto gw = getGWInfo();
  if (!gw) {
    c_->dnsManager->SetDnsEventSkipped(true);
    textlog::Warn("[DNS event]: failed to determine gateway details, err:%s", gw.error().Message());
    return;
  }
  if (auto err = lockedProcessPrimaryDnsChange(*gw, "DNS event")) {
    textlog::Error("failure while processing dns change event %s", err.Message());
  }
  lockedRestartVEKProxyIfDue(l, "DNS event");
}

void provider::ProcessGWChangeEvent(const GWInfo&) {
  textlog::Info("[Gateway event]: process gateway change event");
  std::unique_lock l(c_->mu);
  auto gw = getGWInfo();
  if (!gw) {
    textlog::Warn("[Gateway event]: failed to determine gateway details, err:%s", gw.error().Message());
    return;
  }
  if (gw->ip.empty()) {
    textlog::Warn("[Gateway event]: skipped, gateway is empty");
    return;
  }
  // Another network on the same link can keep the gateway's address: the
  // router's MAC then tells the change, which is what the trusted-network
  // rule goes by. It is looked up only while that rule is configured.
  bool macChanged = false;
  if (lockedTrustedRuleConfigured()) {
    auto mac = lookUpGatewayMAC(gw->ip);
    macChanged = lockedGatewayMACChanged(*gw, mac);
    if (macChanged) {
      textlog::Info("[Gateway event]: gateway MAC address changed, previous/new:%s / %s", c_->gwHW.mac, mac);
    }
  }
  if (!DidGWChange(*gw) && !macChanged && !c_->dnsManager->DnsEventSkipped()) {
    textlog::Info("[Gateway event]: skip exclude route updation, default route did not change, gw:%s",
                  fmt::format("{}", *gw));
    return;
  }
  (void)lockedProcessPrimaryDnsChange(*gw, "GW event", macChanged);
  lockedRestartVEKProxyIfDue(l, "GW event");
}

void provider::lockedRestartVEKProxyIfDue(std::unique_lock<std::shared_mutex>& held, const std::string& event) {
  if (!c_->vekProxyRestartDue) return;
  c_->vekProxyRestartDue = false;
  if (!vekProxyConfigured(c_->bConfig)) return;
  textlog::Info("[VEKProxy] configuring pac configuration for new network service");
  if (auto err = lockedHandleVEKProxy(held, c_->bConfig.VEKProxyCfg, urlFilterPACURL(c_->bConfig)))
    textlog::Error("[%s]: %s", event, err.Message());
  // The proxy's settings and the remembered desktop setting may have changed.
  if (auto err = saveConfigToFile()) {
    textlog::Error("[%s]: Failed to save configuration to file to reconfigure, err: %s ", event, err.Message());
  }
}

errors::Error provider::lockedProcessPrimaryDnsChange(const GWInfo& gw, const std::string& event, bool macChanged) {
  c_->dnsManager->SetDnsEventSkipped(false);
  const DnsConfig previous = c_->dnsManager->GetPrimaryDnsConfig();
  const bool gatewayChanged = lockedGatewayMoved(gw) || macChanged;
  if (!c_->dnsManager->VerifyPrimaryDnsUpdate()) {
    if (!gatewayChanged) {
      // The primary settings are as they were, but a link that must resolve
      // through the DNS proxy got servers of its own (by hand, or another
      // program pushing the same values again): it is taken back, and what
      // it was given is remembered for the give-back.
      if (c_->dnsManager->HostDnsDiverted() && lockedHostDnsTakeOverWanted()) {
        textlog::Info("[%s]: host DNS no longer points at the DNS Proxy, take it over again", event);
        errors::Error result = lockedTakeOverHostDns(event);
        if (auto err = saveConfigToFile()) {
          textlog::Error("[%s]: Failed to save configuration to file to reconfigure, err: %s ", event, err.Message());
        }
        return result;
      }
      textlog::Info("[%s]: No change in Primary DNS, ignore the event", event);
      return {};
    }
    // A new gateway on the same link keeps the primary DNS settings; what
    // goes via the gateway must still follow it.
    textlog::Info("[%s]: No change in Primary DNS, but the gateway changed", event);
  }
  errors::Error result = lockedApplyNetworkChange(gw, event, previous);
  // Every way out of the above ends with these two steps.
  if (lockedTrustedRuleConfigured()) {
    textlog::Info("[%s]: Configure Trusted Network Service Tunnel", event);
    auto trusted = checkGWHWAddrIsTrusted();
    if (!trusted) {
      textlog::Error("[%s]: Failed to configure Trusted Network with Service Tunnel %s", event,
                     trusted.error().Message());
    } else {
      lockedHandleTrustedNWTunnel(*trusted);
    }
  }
  if (auto err = saveConfigToFile()) {
    textlog::Error("[%s]: Failed to save configuration to file to reconfigure, err: %s ", event, err.Message());
  }
  return result;
}

errors::Error provider::lockedApplyNetworkChange(const GWInfo& gw, const std::string& event, const DnsConfig& previous) {
  if (lockedGatewayMoved(gw)) {
    textlog::Info("[%s]: Gateway info changed, previous/new:%s / %s", event, fmt::format("{}", c_->gw),
                  fmt::format("{}", gw));
    if (gw.ifIndex != c_->gw.ifIndex && c_->bConfig.URLFilterCfg) {
      if (c_->bConfig.URLFilterCfg->IsURLFilterEnabled) {
        if (auto err = DisablePAC())
          textlog::Error("[%s]: PAC configuration deletion failed on previous interface:%s, err:%s", event,
                         c_->gw.ifIndex, err.Message());
      }
      if (auto err = lockedConfigurePAC(c_->bConfig.URLFilterCfg)) textlog::Error("[%s]: %s", event, err.Message());
    }
    if (gw.ifIndex != c_->gw.ifIndex && vekProxyConfigured(c_->bConfig)) {
      textlog::Info("[VEKProxy] deleting pac configuration for interface: %s", c_->gw.ifIndex);
      lockedCleanupVEKProxyConfig();
      // Started again once the change is applied, with the lock released
      // while its upstream PAC is fetched.
      c_->vekProxyRestartDue = true;
    }
    c_->gw = gw;
    lockedReconfigureExcRoutesGW(event);
  }
  if (c_->tunnelConfig && c_->tunnelConfig->Vantors && !c_->tunnelConfig->Vantors->empty()) {
    reconfigureExcRoutesForDnsServer(event, previous);
  }
  const bool tunnelNamesServers = c_->tunnelConfig && servicetunnel::NamesDNSServers(*c_->tunnelConfig);
  if (!lockedDnsFilterOn() && !tunnelNamesServers) {
    textlog::Warn("[%s]: Internet Threat Protection DNS servers are not enabled, skip host DNS take over", event);
    return {};
  }
  if (!c_->dnsProxy) {
    textlog::Error("[%s]: DNS Proxy is not running", event);
    return {};
  }
  errors::Error result = lockedTakeOverHostDns(event);
  if (lockedDnsFilterOn() && c_->dnsFilterHandler) {
    auto primary = c_->dnsManager->GetPrimaryDnsConfig();
    auto local = dns::JoinHostPorts(primary.Nameservers.value_or(std::vector<std::string>{}), 53);
    if (!local.empty()) {
      textlog::Info("[%s]: Update DNS Proxy with the new primary DNS, %s", event, quotedList(local));
      if (auto err = c_->dnsFilterHandler->UpdateLocalNameServers(local))
        textlog::Error("[%s]: %s", event, err.Message());
    }
  }
  if (auto err = lockedRecheckSwgAgent(event)) result = err;
  return result;
}

bool provider::lockedHostDnsTakeOverWanted() const {
  const bool tunnelNamesServers = c_->tunnelConfig && servicetunnel::NamesDNSServers(*c_->tunnelConfig);
  return (lockedDnsFilterOn() || tunnelNamesServers) && c_->dnsProxy;
}

errors::Error provider::lockedTakeOverHostDns(const std::string& event) {
  // The links' own settings just read are on disk before any link is
  // pointed at the proxy, so that a kill in between is undone by the next
  // start.
  if (auto err = saveConfigToFile())
    textlog::Error("[%s]: Failed to save configuration to file to reconfigure, err: %s ", event, err.Message());
  if (auto err = c_->dnsManager->ReconfigureHostDns())
    return errors::Errorf("[{}]: Failed to reconfigure host configuration, err: {} ", event, err.Message());
  return {};
}

void provider::lockedReconfigureExcRoutesGW(const std::string& event) {
  textlog::Info("[%s]: process gateway change for exclude routes", event);
  if (!c_->tunnelConfig) {
    textlog::Info("[%s]: exclude routes updation not required, service tunnel is not connected", event);
    return;
  }
  if (c_->gw.ip.empty()) {
    textlog::Info("[%s]: event ignored, gateway not set", event);
    return;
  }
  if (c_->tunnelConfig->Vantors) {
    for (const auto& v : *c_->tunnelConfig->Vantors) {
      if (!v.PublicCIDRs || !v.PublicCIDRs->Exclude) continue;
      for (const auto& c : *v.PublicCIDRs->Exclude) {
        // Only routes this service added: one the host had already is
        // left as it is.
        if (auto err = c_->routes->UpdateViaGateway(c, c_->gw.ip)) {
          textlog::Error("[%s]: exclude CIDR route update failed, CIDR:%s, gateway ip:%s, err:%s", event, c, c_->gw.ip,
                         err.Message());
        }
      }
    }
  }
  for (const auto& [domain, ips] : c_->fqdnIPCache->GetExcDomainAndIPList()) {
    for (const auto& ip : ips) {
      if (auto err = updateRouteViaGW(ip + "/32", c_->gw.ip))
        textlog::Error("[%s]: exclude CIDR cache route update failed, ip:%s, gateway ip:%s, err:%s", event, ip,
                       c_->gw.ip, err.Message());
    }
  }
  if (lockedDnsFilterOn()) {
    for (const auto& ip : c_->blockPageAddrs) {
      if (auto err = c_->routes->UpdateViaGateway(ip + "/32", c_->gw.ip))
        textlog::Warn("[%s]: block page route update failed, ip:%s, gateway ip:%s, err:%s", event, ip, c_->gw.ip,
                      err.Message());
    }
  }
  lockedReconfigurePinnedRoutesGW(event);
}

void provider::lockedReconfigurePinnedRoutesGW(const std::string& event) {
  // The routes that keep the vantor endpoints outside the tunnel follow the
  // gateway too.
  std::vector<std::string> pins;
  for (const auto& c : c_->routes->Changes())
    if (c.role == "endpoint" && !c.route.gateway.empty() && c.route.gateway != c_->gw.ip) pins.push_back(c.route.dst);
  for (const auto& dst : pins) {
    if (auto err = c_->routes->UpdateViaGateway(dst, c_->gw.ip)) {
      textlog::Error("[%s]: exclude CIDR route update failed, CIDR:%s, gateway ip:%s, err:%s", event, dst, c_->gw.ip,
                     err.Message());
    }
  }
}

void provider::reconfigureExcRoutesForDnsServer(const std::string& event, const DnsConfig& previous) {
  if (previous.Nameservers)
    for (const auto& ns : *previous.Nameservers) deleteRouteToDnsServer(ns, c_->routes.get());
  auto current = c_->dnsManager->GetPrimaryDnsConfig();
  if (current.Nameservers)
    for (const auto& ns : *current.Nameservers) configureRouteToDnsServer(ns, c_->gw, c_->routes.get());
}

}  // namespace vek::wgs
