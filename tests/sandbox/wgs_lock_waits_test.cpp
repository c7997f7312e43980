// The provider's lock is never held while a peer keeps the provider waiting.
// With DNS filtering on and a tunnel up, the answer of a name under a
// vantor's include domain is filed by the DNS proxy's post-resolve hook under
// that lock before the proxy replies. Each case holds one peer stuck: the
// server of the upstream PAC, the filtering resolver's answer to the health
// probe, the gateway agent during its check; meanwhile the base-configuration
// status (what GET /tun/baseconfigstatus answers) and kdig at 127.0.0.5 for
// such a name must both get their answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exec/exec.h"
#include "base/json/json.h"
#include "cmd/common/constant/fixed_hosts.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vekwgs/netcmd.h"
#include "cmd/vekwgs/provider.h"
#include "cmd/vekwgs/records.h"
#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/desktop_users.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/stub_name_server.h"
#include "tests/sandbox/harness/vantor.h"
#include "tests/unit/eventually.h"

namespace {

using namespace vek;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using vek::testutil::Eventually;

const std::string kClient = "198.19.0.2";
const std::string kDir = "/run/wgs-lock-waits";
// The filtering resolver is the stub name server on 127.0.0.1.
const std::string kProbe = [] {
  std::string n = constant::kHealthProbeName;
  return n.substr(0, n.size() - 1);
}();
// Vantor 1's name server answers every name of its include domain so.
const std::string kIncluded = "203.0.113.51";
const std::string kAgent = "127.0.0.71:8443";

std::string Show(const Strings& argv) {
  auto r = sandbox::Check(argv);
  return r ? *r : "(" + r.error().Message() + ")";
}
bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A TCP peer that accepts connections and keeps them without a word until
// Release; then it sends reply on each (none: it closes them), and so for
// every later connection at once.
class HeldPeer {
 public:
  HeldPeer(const std::string& addr, uint16_t port, std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~HeldPeer() {
    Release();
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return ok_; }
  int Accepted() const { return accepted_; }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    for (int c : held_) Answer(c);
    held_.clear();
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard l(mu_);
      if (released_) Answer(c);
      else held_.push_back(c);
    }
  }
  // After whatever the client sent (a request reaches us at once).
  void Answer(int c) {
    char buf[4096];
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) (void)recv(c, buf, sizeof buf, MSG_DONTWAIT);
    if (!reply_.empty()) (void)send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    shutdown(c, SHUT_RDWR);
    close(c);
  }

  const std::string reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  bool released_ = false;
  std::vector<int> held_;
  std::thread thread_;
};

class LockWaits : public testing::Test {
 protected:
  void SetUp() override {
    auto found = sandbox::FindUnpackedResolved();
    if (!found) GTEST_SKIP() << found.error().Message();
    auto stand = sandbox::MakeTunnelStand(kClient);
    ASSERT_TRUE(stand) << stand.error().Message();
    stand_ = std::move(*stand);
    fs::create_directories("/etc/korvathvek/vekwgs");
    auto r = sandbox::Resolved::Start();
    ASSERT_TRUE(r) << r.error().Message();
    resolved_ = std::move(*r);

    // One logged-in desktop user, whose automatic proxy setting the
    // provider sets.
    fs::remove_all(kDir);
    fs::create_directories(kDir + "/bin");
    fs::create_directories(kDir + "/loginctl");
    fs::create_symlink(VEK_LOGINCTL_STANDIN, kDir + "/bin/loginctl");
    setenv("VEK_LOGINCTL_DIR", (kDir + "/loginctl").c_str(), 1);
    std::ofstream(kDir + "/loginctl/sessions") << "      2  4712 lockdesk seat0 tty2\n";
    std::ofstream(kDir + "/loginctl/session-2") << "Desktop=ubuntu:GNOME\nState=active\n";
    auto user = desktop_.Add("lockdesk", 4712, true);
    ASSERT_TRUE(user) << user.error().Message();
    ASSERT_FALSE(desktop_.WriteUtmp());
    exec::SetSearchPath(resolved_->BinDir() + ":" + kDir + "/bin:" + std::getenv("PATH"));
    // As the service starts: host DNS is taken over on every link but the
    // tunnel's and loopback.
    ASSERT_FALSE(wgs::osSpecificInit("wg0"));

    // The LAN's name server, behind the gateway, as the host's DNS; vantor
    // 1's on its tunnel address for the include domain.
    auto& gw = *stand_.gateway;
    auto lan = sandbox::Process::Start(gw.Command(
        {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
         "--bind-interfaces", "--listen-address=" + gw.RemoteAddress(), "--address=/#/198.51.100.99"}));
    ASSERT_TRUE(lan) << lan.error().Message();
    lan_.emplace(std::move(*lan));
    ASSERT_TRUE(resolved_->Ctl({"dns", gw.LocalInterface(), gw.RemoteAddress()}));
    auto& v = stand_.vantors[0];
    auto vdns = sandbox::Process::Start(v.host->Command(
        {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
         "--bind-interfaces", "--listen-address=" + v.tunnelIP, "--address=/inc.example/" + kIncluded}));
    ASSERT_TRUE(vdns) << vdns.error().Message();
    vantorDns_.emplace(std::move(*vdns));

    // The tokens the local proxies present, as the administration service
    // stores them.
    tokens_ = {kDir + "/hardware-id", kDir + "/tokens.json"};
    auto hw = config::NewHardwareIDConfigManager(tokens_.hardwareIdPath);
    ASSERT_FALSE(hw->Load());
    auto id = hw->Get(context::Background());
    ASSERT_TRUE(id) << id.error().Message();
    auto store = config::NewTokenManager(tokens_.tokenPath, id->Key);
    ASSERT_FALSE(store->SetReportingToken(context::Background(), "reporting-token"));
    ASSERT_FALSE(store->SetAccessToken(context::Background(), "access-token"));
  }
  void TearDown() override {
    if (p_) {
      p_->CleanupConfigs();
      (void)p_->Close();
    }
    p_.reset();
    dev_.reset();
    vantorDns_.reset();
    lan_.reset();
    exec::SetSearchPath(std::nullopt);
    resolved_.reset();
  }

  // Probes and agent checks come soon; a held peer is waited for as long
  // as the test holds it.
  wgs::ProviderParts Parts() {
    wgs::ProviderParts parts;
    parts.tokenPaths = tokens_;
    parts.filterOptions.firstProbe = 300ms;
    parts.filterOptions.retryInterval = 300ms;
    parts.filterOptions.signalDelay = 100ms;
    parts.filterOptions.clientTimeout = 120s;
    parts.filterOptions.cportal.probeHost = sandbox::kPortalAddr;
    parts.filterOptions.cportal.probeTimeout = 1s;
    parts.filterOptions.cportal.resolveTimeout = 1s;
    parts.cportal.swgInterval = 200ms;
    parts.cportal.swgRetry = 200ms;
    parts.cportal.swgStepTimeout = 120s;
    return parts;
  }

  static wgs::BaseConfig FilterOn() {
    wgs::BaseConfig b;
    b.IsDNSFilterEnabled = true;
    b.ExternalDeviceID = "00112233-4455-6677-8899-aabbccddeeff";
    b.Nameservers = Strings{"127.0.0.1"};
    b.OrgName = "example org";
    return b;
  }
  static wgs::BaseConfig URLFilterOn(const std::string& pacURL) {
    auto b = FilterOn();
    b.URLFilterCfg = wgs::URLFilterDetails{
        .IsURLFilterEnabled = true, .URLForPAC = pacURL, .LocalListenAddress = "", .FwdAgentAddress = kAgent};
    return b;
  }

  // DNS filtering on, then the tunnel: vantor 1 serves inc.example.
  void Up() {
    auto made = wgs::NewProvider("wg0", nullptr, nullptr, Parts());
    ASSERT_TRUE(made) << made.error().Message();
    p_ = *made;
    auto d = p_->CreateWg(context::Background());
    ASSERT_TRUE(d) << d.error().Message();
    dev_ = *d;
    auto b = p_->HandleBaseConfig(FilterOn());
    ASSERT_EQ(b.error_code, 0) << b.error_description;
    auto v = json::Parse(sandbox::ServiceTunnelBody(stand_.clientKey, kClient, stand_.vantors));
    ASSERT_TRUE(v);
    wgs::EndUserServiceTunnelConfig cfg;
    ASSERT_FALSE(wgs::FromValue(*v, cfg));
    (*cfg.Vantors)[0].PublicDomains =
        servicetunnel::IncludeExclude{std::vector<std::string>{"inc.example"}, std::nullopt};
    auto r = p_->SetupTunnels(cfg);
    ASSERT_EQ(r.error_code, 0) << r.error_description;
  }

  // New primary name servers for the host: the LAN's and a second one.
  void ChangeHostDns(int n) {
    const auto& gw = *stand_.gateway;
    ASSERT_TRUE(resolved_->Ctl({"dns", gw.LocalInterface(), gw.RemoteAddress(), "192.0.2." + std::to_string(n)}));
  }

  // What must answer while the peer is held. The status is asked on a task
  // of its own, so that the test can let the peer go before it waits for
  // an answer that does not come.
  struct Meanwhile {
    std::future<wgs::BaseConfigStatusResponse> status;
    bool statusAnswered = false;
    sandbox::KdigResult name;
  };
  Meanwhile AskMeanwhile(const std::string& name) {
    Meanwhile m;
    m.status = std::async(std::launch::async, [p = p_] { return p->HandleBaseConfigStatus(); });
    m.statusAnswered = m.status.wait_for(20s) == std::future_status::ready;
    m.name = sandbox::Kdig({"+notcp", name, "A"});
    return m;
  }
  // After the peer was let go: both answered while it was held, and the
  // name was one that the hook files (its address is routed into the
  // tunnel).
  void ExpectAnswered(Meanwhile& m) {
    auto status = m.status.get();
    EXPECT_TRUE(m.statusAnswered) << "the base-configuration status waited for the provider's lock";
    EXPECT_TRUE(status.ITPConfigured);
    EXPECT_EQ(m.name.addresses, Strings{kIncluded}) << "no DNS answer meanwhile: " << m.name.out;
    EXPECT_TRUE(Eventually([&] { return Contains(Show({"ip", "route", "show", kIncluded}), "dev wg0"); }, 30s))
        << Show({"ip", "route", "show"});
  }

  sandbox::TunnelStand stand_;
  std::unique_ptr<sandbox::Resolved> resolved_;
  sandbox::DesktopUsers desktop_;
  std::optional<sandbox::Process> lan_, vantorDns_;
  wgs::TokenPaths tokens_;
  std::shared_ptr<wgs::Provider> p_;
  std::shared_ptr<wgs::WgDevice> dev_;
};

// The hosted-website proxy's upstream PAC (the URL-filter PAC) from a server
// that accepts and does not answer: the base configuration's answer waits
// for it, nothing else does; the PAC it then gets is installed.
const std::string kPacURL = "http://127.0.0.72:8000/proxy.pac";

// The server of kPacURL, held.
std::unique_ptr<HeldPeer> PacServer() {
  const std::string script = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
  return std::make_unique<HeldPeer>(
      "127.0.0.72", 8000,
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
          std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" + script);
}

// URL filtering and hosted web sites: the URL-filter PAC is the upstream.
wgs::BaseConfig WithHostedSites(wgs::BaseConfig b) {
  b.VEKProxyCfg = wgs::VEKProxyDetails{.HostedWebSites = Strings{"https://app.corp.test"}};
  return b;
}

TEST_F(LockWaits, HeldUpstreamPacFetch) {
  auto server = PacServer();
  HeldPeer& pac = *server;
  ASSERT_TRUE(pac.Ok());
  sandbox::StubNameServer filter({{kProbe, constant::kHealthProbeAddress}});
  ASSERT_TRUE(filter.Ok());
  sandbox::PortalStandIn portal;
  ASSERT_NO_FATAL_FAILURE(Up());

  const std::string url = kPacURL;
  auto cfg = WithHostedSites(URLFilterOn(url));
  auto post = std::async(std::launch::async, [&] { return p_->HandleBaseConfig(cfg); });
  if (!Eventually([&] { return pac.Accepted() > 0; }, 60s)) {
    pac.Release();
    (void)post.get();
    FAIL() << "the upstream PAC was not fetched";
  }
  auto m = AskMeanwhile("www.inc.example");
  EXPECT_NE(post.wait_for(0s), std::future_status::ready) << "the answer did not wait for the PAC";
  pac.Release();
  auto r = post.get();
  ExpectAnswered(m);
  EXPECT_EQ(r.error_code, 0) << r.error_description;
  EXPECT_TRUE(p_->IsVEKHttpProxyRunning());
  auto saved = p_->GetBaseConfig();
  ASSERT_TRUE(saved.VEKProxyCfg);
  EXPECT_EQ(saved.VEKProxyCfg->UpstreamPAC, url);
}

// While the upstream PAC is held, the sites are removed: the PAC that then
// comes belongs to settings no longer in force and starts nothing.
TEST_F(LockWaits, PacFetchedForReplacedSettingsIsDropped) {
  auto server = PacServer();
  ASSERT_TRUE(server->Ok());
  sandbox::StubNameServer filter({{kProbe, constant::kHealthProbeAddress}});
  ASSERT_TRUE(filter.Ok());
  sandbox::PortalStandIn portal;
  ASSERT_NO_FATAL_FAILURE(Up());
  const auto on = WithHostedSites(URLFilterOn(kPacURL));
  auto first = std::async(std::launch::async, [&] { return p_->HandleBaseConfig(on); });
  if (!Eventually([&] { return server->Accepted() > 0; }, 60s)) {
    server->Release();
    (void)first.get();
    FAIL() << "the upstream PAC was not fetched";
  }
  auto off = on;
  off.VEKProxyCfg->HostedWebSites = Strings{};
  auto second = std::async(std::launch::async, [&] { return p_->HandleBaseConfig(off); });
  const bool secondAnswered = second.wait_for(20s) == std::future_status::ready;
  server->Release();
  auto r1 = first.get();
  auto r2 = second.get();
  EXPECT_TRUE(secondAnswered) << "the second configuration waited for the first one's PAC";
  EXPECT_EQ(r1.error_code, 0) << r1.error_description;
  EXPECT_EQ(r2.error_code, 0) << r2.error_description;
  EXPECT_FALSE(p_->IsVEKHttpProxyRunning());
  auto saved = p_->GetBaseConfig();
  EXPECT_TRUE(!saved.VEKProxyCfg || !saved.VEKProxyCfg->HostedWebSites || saved.VEKProxyCfg->HostedWebSites->empty());
  EXPECT_TRUE(saved.URLFilterCfg && saved.URLFilterCfg->IsURLFilterEnabled);
}

// The filtering resolver keeps the health probe unanswered: two changes of
// the host's name servers meanwhile hand the filter its new local servers
// without waiting for the probe (the second finds the first one's signal
// still queued).
TEST_F(LockWaits, HeldDnsFilterProbe) {
  sandbox::StubNameServer filter({{kProbe, constant::kHealthProbeAddress}});
  ASSERT_TRUE(filter.Ok());
  filter.Hold({kProbe});
  sandbox::PortalStandIn portal;
  ASSERT_NO_FATAL_FAILURE(Up());
  if (!Eventually([&] { return filter.Seen(kProbe) > 0; }, 60s)) {
    filter.Release({kProbe});
    FAIL() << "the filter did not probe";
  }
  auto events = std::async(std::launch::async, [&] {
    for (int n : {1, 2}) {
      ChangeHostDns(n);
      p_->ProcessDnsChangeEvent({});
    }
  });
  const bool eventsDone = events.wait_for(20s) == std::future_status::ready;
  auto m = AskMeanwhile("www.inc.example");
  filter.Release({kProbe});
  events.get();
  ExpectAnswered(m);
  EXPECT_TRUE(eventsDone) << "a change of the host's DNS waited for the filter's probe";
  // Both changes handed the filter its new servers, and the probe that
  // follows them is answered.
  EXPECT_TRUE(Eventually(
      [&] { return Count(Read("/etc/korvathvek/vekwgs/dnsactivity.log"), "Initiate ping to dns servers") >= 2; }, 30s));
  EXPECT_TRUE(Eventually([&] { return filter.Seen(kProbe) > 1; }, 30s));
}

// The gateway agent completes TCP and never TLS, so the watcher's check
// waits: a network change asks for another check without waiting for the
// one under way, and that check comes once the agent lets go.
TEST_F(LockWaits, HeldAgentCheck) {
  HeldPeer agent("127.0.0.71", 8443, "");
  ASSERT_TRUE(agent.Ok());
  sandbox::StubNameServer filter({{kProbe, constant::kHealthProbeAddress}});
  ASSERT_TRUE(filter.Ok());
  sandbox::PortalStandIn portal;
  ASSERT_NO_FATAL_FAILURE(Up());
  auto b = p_->HandleBaseConfig(URLFilterOn("http://127.0.0.1:8118/proxy.pac"));
  ASSERT_EQ(b.error_code, 0) << b.error_description;
  if (!Eventually([&] { return agent.Accepted() > 0; }, 60s)) FAIL() << "the watcher did not check the agent";

  auto event = std::async(std::launch::async, [&] {
    ChangeHostDns(1);
    p_->ProcessDnsChangeEvent({});
  });
  const bool eventDone = event.wait_for(20s) == std::future_status::ready;
  auto m = AskMeanwhile("www.inc.example");
  const int before = agent.Accepted();
  agent.Release();
  event.get();
  ExpectAnswered(m);
  EXPECT_TRUE(eventDone) << "a change of the host's DNS waited for the agent check under way";
  EXPECT_TRUE(p_->GetSwgAgentNotReachable());
  EXPECT_TRUE(Eventually([&] { return agent.Accepted() > before; }, 30s)) << "no check after the change";
}

// The hosted-website proxy is switched off while a CONNECT through it waits
// on a listed site that accepts and never speaks TLS: the switch-off stops
// the proxy under the lock, and the stop does not wait for the site.
TEST_F(LockWaits, HeldHostedSiteAtSwitchOff) {
  HeldPeer site("127.0.0.74", 8444, "");
  ASSERT_TRUE(site.Ok());
  std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.74\tstall.corp.test\n";
  sandbox::StubNameServer filter({{kProbe, constant::kHealthProbeAddress}});
  ASSERT_TRUE(filter.Ok());
  sandbox::PortalStandIn portal;
  ASSERT_NO_FATAL_FAILURE(Up());
  const uint16_t proxyPort = vek::testutil::FreePort();
  auto on = FilterOn();
  on.VEKProxyCfg = wgs::VEKProxyDetails{.ProxyListenAddress = "127.0.0.1",
                                        .ProxyListenPort = proxyPort,
                                        .HostedWebSites = Strings{"https://stall.corp.test"}};
  auto b = p_->HandleBaseConfig(on);
  ASSERT_EQ(b.error_code, 0) << b.error_description;
  ASSERT_TRUE(p_->IsVEKHttpProxyRunning());

  int client = vek::testutil::ConnectLoopback(proxyPort);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(vek::testutil::SendAll(client, "CONNECT stall.corp.test:8444 HTTP/1.1\r\nHost: stall.corp.test:8444\r\n\r\n"));
  if (!Eventually([&] { return site.Accepted() > 0; }, 60s)) {
    close(client);
    FAIL() << "the proxy did not dial the site";
  }
  auto off = std::async(std::launch::async, [&] { return p_->HandleBaseConfig(FilterOn()); });
  // The stop is under way once the proxy no longer takes connections.
  const bool stopping = Eventually(
      [&] {
        int c = vek::testutil::ConnectLoopback(proxyPort);
        if (c < 0) return true;
        close(c);
        return false;
      },
      30s);
  auto m = AskMeanwhile("www.inc.example");
  const bool offAnswered = off.wait_for(20s) == std::future_status::ready;
  site.Release();
  auto r = off.get();
  ExpectAnswered(m);
  EXPECT_TRUE(stopping) << "the proxy still listens";
  EXPECT_TRUE(offAnswered) << "the switch-off waited for the site";
  EXPECT_EQ(r.error_code, 0) << r.error_description;
  EXPECT_FALSE(p_->IsVEKHttpProxyRunning());
  // The request was closed, not answered.
  EXPECT_EQ(vek::testutil::ReadFor(client, 10s), "");
  close(client);
}

}  // namespace
