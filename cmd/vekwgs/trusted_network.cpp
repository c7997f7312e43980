// Trusted networks: the trusted gateway set, the gateway MAC check, the
// always-on configuration file and the action taken when the rule is
// evaluated. Everything here expects the provider's lock for writing.
#include <unistd.h>

#include <cerrno>

#include "base/fileutil/fileutil.h"
#include "cmd/vekwgs/provider_impl.h"
#include "gopkg/arping/arping.h"

namespace vek::wgs {

// Applies the trusted-network part of a configuration. A non-empty MAC list replaces the trusted
// set and leaves the always-on file alone; an absent or empty list drops the set, the saved
// configuration in memory and the file together, so that none outlives the rule.
void provider::lockedUpdateTrustedNWHWAddress(const BaseConfig& cfg) {
  if (cfg.TrustedNetworksCfg && cfg.TrustedNetworksCfg->MacAddresses && !cfg.TrustedNetworksCfg->MacAddresses->empty()) {
    lockedInitTrustedNWHWAddress(*cfg.TrustedNetworksCfg->MacAddresses);
    return;
  }
  textlog::Info("trusted network not configured");
  c_->trustedRoutersHWAddrMap.clear();
  c_->savedAlwaysONTunnelConfig = nullptr;
  deleteAlwaysONTunnelConfig();
}

void provider::lockedInitTrustedNWHWAddress(const std::vector<std::string>& macs) {
  std::vector<std::string> quoted;
  // Dumping as JSON quotes and escapes each address, so odd characters in the configuration cannot
  // break up the log entry.
  for (const auto& m : macs) quoted.push_back(json::Dump(json::Value(m)));
  textlog::Info("new trusted router hardware addresses:%s", fmt::format("[{}]", fmt::join(quoted, " ")));
  std::set<std::string> set;
  for (const auto& m : macs) {
    // Addresses are stored in the form ParseMAC returns, because the later lookup is an exact
    // string match. An invalid entry is logged and skipped without rejecting the others.
    auto canon = arping::ParseMAC(m);
    if (!canon) {
      textlog::Info("trusted network hardware address is invalid, %s", m);
      continue;
    }
    set.insert(*canon);
  }
  // The new set replaces the old one whole, so addresses dropped from the configuration stop being
  // trusted. If no entry was valid the set is empty, and checkGWHWAddrIsTrusted then answers
  // false.
  c_->trustedRoutersHWAddrMap = std::move(set);
}

// Looks at the configuration, not at the parsed set, so a list holding only invalid addresses
// still counts as configured here.
bool provider::lockedTrustedRuleConfigured() const {
  const auto& tn = c_->bConfig.TrustedNetworksCfg;
  return tn && tn->MacAddresses && !tn->MacAddresses->empty() && tn->DisableServiceTunnel;
}

// Has three outcomes: true for a trusted gateway, false for an untrusted one or an empty set, and
// an error when the gateway or its MAC cannot be determined. Callers must keep the error apart
// from false.
Result<bool> provider::checkGWHWAddrIsTrusted() {
  if (c_->trustedRoutersHWAddrMap.empty()) {
    textlog::Info("trusted router hardware address is not set");
    return false;
  }
  // The gateway is looked up only when none is recorded, and the result is kept in c_->gw for
  // later calls.
  if (c_->gw.ip.empty()) {
    auto gw = getGWInfo();
    if (!gw) {
      textlog::Warn("failed to determine gateway details, err:%s", gw.error().Message());
      return Fail(gw.error());
    }
    textlog::Info("missing gateway information, while checking for trusted router, gw:%s", fmt::format("{}", *gw));
    c_->gw = *gw;
  }
  return matchGWHWAddrToTrustedNWHWAddrs(c_->gw.ip);
}

// Asks the gateway for its MAC over ARP, waiting up to the configured timeout, and looks the
// answer up in the trusted set.
Result<bool> provider::matchGWHWAddrToTrustedNWHWAddrs(const std::string& gwIP) {
  auto mac = arping::Ping(gwIP, c_->timings.arpTimeout);
  if (!mac) {
    textlog::Error("%s", mac.error().Message());
    return Fail(mac.error());
  }
  if (mac->empty()) {
    textlog::Error("zero length MAC address");
    return Fail(errors::New("zero length MAC address"));
  }
  textlog::Info("[AlwaysON] network gateway MAC address:%s", *mac);
  // Recorded before the comparison, so the MAC is noted for untrusted gateways as well.
  lockedRecordGatewayMAC(gwIP, *mac);
  if (c_->trustedRoutersHWAddrMap.count(*mac)) {
    textlog::Info("[AlwaysON] gateway MAC address matched the trusted router mac address: %s, skip starting the tunnel",
                  *mac);
    return true;
  }
  return false;
}

// Compares the wanted state with the current one: trusted and up disconnects, untrusted and down
// connects, and the other two pairs skip. The always-on file is read first, so without a usable
// configuration even a disconnect is not carried out.
void provider::lockedHandleTrustedNWTunnel(bool trusted) {
  auto cfg = getAlwaysONTunnelConfig();
  if (!cfg) {
    textlog::Warn("%s", cfg.error().Message());
    return;
  }
  if (!cfg->Vantors || cfg->Vantors->empty()) {
    textlog::Warn("always on tunnel configuration is invalid, it has no vantors");
    return;
  }
  // Saved before the action is chosen, so it is refreshed on a skip too; the connect branch sets
  // up the tunnels from this copy.
  c_->savedAlwaysONTunnelConfig = std::make_shared<const EndUserServiceTunnelConfig>(*cfg);
  const bool up = c_->tunnelConfig != nullptr;
  std::string action;
  if (trusted && up) {
    textlog::Info("tunnel connected in trusted network, disconnect it");
    action = "disconnect";
  } else if (trusted) {
    textlog::Info("tunnel not connected in trusted network, nothing to do");
    action = "skip";
  } else if (!up) {
    textlog::Info("tunnel not connected, connect it");
    action = "connect";
  } else {
    textlog::Info("tunnel connected, nothing to do");
    action = "skip";
  }
  if (action == "skip") {
    textlog::Info("trusted network configuration was skipped");
  } else if (action == "connect") {
    (void)lockedSetupTunnels(*c_->savedAlwaysONTunnelConfig);
  } else {
    lockedDeleteTunnels();
  }
}

// A null configuration is a successful no-op that leaves an existing file as it is.
errors::Error provider::storeAlwaysONTunnelConfig(const EndUserServiceTunnelConfig* cfg) {
  if (!cfg) return {};
  textlog::Info("saving the always on tunnel configuration, service tunnel id:%s", cfg->ServiceTunnelID);
  auto text = json::Marshal(*cfg, " ");
  if (!text) return errors::Errorf("failed to marshal alwayson config {}", text.error());
  // The atomic write keeps a reader from seeing half a file, and mode 0600 limits access to the
  // owner.
  if (auto err = fileutil::WriteFileAtomic(c_->alwaysOnPath, *text, {.mode = 0600})) {
    return errors::Errorf("failed to write alwayson config to file {}", err);
  }
  return {};
}

// An empty file gets its own error instead of a JSON parse failure.
Result<EndUserServiceTunnelConfig> provider::getAlwaysONTunnelConfig() {
  auto text = fileutil::ReadFile(c_->alwaysOnPath);
  if (!text) return Fail(errors::Errorf("failed to read alwayson configs from file {}", text.error()));
  if (text->empty()) return Fail(errors::New("always on config not present in the file"));
  EndUserServiceTunnelConfig cfg;
  if (auto err = json::Unmarshal(*text, cfg)) {
    return Fail(errors::Errorf("failed to unmarshal trusted routers HW address {}", err));
  }
  return cfg;
}

// Failure is only logged, so callers carry on; a file that was already absent also ends in the
// warning.
void provider::deleteAlwaysONTunnelConfig() {
  if (unlink(c_->alwaysOnPath.c_str()) == 0) {
    textlog::Info("Always On config file deleted");
  } else {
    textlog::Warn("failed to delete the always on config file: %s", fileutil::SysError("remove", c_->alwaysOnPath, errno).Message());
  }
}

}  // namespace vek::wgs
