// A DNS manager for provider tests that touches nothing of the host: every
// operation succeeds and reports no settings. Tests override what they watch.
#pragma once

#include "cmd/vekwgs/provider.h"

namespace testutil {

class QuietDnsManager : public vek::wgs::DnsManager {
 public:
  using DnsConfig = vek::wgs::DnsConfig;
  using EndUserServiceTunnelConfig = vek::wgs::EndUserServiceTunnelConfig;
  using Error = ::errors::Error;

  DnsConfig GetPrimaryDnsConfig() override { return {}; }
  std::optional<std::vector<DnsConfig>> GetHostInterfacesDnsConfig() override { return std::nullopt; }
  void InitHostDnsDetails(const std::optional<std::vector<DnsConfig>>&, const std::optional<DnsConfig>&) override {}
  bool VerifyPrimaryDnsUpdate() override { return false; }
  Error SetDnsConfig(const EndUserServiceTunnelConfig&, const std::string&) override { return {}; }
  Error DelDnsConfig(const std::string&) override { return {}; }
  Error ReconfigureHostDns() override { return {}; }
  Error ResetHostDns() override { return {}; }
  void SetDnsEventSkipped(bool) override {}
  bool DnsEventSkipped() override { return false; }
  void StartPrimaryDnsWatcher() override {}
  void StopWatcher() override {}
};

}  // namespace testutil
