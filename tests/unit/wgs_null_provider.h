// A provider with nothing behind it, for tests of the control API: every
// operation answers an empty record. Tests override what they look at. The
// same for a DNS manager.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/vekwgs/provider.h"
#include "tests/unit/wgs_quiet_dns_manager.h"

namespace testutil {

using namespace vek::wgs;

// Answers each call with a fixed value and keeps no state, so calls may come in any order and a
// setter never changes what its getter returns. Configuration passed to the handlers is dropped
// unread. A test derives from this class and overrides just the calls it watches. As each method
// is marked override, a changed signature in Provider stops the build here instead of leaving a
// method that no longer takes part in dispatch.
class NullProvider : public Provider {
 public:
  void VntFQDNsHandler(const std::vector<std::string>&) override {}
  void BgDnsCacheCleanup(const context::Context&) override {}
  bool CheckCPortalDetected() override { return false; }
  void CleanupConfigs() override {}
  // An empty Error tests as false, which means success. The restore calls and the bloom filter
  // setter answer the same way.
  errors::Error Close() override { return {}; }
  // The one call that reports a failure: there is no device to hand out, and an error spares
  // callers a success that holds a null pointer.
  Result<std::shared_ptr<WgDevice>> CreateWg(const context::Context&) override { return Fail(errors::New("none")); }
  void DelFromExcRouteStore() override {}
  void DelTunnelsByConfig(const EndUserServiceTunnelConfig&) override {}
  void DeleteTunnels() override {}
  std::map<std::string, int64_t> GetAppDiscoveryDomainAccessTimes() override { return {}; }
  std::map<std::string, std::vector<std::string>> GetAppDiscoveryDomainList() override { return {}; }
  BaseConfig GetBaseConfig() override { return {}; }
  ContinuousPingConfig GetContinuousPing() override { return {}; }
  EndUserServiceTunnelConfig GetServiceTunnelConfig() const override { return {}; }
  bool GetSwgAgentNotReachable() const override { return false; }
  // Not empty, unlike the other text answers.
  std::string GetWgDeviceName() const override { return "wg0"; }
  JsonErrResponse HandleBaseConfig(const BaseConfig&) override { return {}; }
  BaseConfigStatusResponse HandleBaseConfigStatus() override { return {}; }
  // The same pair the real provider reports before a tunnel is set up.
  TunnelStatusResponse HandleTunnelStatus() const override { return {"NotConfigured", ""}; }
  JsonErrResponse HandleWebTunnel(const WebTunnelConfig&) override { return {}; }
  bool IsVEKHttpProxyRunning() override { return false; }
  bool IsVEKProxyEnabled() override { return false; }
  bool IsDnsFilterEnabled() override { return false; }
  bool IsDnsServerConfigured() override { return false; }
  bool IsFQDNServedByVlmFeatures(const std::string&) override { return false; }
  void ProcessDnsChangeEvent(const DnsConfig&) override {}
  void ProcessGWChangeEvent(const GWInfo&) override {}
  void ProcessNewFqdnIPList(const std::string&, const std::vector<std::string>&) override {}
  errors::Error RestoreVntFQDNsFromFile() override { return {}; }
  errors::Error RestoreBaseConfigFromFile() override { return {}; }
  errors::Error SetAppDiscoveryDomainBloomFilter(const std::string&) override { return {}; }
  void SetCPortalStatus(bool) override {}
  // The interval is not kept, so GetContinuousPing still answers a default record after this.
  JsonErrResponse SetContinuousPing(const ContinuousPingConfig&) override { return {}; }
  void SetSwgAgentNotReachable(bool) override {}
  JsonErrResponse SetupTunnels(const EndUserServiceTunnelConfig&) override { return {}; }
  void URLFilterExcDomainsHandler(const URLFilterExcDomains&) override {}
};

// The DNS manager that touches nothing of the host.
using NullDnsManager = QuietDnsManager;

}  // namespace testutil
