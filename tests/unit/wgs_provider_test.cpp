// The tunnel service's provider without a device: construction, the
// lock-free readers, and the operations that only record and save.
#include "cmd/vekwgs/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/unit/test_util.h"
#include "tests/unit/wgs_quiet_dns_manager.h"

namespace {

using namespace vek::wgs;
using namespace std::chrono_literals;

// A DNS manager that can hold whoever asks for the primary settings (the
// provider asks while it holds its own lock, when it saves).
class GateDnsManager final : public testutil::QuietDnsManager {
 public:
  DnsConfig GetPrimaryDnsConfig() override {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return {};
  }

  void Close() {
    std::lock_guard l(mu);
    open = false;
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void WaitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  bool entered = false;
};

class WgsProvider : public testing::Test {
 protected:
  ProviderParts Parts() {
    ProviderParts p;
    p.logDir = dir.path().string();
    p.savedConfigPath = (dir.path() / "vwgsconfig").string();
    p.alwaysOnPath = (dir.path() / "alwayson_tunnel_config").string();
    p.dnsManager = dns;
    // No token files: the local proxies cannot start.
    p.tokenPaths = {(dir.path() / "hardware-id").string(), (dir.path() / "tokens.json").string()};
    return p;
  }
  std::shared_ptr<Provider> Make() {
    auto p = NewProvider("wg0", nullptr, nullptr, Parts());
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(nullptr);
  }
  StoredConfig Saved() {
    StoredConfig s;
    EXPECT_FALSE(retrieveConfigFromFile(s, (dir.path() / "vwgsconfig").string()));
    return s;
  }

  testutil::TempDir dir{"wgs-provider"};
  std::shared_ptr<GateDnsManager> dns = std::make_shared<GateDnsManager>();
};

TEST_F(WgsProvider, ConstructionOpensTheSideLogs) {
  testutil::ScopedUmask umask(022);
  auto p = Make();
  ASSERT_TRUE(p);
  for (const char* name : {"dnsactivity.log", "localproxy.log", "vekproxy.log"}) {
    EXPECT_EQ(testutil::Mode(dir.path() / name), 0644) << name;
  }
  EXPECT_TRUE(dnsActivityLogger());
  EXPECT_EQ(p->GetServiceTunnelConfig(), EndUserServiceTunnelConfig{});
  EXPECT_EQ(p->HandleTunnelStatus(), (TunnelStatusResponse{"NotConfigured", ""}));

  // A side log that cannot be opened stops the construction.
  auto parts = Parts();
  parts.logDir = (dir.path() / "missing").string();
  auto failed = NewProvider("wg0", nullptr, nullptr, parts);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("missing/dnsactivity.log"), std::string::npos) << failed.error().Message();
}

// The readers the DNS hooks use answer while an operation holds the lock.
TEST_F(WgsProvider, SnapshotReadersNeverWaitForTheLock) {
  auto p = Make();
  ASSERT_TRUE(p);
  dns->Close();
  auto holder = std::async(std::launch::async, [&] { return p->HandleBaseConfig(BaseConfig{}); });
  dns->WaitEntered();
  // The lock is held now; these must not wait for it.
  auto reader = std::async(std::launch::async, [&] {
    return std::make_tuple(p->GetServiceTunnelConfig(), p->HandleTunnelStatus(), p->GetWgDeviceName(),
                           p->IsDnsFilterEnabled(), p->IsDnsServerConfigured(), p->GetSwgAgentNotReachable());
  });
  bool answered = reader.wait_for(10s) == std::future_status::ready;
  dns->Open();
  holder.get();
  ASSERT_TRUE(answered);
  auto [cfg, status, name, filter, server, swg] = reader.get();
  EXPECT_EQ(status.Status, "NotConfigured");
  EXPECT_EQ(name, "wg0");
  EXPECT_FALSE(filter);
}

TEST_F(WgsProvider, BaseConfigIsRecordedAndSavedWhateverTheOutcome) {
  auto p = Make();
  ASSERT_TRUE(p);
  BaseConfig plain;
  plain.OrgName = "acme";
  auto r = p->HandleBaseConfig(plain);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(Saved().BConfig, plain);
  EXPECT_EQ(p->GetBaseConfig(), plain);
  EXPECT_TRUE(p->HandleBaseConfigStatus().IsOrgNameAvailable);

  // A feature that cannot start here (no DNS proxy address, no token file,
  // no hosted-website proxy) is refused with its code, and the
  // configuration is still what the file records, with the defaults the
  // steps fill in.
  struct Case {
    const char* name;
    BaseConfig cfg;
    int64_t code;
    std::optional<BaseConfig> saved = std::nullopt;  // cfg when empty
  };
  BaseConfig dnsFilter;
  dnsFilter.IsDNSFilterEnabled = true;
  dnsFilter.ExternalDeviceID = "dev-1";
  dnsFilter.Nameservers = std::vector<std::string>{"198.18.9.9"};
  BaseConfig urlFilter;
  urlFilter.URLFilterCfg = URLFilterDetails{true, "http://127.0.0.1/pac", "", "198.18.9.9:3128"};
  BaseConfig vekProxy;
  vekProxy.VEKProxyCfg = VEKProxyDetails{};
  vekProxy.VEKProxyCfg->HostedWebSites = std::vector<std::string>{"intranet.example"};
  BaseConfig urlFilterSaved = urlFilter;
  urlFilterSaved.URLFilterCfg->LocalListenAddress = "127.0.0.1:8080";
  const Case cases[] = {{"dns filter", dnsFilter, kErrDNSFilter},
                        {"url filter", urlFilter, kErrURLFilter, urlFilterSaved},
                        {"hosted sites", vekProxy, kErrVekProxy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = p->HandleBaseConfig(c.cfg);
    EXPECT_EQ(resp.error_code, c.code);
    EXPECT_FALSE(resp.error_description.empty());
    EXPECT_EQ(Saved().BConfig, c.saved.value_or(c.cfg));
  }
  EXPECT_FALSE(p->IsDnsFilterEnabled());  // the last one switched it off again
  p->HandleBaseConfig(dnsFilter);
  EXPECT_TRUE(p->IsDnsFilterEnabled());
  EXPECT_FALSE(p->HandleBaseConfigStatus().ITPConfigured);  // no DNS proxy runs
}

TEST_F(WgsProvider, ContinuousPingAndWebTunnelSettingsWithoutATunnel) {
  auto p = Make();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SetContinuousPing({10}).error_code, 0);
  EXPECT_EQ(p->GetContinuousPing().Interval, 10);
  EXPECT_EQ(Saved().ContinuousPingInterval, 10);
  EXPECT_EQ(p->SetContinuousPing({0}).error_code, 0);
  EXPECT_EQ(Saved().ContinuousPingInterval, 0);

  EXPECT_EQ(p->HandleWebTunnel({true}).error_code, 0);
  // The flag reaches the file at its next write.
  p->HandleBaseConfig(BaseConfig{});
  EXPECT_TRUE(Saved().WebTunnel.Enable);

  // A restart restores the interval and the flag from the file.
  p->SetContinuousPing({7});
  auto again = Make();
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->RestoreBaseConfigFromFile());
  EXPECT_EQ(again->GetContinuousPing().Interval, 7);
}

}  // namespace
