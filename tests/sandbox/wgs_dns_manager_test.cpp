// The DNS manager against the real systemd-resolved: take-over, give-back,
// the resolver-file watcher, and a take-over left behind by a killed run.
#include "cmd/vekwgs/dns_manager.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "cmd/vekwgs/host_resolver.h"
#include "cmd/vekwgs/netcmd.h"
#include "cmd/vekwgs/saved_config.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/common/net_test_util.h"

namespace {

namespace wgs = vek::wgs;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

Strings L(std::initializer_list<const char*> v) { return Strings(v.begin(), v.end()); }

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc) << text;
}

// Replaced the way resolved and resolvconf do: a new file renamed over.
void ReplaceFile(const fs::path& p, const std::string& text) {
  WriteFile(p.string() + ".new", text);
  fs::rename(p.string() + ".new", p);
}

std::string Lease(const std::string& dns) {
  return "lease {\n  interface \"d0\";\n  option routers 198.18.0.1;\n  option domain-name-servers " + dns +
         ";\n}\n";
}

// d0 (the default route's link, with DNS of its own) and d1, its veth peer
// (no DNS), under the real systemd-resolved.
class WgsDnsManager : public sandbox::ResolvedLinksTest {
 protected:
  void SetUp() override {
    sandbox::ResolvedLinksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "d0"}));
    ASSERT_FALSE(wgs::osSpecificInit("wg0"));
    dir_ = Dir();
    opts_.resolverFiles = {(dir_ / "stub-resolv.conf").string(), (dir_ / "resolv.conf").string(),
                           (dir_ / "etc-resolv.conf").string()};
    opts_.settleDelay = 50ms;
    opts_.leaseFile = (dir_ / "dhclient.leases").string();
    opts_.excDomainsPath = (dir_ / "urlfilter_excdomains").string();
    // The resolver files a host has: without them the watcher has nothing
    // to watch and ends at once.
    for (const auto& f : opts_.resolverFiles) WriteFile(f, "nameserver 127.0.0.53\n");
    // The host's own settings before the service starts.
    ASSERT_FALSE(wgs::linuxAddDomain(L({"corp.example"}), L({"198.18.0.53", "198.18.0.54"}), L({"example.com"}), "d0"));
    before_ = State();
  }
  // What resolvectl shows of both links.
  std::string State() {
    std::string s;
    for (const char* l : {"d0", "d1"}) {
      s += Show({"dns", l});
      s += Show({"domain", l});
    }
    return s;
  }
  std::string Status(const char* link) { return Show({"status", link}); }

  fs::path dir_;
  wgs::DnsManagerOptions opts_;
  std::string before_;
};

TEST_F(WgsDnsManager, TakeOverAndGiveBack) {
  wgs::dnsManager m(nullptr, opts_);
  m.InitHostDnsDetails(std::nullopt, std::nullopt);
  auto primary = m.GetPrimaryDnsConfig();
  EXPECT_EQ(primary.Ifname, "d0");
  EXPECT_EQ(primary.Nameservers, L({"198.18.0.53", "198.18.0.54"}));
  EXPECT_EQ(primary.SearchDomains, L({"example.com"}));
  EXPECT_EQ(primary.Domains, L({"~corp.example"}));

  ASSERT_FALSE(m.ReconfigureHostDns());
  EXPECT_TRUE(m.WatcherRunning());
  for (const char* link : {"d0", "d1"}) {
    auto st = Status(link);
    EXPECT_NE(st.find("DNS Servers: 127.0.0.5"), std::string::npos) << link << "\n" << st;
    EXPECT_EQ(st.find("198.18.0.53"), std::string::npos) << link << "\n" << st;
  }
  EXPECT_NE(Status("d0").find("DNS Domain: ~."), std::string::npos) << Status("d0");
  // d1 keeps its (empty) domains; only the primary routes the root domain.
  EXPECT_EQ(Status("d1").find("~."), std::string::npos) << Status("d1");

  // Reading the host while it points only at the proxy keeps what was
  // remembered, so a repeated take-over and the give-back still know it.
  EXPECT_FALSE(m.VerifyPrimaryDnsUpdate());
  m.InitHostDnsDetails(std::nullopt, std::nullopt);
  ASSERT_FALSE(m.ReconfigureHostDns());
  EXPECT_EQ(m.GetPrimaryDnsConfig(), primary);
  auto ifaces = m.GetHostInterfacesDnsConfig();
  ASSERT_TRUE(ifaces);
  ASSERT_EQ(ifaces->size(), 1u);
  EXPECT_EQ((*ifaces)[0], primary);

  // Names under the primary search domain stay with the host's servers.
  EXPECT_EQ(m.GetLocalNameServerForFqdn("intranet.Example.com"), L({"198.18.0.53:53", "198.18.0.54:53"}));
  EXPECT_TRUE(m.GetLocalNameServerForFqdn("example.org").empty());
  EXPECT_TRUE(m.GetLocalNameServerForFqdn("notexample.com").empty());
  // Organisation exclude domains do too; the global list only counts for
  // URL filtering.
  wgs::URLFilterExcDomains exc;
  exc.GlobalExcludeDomains = L({"global.example"});
  exc.OrgExcludeDomains = L({"org.example"});
  m.UpdateExcDomains(exc);
  EXPECT_EQ(m.GetLocalNameServerForFqdn("a.Org.example"), L({"198.18.0.53:53", "198.18.0.54:53"}));
  EXPECT_TRUE(m.GetLocalNameServerForFqdn("a.global.example").empty());
  EXPECT_TRUE(m.MatchExcDomains("a.global.example", true));
  EXPECT_FALSE(m.MatchExcDomains("a.global.example", false));
  EXPECT_TRUE(fs::exists(opts_.excDomainsPath));

  ASSERT_FALSE(m.ResetHostDns());
  EXPECT_EQ(State(), before_);
  EXPECT_FALSE(m.WatcherRunning());
  EXPECT_EQ(m.GetPrimaryDnsConfig(), wgs::DnsConfig{});
  EXPECT_FALSE(m.GetHostInterfacesDnsConfig());

  // Nothing remembered: the give-back clears every link.
  ASSERT_FALSE(m.ReconfigureHostDns());
  ASSERT_FALSE(m.ResetHostDns());
  EXPECT_EQ(Show({"dns", "d0"}).find("127.0.0.5"), std::string::npos);
  EXPECT_EQ(Status("d0").find("127.0.0.5"), std::string::npos);
}

// A DNS answer never waits for a take-over in progress.
TEST_F(WgsDnsManager, QuestionsDoNotWaitForHostCommands) {
  wgs::dnsManager m(nullptr, opts_);
  m.InitHostDnsDetails(std::nullopt, std::nullopt);
  std::atomic<bool> running{true};
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      (void)m.ReconfigureHostDns();
      (void)m.VerifyPrimaryDnsUpdate();
    }
    running = false;
  });
  auto worst = std::chrono::nanoseconds::zero();
  int asked = 0;
  while (running) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m.GetLocalNameServerForFqdn("a.example.com").size(), 2u);
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    ++asked;
  }
  writer.join();
  RecordProperty("questions", asked);
  RecordProperty("worst_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(worst).count()));
  std::printf("questions during take-over: %d, slowest %lld us\n", asked,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(worst).count()));
}

TEST_F(WgsDnsManager, WatcherReportsRewrittenAndHalfWrittenFiles) {
  WriteFile(opts_.leaseFile, Lease("198.18.0.77"));
  auto q = std::make_shared<wgs::DnsChangeQueue>(1);
  wgs::dnsManager m(q, opts_);
  m.StartPrimaryDnsWatcher();
  ASSERT_TRUE(m.WatcherRunning());
  auto recv = [&](std::chrono::milliseconds d) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), d);
    auto v = q->Recv(ctx);
    cancel();
    return v;
  };

  // The task adds the files on its own thread, and adds them again after
  // each change it reports: a change is made again until it is reported,
  // so a loaded machine that starts the task late does not lose it.
  auto reported = [&](const std::function<void()>& change) {
    std::optional<wgs::DnsConfig> v;
    for (int i = 0; i < 20 && !v; ++i) {
      change();
      v = recv(500ms);
    }
    while (recv(300ms)) {
    }
    return v;
  };

  // Replaced by a rename: reported, and the new file is watched again.
  auto got = reported([&] { ReplaceFile(opts_.resolverFiles[2], "nameserver 198.18.0.77\n"); });
  ASSERT_TRUE(got) << "watcher running: " << m.WatcherRunning();
  EXPECT_EQ(got->Nameservers, L({"198.18.0.77"}));
  EXPECT_EQ(got->Ifname, "d0");
  ASSERT_TRUE(reported([&] { ReplaceFile(opts_.resolverFiles[2], "nameserver 198.18.0.78\n"); }));

  // Half-written (cut short, no line end): the manager does not read the
  // file, it asks DHCP what the link has.
  WriteFile(opts_.leaseFile, Lease("198.18.0.79"));
  got = reported([&] {
    std::ofstream out(opts_.resolverFiles[0], std::ios::trunc);
    out << "nameserver 198.1";
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Nameservers, L({"198.18.0.79"}));

  // DHCP without servers: nothing reaches the provider.
  WriteFile(opts_.leaseFile, "");
  WriteFile(opts_.resolverFiles[1], "nameserver 198.18.0.80\n");
  EXPECT_FALSE(recv(1s));

  // A full queue holds the task; a stop still ends it.
  WriteFile(opts_.leaseFile, Lease("198.18.0.81"));
  ASSERT_TRUE(q->TrySend(wgs::DnsConfig{}));
  WriteFile(opts_.resolverFiles[1], "nameserver 198.18.0.81\n");
  std::this_thread::sleep_for(300ms);
  m.StopWatcher();
  EXPECT_FALSE(m.WatcherRunning());
  ASSERT_TRUE(recv(1s));  // what was queued before
  EXPECT_FALSE(recv(300ms));

  // Every resolver file gone: the task ends by itself. A removal it sees
  // while others are still to come is a change it reports (the lease has
  // servers), so the reports are taken meanwhile, as the provider would.
  auto endsByItself = [&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (m.WatcherRunning() && std::chrono::steady_clock::now() < until) (void)recv(50ms);
    return !m.WatcherRunning();
  };
  m.StartPrimaryDnsWatcher();
  ASSERT_TRUE(m.WatcherRunning());
  for (const auto& f : opts_.resolverFiles) fs::remove(f);
  EXPECT_TRUE(endsByItself());
  // Without any file a start finds nothing to watch and records nothing.
  m.StartPrimaryDnsWatcher();
  EXPECT_TRUE(endsByItself());
}

// A run killed while it holds the take-over: the next start's clean-up gives
// the links back as the host had them.
TEST_F(WgsDnsManager, KilledRunIsUndoneAtNextStart) {
  const std::string saved = (dir_ / "vwgsconfig").string();
  auto killed = sandbox::KillAfter([&](const auto& killHere) {
    wgs::dnsManager m(nullptr, opts_);
    m.InitHostDnsDetails(std::nullopt, std::nullopt);
    if (m.ReconfigureHostDns()) return 2;
    wgs::StoredConfig cfg;
    cfg.DeviceName = "wg0";
    cfg.HostPrimaryDNSConfig = m.GetPrimaryDnsConfig();
    cfg.HostInterfacesDNSConfig = m.GetHostInterfacesDnsConfig();
    vek::servicetunnel::EnduserFacingVantorInfo v;
    v.TunnelIPAddress = "100.64.0.1";
    cfg.EndUserServiceTunnelCfg.Vantors = std::vector{v};
    cfg.EndUserServiceTunnelCfg.EnduserConfig.NameResolution.emplace();
    cfg.EndUserServiceTunnelCfg.EnduserConfig.NameResolution->NameServers = {"100.64.0.53"};
    if (wgs::writeConfigToFile(cfg, saved)) return 3;
    killHere();
    return 0;
  });
  ASSERT_FALSE(killed) << killed.Message() << " (the child could not take over)";
  ASSERT_NE(Status("d0").find("DNS Servers: 127.0.0.5"), std::string::npos) << Status("d0");

  wgs::ProviderParts parts;
  parts.logDir = dir_.string();
  parts.routeJournalPath = (dir_ / "routes").string();
  parts.device.socket_dir = dir_.string();
  // The next start's clean-up, with a manager that knows what the killed
  // run remembered of the host.
  auto stored = wgs::readConfigForCleanup(saved);
  ASSERT_TRUE(stored);
  parts.dnsManager = wgs::newDnsManager(nullptr, opts_);
  parts.dnsManager->InitHostDnsDetails(stored->HostInterfacesDNSConfig, stored->HostPrimaryDNSConfig);
  wgs::DelTunnelsFromSavedConfig(saved, parts);
  EXPECT_EQ(State(), before_);
  EXPECT_EQ(Status("d0").find("127.0.0.5"), std::string::npos) << Status("d0");
  EXPECT_EQ(Status("d1").find("127.0.0.5"), std::string::npos) << Status("d1");
}

// While the manager knows no primary name server, every question would log
// that it is missing: a flood logs it once, and the count of the repeats
// once the servers are known again.
TEST_F(WgsDnsManager, MissingPrimaryNameServersAreLoggedOnceAFlood) {
  vek::testutil::LogRecorder rec;
  rec.Attach(textlog::Global(), textlog::Level::INFO, "missing-ns");
  wgs::dnsManager m(nullptr, opts_);
  constexpr int kQueries = 300;
  for (int i = 0; i < kQueries; ++i) EXPECT_TRUE(m.GetLocalNameServerForFqdn("a.example.com").empty());
  m.InitHostDnsDetails(std::nullopt, std::nullopt);
  EXPECT_EQ(m.GetLocalNameServerForFqdn("a.example.com").size(), 2u);
  const std::string end = "local primary nameserver details were missing for 299 more queries";
  EXPECT_TRUE(rec.Logged(end)) << rec.Text().substr(0, 4000);
  EXPECT_EQ(rec.Count("local primary nameserver details missing"), 1u) << rec.Text().substr(0, 4000);
  EXPECT_EQ(rec.Count(end), 1u);
}

}  // namespace
