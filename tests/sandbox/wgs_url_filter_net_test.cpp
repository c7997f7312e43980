// URL filtering and hosted websites across a restart of the service and
// across network changes, against the real systemd-resolved beside the
// URL-filter peers: the saved configuration restored by a new provider after
// a clean stop and after a killed run, a restore whose port is taken, the
// desktop PAC put back when the default route moves to another device, and
// the agent flagged unreachable and checked at once after a primary-DNS
// change.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/vekwgs/dns_manager.h"
#include "cmd/vekwgs/netcmd.h"
#include "cmd/vekwgs/provider.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/wgs_url_filter_world.h"

namespace {

using namespace urlfilter_world;

class WgsURLFilterNet : public sandbox::ResolvedLinksTest, protected World {
 protected:
  void SetUp() override {
    sandbox::ResolvedLinksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    BuildWorld(resolved_->BinDir() + ":");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "d0"}));
    ASSERT_FALSE(wgs::osSpecificInit("wg0"));
    mgr_.resolverFiles = {dir_ + "/resolv.conf"};
    for (const auto& f : mgr_.resolverFiles) WriteFile(f, "nameserver 127.0.0.53\n");
    mgr_.settleDelay = 50ms;
    mgr_.leaseFile = dir_ + "/dhclient.leases";
    mgr_.excDomainsPath = dir_ + "/urlfilter_excdomains";
    ASSERT_TRUE(resolved_->Ctl({"dns", "d0", "198.18.0.53"}));
  }

  void TearDown() override {
    for (auto& p : providers_) {
      p->CleanupConfigs();
      (void)p->Close();
    }
    providers_.clear();
    TearDownWorld(HasFailure());
    sandbox::ResolvedLinksTest::TearDown();
  }

  wgs::ProviderParts Parts() const {
    auto parts = WorldParts();
    parts.dnsManager = wgs::newDnsManager(nullptr, mgr_);
    // The DNS filter's probes stay on this machine.
    parts.filterOptions.firstProbe = 300ms;
    parts.filterOptions.retryInterval = 300ms;
    parts.filterOptions.clientTimeout = 1s;
    parts.filterOptions.cportal.probeHost = "127.0.0.41";
    parts.filterOptions.cportal.probeTimeout = 1s;
    parts.filterOptions.cportal.resolveTimeout = 1s;
    parts.dnsProxyTiming.bindRetryPause = 50ms;
    parts.dnsProxyTiming.shutdownDeadline = 1s;
    return parts;
  }

  // A provider of this run of the service; cleaned up with the test.
  std::shared_ptr<wgs::Provider> Start(const wgs::ProviderParts& parts) {
    auto p = wgs::NewProvider("wg0", nullptr, nullptr, parts);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return nullptr;
    providers_.push_back(*p);
    return *p;
  }
  // Ends a provider as a clean stop of the service does.
  void Stop(std::shared_ptr<wgs::Provider>& p) {
    p->CleanupConfigs();
    (void)p->Close();
    std::erase(providers_, p);
    p.reset();
  }

  // URL filtering is restored only together with DNS filtering.
  wgs::BaseConfig FilteringOn(uint16_t port) const {
    auto cfg = URLFiltering(port);
    cfg.IsDNSFilterEnabled = true;
    cfg.ExternalDeviceID = "00112233-4455-6677-8899-aabbccddeeff";
    cfg.Nameservers = std::vector<std::string>{"127.0.0.31"};
    return cfg;
  }

  bool HostDnsTakenOver() { return Show({"status", "d0"}).find("DNS Servers: 127.0.0.5") != std::string::npos; }

  // The local proxy on port chains through the agent with the device's token.
  void ExpectChained(uint16_t port) {
    const size_t before = ChainedFor("www.origin.test");
    auto body = Through(port, "https://www.origin.test/");
    ASSERT_TRUE(body) << "the URL-filtering proxy does not serve";
    EXPECT_NE(body->find("s_server"), std::string::npos);
    EXPECT_EQ(ChainedFor("www.origin.test"), before + 1);
  }

  // The default route moves from d0 to the origin's link, and the gateway
  // watcher reports it.
  void MoveDefaultRoute(wgs::Provider& p) {
    ASSERT_TRUE(
        sandbox::Check({"ip", "route", "replace", "default", "via", kOrigin, "dev", origin_->LocalInterface()}));
    p.ProcessGWChangeEvent({});
  }

  wgs::DnsManagerOptions mgr_;
  std::vector<std::shared_ptr<wgs::Provider>> providers_;
};

// After a clean stop the next start takes everything over again from the
// file: the proxy chains through the agent, the desktops point at the PAC,
// the host's DNS at the local DNS proxy.
TEST_F(WgsURLFilterNet, RestoreAfterACleanStopServesThroughTheAgent) {
  const uint16_t port = FreePort();
  auto first = Start(Parts());
  ASSERT_TRUE(first);
  auto resp = first->HandleBaseConfig(FilteringOn(port));
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  ASSERT_NO_FATAL_FAILURE(ExpectChained(port));
  Stop(first);
  ExpectDesktops("none", "");
  EXPECT_FALSE(HostDnsTakenOver());
  EXPECT_TRUE(PortFree(port));

  auto next = Start(Parts());
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->RestoreBaseConfigFromFile());
  EXPECT_TRUE(HostDnsTakenOver()) << Show({"status", "d0"});
  EXPECT_TRUE(next->HandleBaseConfigStatus().ITPConfigured);
  ExpectDesktops("auto", kPacURL);
  ASSERT_NO_FATAL_FAILURE(ExpectChained(port));
  // The same settings posted again change nothing.
  resp = next->HandleBaseConfig(FilteringOn(port));
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  ASSERT_NO_FATAL_FAILURE(ExpectChained(port));
}

// A run killed while it filtered: the start-up clean-up and the restore of
// the next run leave one proxy serving on the same port and the host's DNS
// taken over once.
TEST_F(WgsURLFilterNet, RestoreAfterAKilledRunServesThroughTheAgent) {
  const uint16_t port = FreePort();
  auto parts = Parts();
  auto killed = sandbox::KillAfter([&](const auto& killHere) {
    auto p = wgs::NewProvider("wg0", nullptr, nullptr, parts);
    if (!p) return 2;
    if ((*p)->HandleBaseConfig(FilteringOn(port)).error_code != 0) return 3;
    killHere();
    return 0;
  });
  ASSERT_FALSE(killed) << killed.Message();
  ASSERT_TRUE(HostDnsTakenOver());
  EXPECT_TRUE(PortFree(port));

  auto cleanup = Parts();
  cleanup.dnsManager = nullptr;  // the clean-up builds its own from the file
  wgs::DelTunnelsFromSavedConfig(dir_ + "/vwgsconfig", cleanup);
  EXPECT_FALSE(HostDnsTakenOver());

  // A user turned the proxy setting off meanwhile.
  SetGnome("ufbob", "mode", "none");
  auto next = Start(Parts());
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->RestoreBaseConfigFromFile());
  EXPECT_TRUE(HostDnsTakenOver());
  ExpectDesktops("auto", kPacURL);
  ASSERT_NO_FATAL_FAILURE(ExpectChained(port));
  EXPECT_TRUE(Eventually([&] { return !next->GetSwgAgentNotReachable(); }));
}

// The proxy's port is taken at start: the restore logs it and starts no
// proxy, no watcher and no desktop PAC pointing at nothing; the next post of
// the same settings starts them once the port is free.
TEST_F(WgsURLFilterNet, RestoreWhosePortIsTakenStartsNothingHalfway) {
  const uint16_t port = FreePort();
  {
    auto first = Start(Parts());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->HandleBaseConfig(FilteringOn(port)).error_code, 0);
    Stop(first);
  }
  uint16_t busy = port;
  int taken = ListenLoopback(busy);
  ASSERT_GE(taken, 0);
  const size_t seenBefore = agent_->Requests().size();
  LogLines log;
  auto next = Start(Parts());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->RestoreBaseConfigFromFile());
  EXPECT_TRUE(log.HasPrefix(
      "Restore Internet Threat Protection URL filtering config from file failed, err:failed to start local proxy"));
  ExpectDesktops("none", "");
  // No watcher checks the agent (it would every 300 ms).
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(agent_->Requests().size(), seenBefore);
  // DNS filtering does not depend on it.
  EXPECT_TRUE(next->HandleBaseConfigStatus().ITPConfigured);

  close(taken);
  auto resp = next->HandleBaseConfig(FilteringOn(port));
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  ExpectDesktops("auto", kPacURL);
  ASSERT_NO_FATAL_FAILURE(ExpectChained(port));
}

// The default route moves to another device: the URL-filter PAC goes back
// onto every desktop (also where a user or tool had changed it); an event
// for the same gateway changes nothing.
TEST_F(WgsURLFilterNet, GatewayDeviceChangeReinstallsTheURLFilterPAC) {
  const uint16_t port = FreePort();
  auto p = Start(Parts());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->HandleBaseConfig(URLFiltering(port)).error_code, 0);

  // First sight of the gateway (d0), then the same gateway again.
  p->ProcessGWChangeEvent({});
  SetGnome("ufalice", "mode", "none");
  SetGnome("ufbob", "autoconfig-url", "http://elsewhere.test/x.pac");
  p->ProcessGWChangeEvent({});
  EXPECT_EQ(Gnome("ufalice", "mode"), "'none'");
  EXPECT_EQ(Gnome("ufbob", "autoconfig-url"), "'http://elsewhere.test/x.pac'");

  // From d0 to the origin's link.
  ASSERT_NO_FATAL_FAILURE(MoveDefaultRoute(*p));
  ExpectDesktops("auto", kPacURL);
  ASSERT_NO_FATAL_FAILURE(ExpectChained(port));
}

// The same with hosted websites: the proxy restarts on its port, its /pac
// goes back onto the desktops and still sends other hosts where the earlier
// PAC did.
TEST_F(WgsURLFilterNet, GatewayDeviceChangeRestartsTheHostedWebsiteProxy) {
  const std::string upstream = DesktopsOnEarlierPac(kProxyingPac);
  ASSERT_FALSE(HasFailure());
  const uint16_t port = FreePort();
  const std::string ownPac = "http://127.0.0.1:" + std::to_string(port) + "/pac";
  auto p = Start(Parts());
  ASSERT_TRUE(p);
  auto resp = p->HandleBaseConfig(HostedSites(port));
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;

  p->ProcessGWChangeEvent({});  // first sight of d0
  SetGnome("ufalice", "mode", "none");
  ASSERT_NO_FATAL_FAILURE(MoveDefaultRoute(*p));
  EXPECT_TRUE(p->IsVEKHttpProxyRunning());
  ExpectDesktops("auto", ownPac);
  ExpectPacSends(ownPac, port, "PROXY 198.18.8.2:3128");
  EXPECT_EQ(Saved().SysProxyConfig.value_or(wgs::ProxyConfig{}).URL, upstream);
}

// New primary name servers: the agent counts as unreachable at once, so
// requests go direct, and the watcher checks it at once instead of at its
// next interval (a minute here): the flag clears as soon as the agent
// answers.
TEST_F(WgsURLFilterNet, PrimaryDnsChangeFlagsTheAgentAndChecksItAtOnce) {
  auto parts = Parts();
  parts.cportal.swgInterval = 60s;
  parts.cportal.swgRetry = 60s;
  const uint16_t port = FreePort();
  auto p = Start(parts);
  ASSERT_TRUE(p);
  auto resp = p->HandleBaseConfig(FilteringOn(port));
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  ASSERT_NO_FATAL_FAILURE(ExpectChained(port));
  ASSERT_FALSE(p->GetSwgAgentNotReachable());

  // The agent is gone when the network changes: requests go direct.
  agent_->Stop();
  ASSERT_TRUE(resolved_->Ctl({"dns", "d0", "198.18.0.99"}));
  p->ProcessDnsChangeEvent({});
  EXPECT_TRUE(p->GetSwgAgentNotReachable());
  auto body = Through(port, "https://www.origin.test/");
  ASSERT_TRUE(body) << "no direct way while the agent is gone";
  EXPECT_NE(body->find("s_server"), std::string::npos);

  // The agent is back; nothing checks it before the next change.
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(p->GetSwgAgentNotReachable());
  ASSERT_TRUE(resolved_->Ctl({"dns", "d0", "198.18.0.98"}));
  const auto changed = std::chrono::steady_clock::now();
  p->ProcessDnsChangeEvent({});
  EXPECT_TRUE(Eventually([&] { return !p->GetSwgAgentNotReachable(); }, 5s));
  std::printf("agent flag cleared %lld ms after the DNS event began\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - changed)
                                         .count()));
  ASSERT_NO_FATAL_FAILURE(ExpectChained(port));
  EXPECT_TRUE(HostDnsTakenOver());
}

}  // namespace
