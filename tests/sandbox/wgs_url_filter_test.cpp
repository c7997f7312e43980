// URL filtering switched by the base configuration, end to end in the
// sandbox: the provider builds the local proxy and the agent watcher, points
// every logged-in user's desktop (real gsettings over dconf, through sudo) at
// the PAC URL, chains curl's requests through the agent stand-in with the
// device's token read from the files the administration service writes, and
// gives it all back when filtering is switched off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/exec/exec.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vekwgs/desktop_proxy.h"
#include "cmd/vekwgs/provider.h"
#include "cmd/vekwgs/saved_config.h"
#include "gopkg/vek_proxy/pac/evaluator.h"
#include "tests/sandbox/harness/agent_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/desktop_users.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/test_certs.h"

namespace {

namespace wgs = vek::wgs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kReportingToken = "reporting-token-7Hq";
constexpr const char* kPacURL = "http://127.0.0.1:8118/proxy.pac";
constexpr const char* kOrigin = "198.18.8.2";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A listener on a free loopback port; its descriptor, or -1.
int ListenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

class WgsURLFilter : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/run/wgs-url-filter";
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/loginctl");
    ASSERT_FALSE(sandbox::MakeCerts(certs_, "localhost"));
    // The agent's certificate chains to the system trust store.
    ASSERT_TRUE(sandbox::Check({"mount", "--bind", certs_.ca, "/etc/ssl/certs/ca-certificates.crt"}));

    // Desktop users: two with a session bus, one (an ssh login) without.
    fs::create_symlink(VEK_LOGINCTL_STANDIN, dir_ + "/bin/loginctl");
    ::setenv("VEK_LOGINCTL_DIR", (dir_ + "/loginctl").c_str(), 1);
    exec::SetSearchPath(dir_ + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    wgs::setDesktopToolTimeout(10s);
    for (auto [name, uid, bus] : {std::tuple{"ufalice", 62001, true}, {"ufbob", 62002, true}, {"ufcarol", 62003, false}}) {
      auto u = users_.Add(name, uid, bus);
      ASSERT_TRUE(u) << u.error().Message();
    }
    ASSERT_FALSE(users_.WriteUtmp());
    WriteFile(dir_ + "/loginctl/sessions", "      2  62001 ufalice seat0 tty2\n");
    WriteFile(dir_ + "/loginctl/session-2", "Desktop=ubuntu:GNOME\nState=active\n");

    // The tokens as the administration service stores them.
    tokens_ = {dir_ + "/hardware-id", dir_ + "/tokens.json"};
    auto hw = vek::config::NewHardwareIDConfigManager(tokens_.hardwareIdPath);
    ASSERT_FALSE(hw->Load());
    auto id = hw->Get(context::Background());
    ASSERT_TRUE(id) << id.error().Message();
    auto store = vek::config::NewTokenManager(tokens_.tokenPath, id->Key);
    ASSERT_FALSE(store->SetReportingToken(context::Background(), kReportingToken));
    ASSERT_FALSE(store->SetAccessToken(context::Background(), "access-token-unused"));

    // The origin, and a name of a domain the device's features serve.
    auto origin = sandbox::RemoteHost::Create("uforigin", "198.18.8.1/24", std::string(kOrigin) + "/24");
    ASSERT_TRUE(origin) << origin.error().Message();
    origin_ = std::move(*origin);
    auto tls = sandbox::Process::Start(origin_->Command(
        {"openssl", "s_server", "-www", "-quiet", "-accept", "443", "-cert", certs_.serverCert, "-key",
         certs_.serverKey}));
    ASSERT_TRUE(tls);
    tlsOrigin_ = std::make_unique<sandbox::Process>(std::move(*tls));
    {
      std::ofstream hosts("/etc/hosts", std::ios::app);
      hosts << kOrigin << " www.origin.test app.direct.test\n";
    }
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      auto r = sandbox::Run({"curl", "-sk", "-o", "/dev/null", std::string("https://") + kOrigin + "/"});
      up = r && r->Ok();
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "origin did not come up";
    StartAgent();

    wgs::ProviderParts parts;
    parts.logDir = dir_ + "/log";
    fs::create_directories(parts.logDir);
    parts.savedConfigPath = dir_ + "/vwgsconfig";
    parts.alwaysOnPath = dir_ + "/alwayson";
    parts.routeJournalPath = dir_ + "/routes";
    parts.vntFQDNsPath = dir_ + "/vnt_fqdns";
    parts.excRouteStorePath = dir_ + "/exc_routes";
    parts.tokenPaths = tokens_;
    // The watcher checks the agent with a CONNECT to a host that accepts TLS
    // on 443: the origin stands in for the connectivity-check host.
    parts.cportal.connectivityHost = kOrigin;
    parts.cportal.swgInterval = 300ms;
    parts.cportal.swgRetry = 200ms;
    auto p = wgs::NewProvider("wg0", nullptr, nullptr, parts);
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = *p;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(dir_ + "/log/localproxy.log");
      for (std::string line; std::getline(log, line);) std::printf("localproxy.log: %s\n", line.c_str());
    }
    if (provider_) {
      provider_->CleanupConfigs();
      (void)provider_->Close();
    }
    exec::SetSearchPath(std::nullopt);
    wgs::setDesktopToolTimeout(5s);
  }

  void StartAgent() {
    sandbox::AgentStandinOptions o;
    o.certFile = certs_.serverCert;
    o.keyFile = certs_.serverKey;
    o.expectedToken = kReportingToken;
    o.openTargets = {std::string(kOrigin) + ":443"};
    o.port = agentPort_;
    auto a = sandbox::AgentStandin::Start(std::move(o));
    ASSERT_TRUE(a) << a.error().Message();
    agent_ = std::move(*a);
    agentPort_ = agent_->Port();
  }

  wgs::BaseConfig URLFiltering(uint16_t port) const {
    wgs::BaseConfig cfg;
    cfg.URLFilterCfg =
        wgs::URLFilterDetails{true, kPacURL, "127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(agentPort_)};
    return cfg;
  }

  std::string Gnome(const std::string& user, const std::string& key) {
    auto v = users_.GnomeProxy(user, key);
    EXPECT_TRUE(v) << v.error().Message();
    std::string out = v ? *v : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // curl through the local proxy; the body, or nullopt when it failed.
  std::optional<std::string> Through(uint16_t port, const std::string& url) {
    auto r = sandbox::Run({"curl", "-sSk", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port), url});
    if (!r || !r->Ok()) return std::nullopt;
    return r->out;
  }

  wgs::StoredConfig Saved() {
    wgs::StoredConfig s;
    EXPECT_FALSE(wgs::retrieveConfigFromFile(s, dir_ + "/vwgsconfig"));
    return s;
  }

  std::string dir_;
  sandbox::Certs certs_;
  sandbox::DesktopUsers users_;
  wgs::TokenPaths tokens_;
  std::unique_ptr<sandbox::RemoteHost> origin_;
  std::unique_ptr<sandbox::Process> tlsOrigin_;
  std::unique_ptr<sandbox::AgentStandin> agent_;
  uint16_t agentPort_ = 0;
  std::shared_ptr<wgs::Provider> provider_;
};

TEST_F(WgsURLFilter, OnChainsThroughTheAgentAndOffGivesTheDesktopsBack) {
  for (const char* user : {"ufalice", "ufbob"}) {
    ASSERT_EQ(Gnome(user, "mode"), "'none'");
    ASSERT_EQ(Gnome(user, "autoconfig-url"), "''");
  }
  uint16_t port = 0;
  close(ListenLoopback(port));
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
  uint16_t again = port;
  int fd = ListenLoopback(again);
  EXPECT_GE(fd, 0) << "the proxy's port is still taken";
  if (fd >= 0) close(fd);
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
  uint16_t port = 0;
  close(ListenLoopback(port));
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
  uint16_t again = port;
  int fd = ListenLoopback(again);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

// Switching DNS filtering off tears every feature down, the URL-filtering
// proxy with it; URL-filter settings that stay on start it again instead of
// staying recorded as on with nothing serving them.
TEST_F(WgsURLFilter, DnsFilterChangeKeepsUnchangedURLFilteringServing) {
  uint16_t port = 0;
  close(ListenLoopback(port));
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
  fs::create_directories(dir_ + "/www");
  WriteFile(dir_ + "/www/up.pac", "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n");
  uint16_t pacPort = 0;
  close(ListenLoopback(pacPort));
  auto web = sandbox::Process::Start({"/usr/bin/python3", "-m", "http.server", std::to_string(pacPort), "--bind",
                                      "127.0.0.1", "--directory", dir_ + "/www"});
  ASSERT_TRUE(web);
  const std::string upstream = "http://127.0.0.1:" + std::to_string(pacPort) + "/up.pac";
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    auto r = sandbox::Run({"curl", "-sf", "-o", "/dev/null", upstream});
    up = r && r->Ok();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up);
  for (const char* user : {"ufalice", "ufbob"}) {
    ASSERT_TRUE(users_.RunAs(user, {"gsettings", "set", "org.gnome.system.proxy", "autoconfig-url", upstream}));
    ASSERT_TRUE(users_.RunAs(user, {"gsettings", "set", "org.gnome.system.proxy", "mode", "auto"}));
  }

  // The hosted website: the stand-in checks both tokens, then relays to the
  // origin.
  sandbox::AgentStandinOptions so;
  so.certFile = certs_.serverCert;
  so.keyFile = certs_.serverKey;
  so.expectedIDToken = kReportingToken;
  so.expectedAccessToken = "access-token-unused";
  so.dialOverride = std::string(kOrigin) + ":443";
  auto site = sandbox::AgentStandin::Start(std::move(so));
  ASSERT_TRUE(site) << site.error().Message();

  uint16_t port = 0;
  close(ListenLoopback(port));
  wgs::BaseConfig cfg;
  cfg.VEKProxyCfg = wgs::VEKProxyDetails{};
  cfg.VEKProxyCfg->ProxyListenPort = port;
  cfg.VEKProxyCfg->HostedWebSites = std::vector<std::string>{"LocalHost"};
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
  auto pac = sandbox::Check({"curl", "-sf", ownPac});
  ASSERT_TRUE(pac);
  for (auto [url, host, want] : {std::tuple{"https://localhost/", "localhost", true},
                                 {"https://LOCALHOST/", "LOCALHOST", true},
                                 {"https://other.test/", "other.test", false}}) {
    // A roomy limit: a sanitized worker on a loaded machine starts slowly.
    vek::vek_proxy::pac::EvalLimits limits;
    limits.timeout = std::chrono::seconds(60);
    auto r = vek::vek_proxy::pac::EvaluateIsolated(*pac, vek::vek_proxy::pac::PacCall{url, host}, limits);
    ASSERT_TRUE(r) << r.error().Message();
    if (want)
      EXPECT_NE(r->find("127.0.0.1:" + std::to_string(port)), std::string::npos) << host << ": " << *r;
    else
      EXPECT_EQ(*r, "DIRECT") << host;
  }

  // A listed site is reached with both tokens; an unlisted host is refused
  // and nothing reaches it.
  auto body = sandbox::Run({"curl", "-sSk", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port),
                            "https://localhost:" + std::to_string((*site)->Port()) + "/"});
  ASSERT_TRUE(body && body->Ok()) << (body ? body->err : body.error().Message());
  EXPECT_NE(body->out.find("s_server"), std::string::npos);
  auto seen = (*site)->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().idToken, kReportingToken);
  const size_t before = seen.size();
  auto refused = sandbox::Run({"curl", "-sSk", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port),
                               std::string("https://") + kOrigin + "/"});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Ok());
  EXPECT_EQ((*site)->Requests().size(), before);

  // The list empties: the proxy stops, the desktops get the earlier PAC.
  wgs::BaseConfig off;
  resp = provider_->HandleBaseConfig(off);
  ASSERT_EQ(resp.error_code, 0) << resp.error_description;
  EXPECT_FALSE(provider_->IsVEKHttpProxyRunning());
  for (const char* user : {"ufalice", "ufbob"}) {
    EXPECT_EQ(Gnome(user, "mode"), "'auto'") << user;
    EXPECT_EQ(Gnome(user, "autoconfig-url"), "'" + upstream + "'") << user;
  }
  uint16_t again = port;
  int fd = ListenLoopback(again);
  EXPECT_GE(fd, 0) << "the proxy's port is still taken";
  if (fd >= 0) close(fd);
}

}  // namespace
