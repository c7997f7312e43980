// URL filtering switched by the base configuration, end to end in the
// sandbox: the provider builds the local proxy and the agent watcher, points
// every logged-in user's desktop (real gsettings over dconf, through sudo) at
// the PAC URL, chains curl's requests through the agent stand-in with the
// device's token read from the files the administration service writes, and
// gives it all back when filtering is switched off.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cmd/vekwgs/provider.h"
#include "gopkg/vek_proxy/pac/evaluator.h"
#include "tests/sandbox/wgs_url_filter_world.h"

namespace {

using namespace urlfilter_world;

class WgsURLFilter : public testing::Test, protected World {
 protected:
  void SetUp() override {
    BuildWorld();
    if (HasFatalFailure()) return;
    auto p = wgs::NewProvider("wg0", nullptr, nullptr, WorldParts());
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = *p;
  }

  void TearDown() override {
    if (provider_) {
      provider_->CleanupConfigs();
      (void)provider_->Close();
    }
    TearDownWorld(HasFailure());
  }

  std::shared_ptr<wgs::Provider> provider_;
};

TEST_F(WgsURLFilter, OnChainsThroughTheAgentAndOffGivesTheDesktopsBack) {
  for (const char* user : {"ufalice", "ufbob"}) {
    ASSERT_EQ(Gnome(user, "mode"), "'none'");
    ASSERT_EQ(Gnome(user, "autoconfig-url"), "''");
  }
  const uint16_t port = FreePort();
  auto cfg = URLFiltering(port);
  auto resp = provider_->HandleBaseConfig(cfg);
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;

  // Every user with a desktop bus points at the PAC URL; the user without
  // one is skipped and changes nothing of the result.
  for (const char* user : {"ufalice", "ufbob"}) {
    EXPECT_EQ(Gnome(user, "mode"), "'auto'") << user;
    EXPECT_EQ(Gnome(user, "autoconfig-url"), std::string("'") + kPacURL + "'") << user;
  }

  // Chained: the agent saw the device's token. (The watcher's own checks
  // reach the agent too, for the origin's address, without a token.)
  auto body = Through(port, "https://www.origin.test/");
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("s_server"), std::string::npos);
  auto seen = agent_->Requests();
  size_t chained = 0;
  for (const auto& r : seen) {
    if (r.requestLine.find("www.origin.test:443") == std::string::npos) {
      EXPECT_EQ(r.authorization, "") << r.requestLine;
      continue;
    }
    ++chained;
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kReportingToken);
  }
  EXPECT_GE(chained, 1u);

  // A domain the device's features serve (a URL-filter exclude domain) goes
  // direct although the agent is up.
  wgs::URLFilterExcDomains exc;
  exc.OrgExcludeDomains = std::vector<std::string>{"direct.test"};
  provider_->URLFilterExcDomainsHandler(exc);
  const size_t before = agent_->Requests().size();
  ASSERT_TRUE(Through(port, "https://app.direct.test/"));
  for (size_t i = before; i < agent_->Requests().size(); ++i)
    EXPECT_EQ(agent_->Requests()[i].requestLine.find("app.direct.test"), std::string::npos);

  // The agent goes away: after the watcher's checks, requests go direct.
  agent_->Stop();
  bool direct = false;
  for (int i = 0; i < 100 && !direct; ++i) {
    direct = provider_->GetSwgAgentNotReachable() && Through(port, std::string("https://") + kOrigin + "/");
    if (!direct) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(direct);
  // It comes back on the same port: the flag clears at the next check.
  StartAgent();
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = !provider_->GetSwgAgentNotReachable();
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back);

  // Off: each desktop is as it was, the port is free, the file says off.
  wgs::BaseConfig off;
  resp = provider_->HandleBaseConfig(off);
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  for (const char* user : {"ufalice", "ufbob"}) {
    EXPECT_EQ(Gnome(user, "mode"), "'none'") << user;
    EXPECT_EQ(Gnome(user, "autoconfig-url"), "''") << user;
  }
  EXPECT_TRUE(PortFree(port)) << "the proxy's port is still taken";
  EXPECT_FALSE(Saved().BConfig.URLFilterCfg.has_value());
}

TEST_F(WgsURLFilter, TakenPortAnswersItsCodeAndARetryStartsTheProxy) {
  uint16_t port = 0;
  int taken = ListenLoopback(port);
  ASSERT_GE(taken, 0);
  auto cfg = URLFiltering(port);
  auto resp = provider_->HandleBaseConfig(cfg);
  EXPECT_EQ(resp.error_code, wgs::kErrURLFilter);
  EXPECT_NE(resp.error_description.find("failed to start local proxy"), std::string::npos) << resp.error_description;
  EXPECT_TRUE(Saved().BConfig.URLFilterCfg.has_value());
  // Nothing runs, so the same request again is not "nothing to do".
  close(taken);
  resp = provider_->HandleBaseConfig(cfg);
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  auto body = Through(port, std::string("https://") + kOrigin + "/");
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("s_server"), std::string::npos);
}

TEST_F(WgsURLFilter, MissingAgentAddressOrTokensAnswerTheirTexts) {
  const uint16_t port = FreePort();
  auto noAgent = URLFiltering(port);
  noAgent.URLFilterCfg->FwdAgentAddress.clear();
  auto resp = provider_->HandleBaseConfig(noAgent);
  EXPECT_EQ(resp.error_code, wgs::kErrURLFilter);
  EXPECT_EQ(resp.error_description, "failed to start local proxy, err: swg agent forward address is not set");

  fs::remove(tokens_.tokenPath);
  resp = provider_->HandleBaseConfig(URLFiltering(port));
  EXPECT_EQ(resp.error_code, wgs::kErrURLFilter);
  EXPECT_EQ(resp.error_description.rfind("failed to get reporting token, err:", 0), 0u) << resp.error_description;
  // No proxy listens after either failure.
  EXPECT_TRUE(PortFree(port));
}

// Switching DNS filtering off tears every feature down, the URL-filtering
// proxy with it; URL-filter settings that stay on start it again instead of
// staying recorded as on with nothing serving them.
TEST_F(WgsURLFilter, DnsFilterChangeKeepsUnchangedURLFilteringServing) {
  const uint16_t port = FreePort();
  auto cfg = URLFiltering(port);
  ASSERT_EQ(provider_->HandleBaseConfig(cfg).error_code, 0);
  auto withDns = cfg;
  withDns.IsDNSFilterEnabled = true;
  withDns.ExternalDeviceID = "dev-1";
  withDns.Nameservers = std::vector<std::string>{"198.18.8.1"};
  // The DNS step may fail here (no host DNS to take over); what matters is
  // that the URL-filter settings did not change.
  (void)provider_->HandleBaseConfig(withDns);
  auto resp = provider_->HandleBaseConfig(cfg);
  EXPECT_EQ(resp.error_code, 0) << resp.error_description;
  auto body = Through(port, "https://www.origin.test/");
  ASSERT_TRUE(body) << "the URL-filtering proxy no longer serves";
  EXPECT_NE(body->find("s_server"), std::string::npos);
}

// Hosted websites listed: the proxy serves a /pac that sends listed hosts
// (any case) to itself and others where the desktop's earlier PAC sent
// them; a CONNECT to a listed site carries both tokens; the desktops point
// at the proxy's /pac and get their earlier PAC back when the list empties.
TEST_F(WgsURLFilter, HostedWebsitesServeTheirPacAndGiveTheEarlierOneBack) {
  // The PAC that was in force before, served from loopback.
  const std::string upstream = DesktopsOnEarlierPac("function FindProxyForURL(url, host) { return \"DIRECT\"; }\n");
  ASSERT_FALSE(HasFailure());
  auto site = StartSite();
  ASSERT_TRUE(site);

  const uint16_t port = FreePort();
  auto cfg = HostedSites(port);
  auto resp = provider_->HandleBaseConfig(cfg);
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  EXPECT_TRUE(provider_->IsVEKHttpProxyRunning());
  EXPECT_TRUE(provider_->HandleBaseConfigStatus().VEKProxyConfigured);
  const std::string ownPac = "http://127.0.0.1:" + std::to_string(port) + "/pac";
  for (const char* user : {"ufalice", "ufbob"}) {
    EXPECT_EQ(Gnome(user, "mode"), "'auto'") << user;
    EXPECT_EQ(Gnome(user, "autoconfig-url"), "'" + ownPac + "'") << user;
  }
  auto saved = Saved();
  ASSERT_TRUE(saved.BConfig.VEKProxyCfg);
  EXPECT_EQ(saved.BConfig.VEKProxyCfg->ProxyListenAddress, "127.0.0.1");
  EXPECT_EQ(saved.BConfig.VEKProxyCfg->UpstreamPAC, upstream);
  ASSERT_TRUE(saved.SysProxyConfig);
  EXPECT_EQ(saved.SysProxyConfig->URL, upstream);

  // /pac parses and decides as it should.
  ASSERT_NO_FATAL_FAILURE(ExpectPacSends(ownPac, port, "DIRECT"));

  // A listed site is reached with both tokens; an unlisted host is refused
  // and nothing reaches it.
  auto body = sandbox::Run({"curl", "-sSk", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port),
                            "https://localhost:" + std::to_string(site->Port()) + "/"});
  ASSERT_TRUE(body && body->Ok()) << (body ? body->err : body.error().Message());
  EXPECT_NE(body->out.find("s_server"), std::string::npos);
  auto seen = site->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().idToken, kReportingToken);
  const size_t before = seen.size();
  auto refused = sandbox::Run({"curl", "-sSk", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port),
                               std::string("https://") + kOrigin + "/"});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Ok());
  EXPECT_EQ(site->Requests().size(), before);

  // The list empties: the proxy stops, the desktops get the earlier PAC.
  wgs::BaseConfig off;
  resp = provider_->HandleBaseConfig(off);
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  EXPECT_FALSE(provider_->IsVEKHttpProxyRunning());
  for (const char* user : {"ufalice", "ufbob"}) {
    EXPECT_EQ(Gnome(user, "mode"), "'auto'") << user;
    EXPECT_EQ(Gnome(user, "autoconfig-url"), "'" + upstream + "'") << user;
  }
  EXPECT_TRUE(PortFree(port)) << "the proxy's port is still taken";
}

// The hosted-website port (64443 when none is given) is taken: 3007 with
// the step's text, nothing on the desktops; once it is free the same post
// starts the proxy and installs its /pac.
TEST_F(WgsURLFilter, TakenHostedWebsitePortAnswers3007AndARetryStartsIt) {
  uint16_t port = 64443;
  int taken = ListenLoopback(port);
  ASSERT_GE(taken, 0);
  auto cfg = HostedSites(0);
  auto resp = provider_->HandleBaseConfig(cfg);
  EXPECT_EQ(resp.error_code, 3007);
  EXPECT_EQ(resp.error_description.rfind("failed to start local proxy, err:", 0), 0u) << resp.error_description;
  EXPECT_FALSE(provider_->IsVEKHttpProxyRunning());
  EXPECT_FALSE(provider_->HandleBaseConfigStatus().VEKProxyConfigured);
  ExpectDesktops("none", "");
  auto saved = Saved();
  ASSERT_TRUE(saved.BConfig.VEKProxyCfg);
  EXPECT_EQ(saved.BConfig.VEKProxyCfg->ProxyListenPort, 64443);

  close(taken);
  resp = provider_->HandleBaseConfig(cfg);
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  EXPECT_TRUE(provider_->IsVEKHttpProxyRunning());
  ExpectDesktops("auto", "http://127.0.0.1:64443/pac");
  auto r = PacDecides("http://127.0.0.1:64443/pac", "https://localhost/", "localhost");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("127.0.0.1:64443"), std::string::npos) << *r;
}

// A run killed while it served hosted websites left the desktops at its
// /pac. The next start first finds the port taken by another program: the
// restore logs it and runs nothing. The start after that serves /pac again,
// with the PAC remembered from before the first run (not its own /pac) as
// upstream, and gives that one back when the list empties.
TEST_F(WgsURLFilter, HostedWebsitesRestoredAfterAKilledRun) {
  const std::string upstream = DesktopsOnEarlierPac(kProxyingPac);
  ASSERT_FALSE(HasFailure());
  const uint16_t port = FreePort();
  const std::string ownPac = "http://127.0.0.1:" + std::to_string(port) + "/pac";
  auto parts = WorldParts();
  auto killed = sandbox::KillAfter([&](const auto& killHere) {
    auto p = wgs::NewProvider("wg0", nullptr, nullptr, parts);
    if (!p) return 2;
    if ((*p)->HandleBaseConfig(HostedSites(port)).error_code != 0) return 3;
    killHere();
    return 0;
  });
  ASSERT_FALSE(killed) << killed.Message();
  ExpectDesktops("auto", ownPac);
  ASSERT_TRUE(PortFree(port));

  {
    uint16_t busy = port;
    int taken = ListenLoopback(busy);
    ASSERT_GE(taken, 0);
    LogLines log;
    EXPECT_FALSE(provider_->RestoreBaseConfigFromFile());
    close(taken);
    EXPECT_TRUE(log.HasPrefix("restore VEK Proxy config from file failed, err:failed to start local proxy"));
    EXPECT_FALSE(provider_->IsVEKHttpProxyRunning());
    EXPECT_FALSE(provider_->HandleBaseConfigStatus().VEKProxyConfigured);
    EXPECT_TRUE(PortFree(port));
    provider_->CleanupConfigs();
    (void)provider_->Close();
  }

  auto p = wgs::NewProvider("wg0", nullptr, nullptr, WorldParts());
  ASSERT_TRUE(p) << p.error().Message();
  provider_ = *p;
  ASSERT_FALSE(provider_->RestoreBaseConfigFromFile());
  EXPECT_TRUE(provider_->IsVEKHttpProxyRunning());
  ExpectDesktops("auto", ownPac);
  ExpectPacSends(ownPac, port, "PROXY 198.18.8.2:3128");
  auto site = StartSite();
  ASSERT_TRUE(site);
  auto body = sandbox::Run({"curl", "-sSk", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port),
                            "https://localhost:" + std::to_string(site->Port()) + "/"});
  ASSERT_TRUE(body && body->Ok()) << (body ? body->err : body.error().Message());
  EXPECT_NE(body->out.find("s_server"), std::string::npos);

  auto resp = provider_->HandleBaseConfig(wgs::BaseConfig{});
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  ExpectDesktops("auto", upstream);
  EXPECT_TRUE(PortFree(port));
}

// A saved file cut short (a disk that filled, a copy made by hand) holds
// nothing the restore can trust: it starts nothing from it, drops the file,
// and the next post is served and saved whole again.
TEST_F(WgsURLFilter, CutShortSavedFileRestoresNothing) {
  const uint16_t port = FreePort();
  ASSERT_EQ(provider_->HandleBaseConfig(HostedSites(port)).error_code, 0);
  std::string whole;
  {
    std::ifstream in(dir_ + "/vwgsconfig");
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(whole.size(), 20u);
  ASSERT_EQ(provider_->HandleBaseConfig(wgs::BaseConfig{}).error_code, 0);
  ASSERT_TRUE(PortFree(port));
  // The service stops (and saves); the file is then cut short.
  provider_->CleanupConfigs();
  (void)provider_->Close();
  provider_.reset();
  WriteFile(dir_ + "/vwgsconfig", whole.substr(0, whole.size() / 2));

  auto p = wgs::NewProvider("wg0", nullptr, nullptr, WorldParts());
  ASSERT_TRUE(p) << p.error().Message();
  provider_ = *p;
  EXPECT_FALSE(provider_->RestoreBaseConfigFromFile());
  EXPECT_FALSE(provider_->IsVEKHttpProxyRunning());
  EXPECT_TRUE(PortFree(port));
  EXPECT_FALSE(fs::exists(dir_ + "/vwgsconfig"));
  ExpectDesktops("none", "");

  ASSERT_EQ(provider_->HandleBaseConfig(HostedSites(port)).error_code, 0);
  EXPECT_TRUE(provider_->IsVEKHttpProxyRunning());
  auto saved = Saved();
  ASSERT_TRUE(saved.BConfig.VEKProxyCfg);
  EXPECT_EQ(saved.BConfig.VEKProxyCfg->ProxyListenPort, port);
}

// A KDE session: the provider writes kioslaverc's proxy type and script for
// every user with a desktop bus, and sets them back to no proxy when URL
// filtering goes off.
TEST_F(WgsURLFilter, KdeSessionGetsKioslavercAndItsSettingBack) {
  Session("KDE");
  const uint16_t port = FreePort();
  auto resp = provider_->HandleBaseConfig(URLFiltering(port));
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  for (const char* user : {"ufalice", "ufbob"}) {
    EXPECT_EQ(Kde(user, "ProxyType"), "2") << user;
    EXPECT_EQ(Kde(user, "Proxy Config Script"), kPacURL) << user;
  }
  auto body = Through(port, "https://www.origin.test/");
  ASSERT_TRUE(body);
  EXPECT_GE(ChainedFor("www.origin.test"), 1u);

  resp = provider_->HandleBaseConfig(wgs::BaseConfig{});
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  for (const char* user : {"ufalice", "ufbob"}) {
    EXPECT_EQ(Kde(user, "ProxyType"), "0") << user;
    EXPECT_EQ(Kde(user, "Proxy Config Script"), "") << user;
  }
  EXPECT_TRUE(PortFree(port));
}

}  // namespace
