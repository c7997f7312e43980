// The base configuration's DNS filtering through the provider, against the
// real systemd-resolved and a stand-in filtering resolver: the local DNS proxy
// on 127.0.0.5, the host's DNS taken over and given back, the saved file, a
// proxy that cannot bind, the restore at start and a run killed while the
// filter held the host's DNS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "base/exec/exec.h"
#include "cmd/vekwgs/dns_manager.h"
#include "cmd/vekwgs/host_resolver.h"
#include "cmd/vekwgs/netcmd.h"
#include "cmd/vekwgs/provider.h"
#include "cmd/vekwgs/provider_impl.h"
#include "cmd/vekwgs/saved_config.h"
#include "cmd/common/constant/fixed_hosts.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/unit/test_util.h"

namespace {

namespace wgs = vek::wgs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string kDeviceId = "00112233-4455-6677-8899-aabbccddeeff";
const std::string kOurTag = "33221100554477668899aabbccddeeff";
const std::string kForged = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

wgs::BaseConfig FilterOn(Strings servers = {sandbox::kFilterAddr}) {
  wgs::BaseConfig b;
  b.IsDNSFilterEnabled = true;
  b.ExternalDeviceID = kDeviceId;
  b.Nameservers = std::move(servers);
  b.OrgName = "example org";
  return b;
}

// A UDP socket bound to the local DNS proxy's address (127.0.0.5:53), or -1.
int BindProxyPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(0x7f000005);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

class WgsBaseConfig : public sandbox::ResolvedLinksTest {
 protected:
  void SetUp() override {
    sandbox::ResolvedLinksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "d0"}));
    ASSERT_FALSE(wgs::osSpecificInit("wg0"));
    dir_ = Dir();
    mgr_.resolverFiles = {(dir_ / "resolv.conf").string()};
    for (const auto& f : mgr_.resolverFiles) WriteFile(f, "nameserver 127.0.0.53\n");
    mgr_.settleDelay = 50ms;
    mgr_.leaseFile = (dir_ / "dhclient.leases").string();
    mgr_.excDomainsPath = (dir_ / "urlfilter_excdomains").string();
    ASSERT_FALSE(wgs::linuxAddDomain({"corp.example"}, {"198.18.0.53"}, {"example.com"}, "d0"));
    before_ = State();

    ASSERT_FALSE(sandbox::MakeCerts(certs_, vek::constant::kFilterTLSServerName));
    std::ifstream ca(certs_.ca);
    caPEM_.assign(std::istreambuf_iterator<char>(ca), {});
  }

  wgs::ProviderParts Parts() {
    wgs::ProviderParts p;
    p.logDir = dir_.string();
    p.savedConfigPath = (dir_ / "vwgsconfig").string();
    p.alwaysOnPath = (dir_ / "alwayson").string();
    p.routeJournalPath = (dir_ / "routes").string();
    p.device.socket_dir = dir_.string();
    p.dnsManager = wgs::newDnsManager(nullptr, mgr_);
    p.filterOptions.rootCAsPEM = caPEM_;
    p.filterOptions.firstProbe = 300ms;
    p.filterOptions.retryInterval = 300ms;
    p.filterOptions.signalDelay = 100ms;
    p.filterOptions.clientTimeout = 3s;
    p.filterOptions.cportal.probeHost = sandbox::kPortalAddr;
    p.filterOptions.cportal.probeTimeout = 1s;
    p.filterOptions.cportal.resolveTimeout = 1s;
    p.dnsProxyTiming.bindRetryPause = 50ms;
    p.dnsProxyTiming.shutdownDeadline = 1s;
    return p;
  }
  std::shared_ptr<wgs::Provider> Make() {
    auto p = wgs::NewProvider("wg0", nullptr, nullptr, Parts());
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(nullptr);
  }
  static wgs::providerCommon& Common(const std::shared_ptr<wgs::Provider>& p) {
    return static_cast<wgs::provider&>(*p).common();
  }
  std::string State() {
    std::string s;
    for (const char* l : {"d0", "d1"}) s += Show({"dns", l}) + Show({"domain", l});
    return s;
  }
  std::string Status(const char* link) { return Show({"status", link}); }
  wgs::StoredConfig Saved() {
    wgs::StoredConfig s;
    EXPECT_FALSE(wgs::retrieveConfigFromFile(s, (dir_ / "vwgsconfig").string()));
    return s;
  }
  // Waits until names reach the filter (its probe answered).
  bool WaitFiltered(sandbox::FilterStandIn& filter) {
    for (int i = 0; i < 100; ++i) {
      auto r = sandbox::Kdig({"+notcp", "wait" + std::to_string(i) + ".test", "A"});
      if (!filter.SeenFor("wait" + std::to_string(i) + ".test.").empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  fs::path dir_;
  wgs::DnsManagerOptions mgr_;
  std::string before_;
  sandbox::Certs certs_;
  std::string caPEM_;
};

TEST_F(WgsBaseConfig, FilterOnTagsEveryQueryOnceAndOffGivesTheHostBack) {
  sandbox::FilterStandIn filter(&certs_);
  sandbox::PortalStandIn portal;
  auto p = Make();
  ASSERT_TRUE(p);
  auto r = p->HandleBaseConfig(FilterOn());
  ASSERT_EQ(r.error_code, 0) << r.error_description;
  EXPECT_TRUE(p->HandleBaseConfigStatus().ITPConfigured);
  EXPECT_TRUE(p->IsDnsFilterEnabled());
  EXPECT_NE(Status("d0").find("DNS Servers: 127.0.0.5"), std::string::npos) << Status("d0");
  EXPECT_TRUE(wgs::dnsFilterOn(Saved().BConfig));

  ASSERT_TRUE(WaitFiltered(filter));
  struct Case {
    std::string name;
    Strings args;
  } cases[] = {
      {"plain.test.", {"+notcp"}},
      {"forged-udp.test.", {"+notcp", "+ednsopt=65012:" + kForged}},
      {"forged-tcp.test.", {"+tcp", "+ednsopt=65012:" + kForged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back(c.name);
    args.push_back("A");
    auto k = sandbox::Kdig(args);
    EXPECT_EQ(k.addresses, Strings{"10.77.0.1"}) << k.out;
    auto seen = filter.SeenFor(c.name);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tags, Strings{kOurTag});
  }

  // The same settings again leave the proxy and its filter as they are.
  auto proxy = Common(p).dnsProxy;
  auto handler = Common(p).dnsFilterHandler;
  EXPECT_EQ(p->HandleBaseConfig(FilterOn()).error_code, 0);
  EXPECT_EQ(Common(p).dnsProxy, proxy);
  EXPECT_EQ(Common(p).dnsFilterHandler, handler);

  // Switched off: no proxy, the host as it was, the file rewritten off.
  wgs::BaseConfig off;
  off.OrgName = "example org";
  EXPECT_EQ(p->HandleBaseConfig(off).error_code, 0);
  EXPECT_FALSE(p->HandleBaseConfigStatus().ITPConfigured);
  EXPECT_FALSE(p->IsDnsFilterEnabled());
  EXPECT_EQ(Common(p).dnsProxy, nullptr);
  EXPECT_EQ(State(), before_);
  EXPECT_FALSE(wgs::dnsFilterOn(Saved().BConfig));
  EXPECT_EQ(Saved().BConfig.OrgName, "example org");
  // 127.0.0.5:53 is free again.
  int fd = BindProxyPort();
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) close(fd);
}

TEST_F(WgsBaseConfig, ProxyThatCannotBindAnswers3003AndTheFileStillShowsTheFilter) {
  int fd = BindProxyPort();
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto p = Make();
  ASSERT_TRUE(p);
  auto r = p->HandleBaseConfig(FilterOn());
  close(fd);
  EXPECT_EQ(r.error_code, 3003);
  EXPECT_EQ(r.error_description.rfind("Failed to start DNS Proxy, err:", 0), 0u) << r.error_description;
  EXPECT_FALSE(p->HandleBaseConfigStatus().ITPConfigured);
  // No filter of a proxy that never served keeps probing.
  EXPECT_EQ(Common(p).dnsFilterHandler, nullptr);
  EXPECT_TRUE(wgs::dnsFilterOn(Saved().BConfig));
  // The host's DNS was never taken over.
  EXPECT_EQ(State(), before_);
}

TEST_F(WgsBaseConfig, RestoreAtStartAndCleanupAtStop) {
  sandbox::FilterStandIn filter(&certs_);
  sandbox::PortalStandIn portal;
  {
    auto p = Make();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->HandleBaseConfig(FilterOn()).error_code, 0);
    p->CleanupConfigs();
    EXPECT_EQ(State(), before_);
  }
  // The file still says the filter is on: the next start takes over again.
  auto p = Make();
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->RestoreBaseConfigFromFile());
  EXPECT_TRUE(p->HandleBaseConfigStatus().ITPConfigured);
  EXPECT_NE(Status("d0").find("DNS Servers: 127.0.0.5"), std::string::npos) << Status("d0");
  ASSERT_TRUE(WaitFiltered(filter));
  p->CleanupConfigs();
  EXPECT_FALSE(p->HandleBaseConfigStatus().ITPConfigured);
  EXPECT_EQ(State(), before_);
}

// A run killed while the filter held the host's DNS: the next start's
// clean-up gives the host back.
TEST_F(WgsBaseConfig, KilledRunWithTheFilterOnIsUndoneAtNextStart) {
  auto killed = sandbox::KillAfter([&](const auto& killHere) {
    auto p = wgs::NewProvider("wg0", nullptr, nullptr, Parts());
    if (!p) return 2;
    if ((*p)->HandleBaseConfig(FilterOn()).error_code != 0) return 3;
    killHere();
    return 0;
  });
  ASSERT_FALSE(killed) << killed.Message();
  ASSERT_NE(Status("d0").find("DNS Servers: 127.0.0.5"), std::string::npos) << Status("d0");

  auto parts = Parts();
  parts.dnsManager = nullptr;  // the clean-up builds its own from the file
  wgs::DelTunnelsFromSavedConfig((dir_ / "vwgsconfig").string(), parts);
  EXPECT_EQ(State(), before_);
}

// New primary name servers from the network while the filter runs: the host
// is taken over again and the filter gets them as its local servers (it then
// checks for a captive portal again).
TEST_F(WgsBaseConfig, PrimaryDnsChangeReachesTheFilter) {
  sandbox::FilterStandIn filter(&certs_);
  sandbox::PortalStandIn portal;
  auto p = Make();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->HandleBaseConfig(FilterOn()).error_code, 0);
  ASSERT_TRUE(WaitFiltered(filter));
  const int checks = portal.requests.load();
  ASSERT_TRUE(resolved_->Ctl({"dns", "d0", "198.18.0.99"}));
  p->ProcessDnsChangeEvent({});
  auto until = std::chrono::steady_clock::now() + 10s;
  while (portal.requests.load() == checks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GT(portal.requests.load(), checks);
  EXPECT_NE(Status("d0").find("DNS Servers: 127.0.0.5"), std::string::npos) << Status("d0");
  EXPECT_EQ(p->GetServiceTunnelConfig(), wgs::EndUserServiceTunnelConfig{});
  p->CleanupConfigs();
  EXPECT_NE(Status("d0").find("198.18.0.99"), std::string::npos) << Status("d0");
}

}  // namespace
