// The running tunnel service with DNS filtering on, against the real
// systemd-resolved, while other programs change the host's links: another
// VPN's split-DNS link keeps its own servers and the LAN link's settings are
// still given back; a link whose servers are changed under the service is
// taken back (also when the same values are pushed again), remembered as
// changed, and the status never reports filtering that the host does not
// route through.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "cmd/common/constant/fixed_hosts.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/unit/eventually.h"
#include "tests/unit/test_util.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kLanAnswer = "198.51.100.99";
const std::string kNewAnswer = "198.51.100.98";
const std::string kVpnAnswer = "198.51.100.77";
const std::string kNewServer = "198.18.6.3";
const char* const kActivityLog = "/etc/korvathvek/vekwgs/dnsactivity.log";

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A dnsmasq in host's namespace on address, answering every name (or only
// those under domain) with answer.
Result<sandbox::Process> NameServer(const sandbox::RemoteHost& host, const std::string& address,
                                    const std::string& domain, const std::string& answer) {
  return sandbox::Process::Start(host.Command({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                               "--user=root", "--pid-file=", "--bind-interfaces",
                                               "--listen-address=" + address,
                                               "--address=/" + domain + "/" + answer}));
}

class HostLinks : public testing::Test {
 protected:
  void SetUp() override {
    auto found = sandbox::FindUnpackedResolved();
    if (!found) GTEST_SKIP() << found.error().Message();
    auto r = sandbox::Resolved::Start();
    ASSERT_TRUE(r) << r.error().Message();
    resolved_ = std::move(*r);
    tmp_ = std::make_unique<testutil::TempDir>();
    tools_ = tmp_->path() / "bin";
    fs::create_directories(tools_);
    const char* path = std::getenv("PATH");
    setenv("PATH", (resolved_->BinDir() + ":" + tools_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    // The LAN: the default route's link, its name server and a second one
    // that the LAN's owner may switch to.
    auto lan = sandbox::RemoteHost::Create("lanh", "198.18.6.1/24", "198.18.6.2/24");
    ASSERT_TRUE(lan) << lan.error().Message();
    lan_ = std::move(*lan);
    ASSERT_TRUE(lan_->Check({"ip", "addr", "add", kNewServer + "/24", "dev", "eth0"}));
    ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", lan_->RemoteAddress()}));
    auto lanDns = NameServer(*lan_, lan_->RemoteAddress(), "#", kLanAnswer);
    ASSERT_TRUE(lanDns) << lanDns.error().Message();
    lanDns_.emplace(std::move(*lanDns));
    auto newDns = NameServer(*lan_, kNewServer, "#", kNewAnswer);
    ASSERT_TRUE(newDns) << newDns.error().Message();
    newDns_.emplace(std::move(*newDns));
    ASSERT_TRUE(Ctl({"dns", Lan(), lan_->RemoteAddress()}));
    ASSERT_TRUE(Ctl({"domain", Lan(), "lan.example"}));
    lanBefore_ = LinkState(Lan());
    filter_ = std::make_unique<sandbox::FilterStandIn>(nullptr);
    portal_ = std::make_unique<sandbox::PortalStandIn>();
    std::ofstream("/etc/hosts", std::ios::app) << sandbox::kPortalAddr << " " << vek::constant::kCaptivePortalProbeHost
                                               << "\n";
  }
  void TearDown() override {
    if (svc_) (void)svc_->Stop();
    svc_.reset();
    portal_.reset();
    filter_.reset();
    vpnDns_.reset();
    newDns_.reset();
    lanDns_.reset();
    vpn_.reset();
    lan_.reset();
    resolved_.reset();
  }

  const std::string& Lan() const { return lan_->LocalInterface(); }
  Result<std::string> Ctl(const Strings& args) const { return resolved_->Ctl(args); }
  std::string LinkState(const std::string& link) const {
    return Ctl({"dns", link}).value_or("?") + Ctl({"domain", link}).value_or("?");
  }
  // The servers resolvectl shows for the link.
  Strings Servers(const std::string& link) const {
    auto out = Ctl({"dns", link}).value_or("?");
    std::istringstream in(out.substr(out.find(':') == std::string::npos ? 0 : out.find(':') + 1));
    return Strings{std::istream_iterator<std::string>(in), {}};
  }
  bool OnlyProxy(const std::string& link) const { return Servers(link) == Strings{"127.0.0.5"}; }
  bool HasServer(const std::string& link, const std::string& server) const {
    auto s = Servers(link);
    return std::find(s.begin(), s.end(), server) != s.end();
  }
  bool Diverted(const std::string& link) const {
    return HasServer(link, lan_->RemoteAddress()) || HasServer(link, kNewServer);
  }

  void StartFiltering() {
    // Each run's filter checks, for FilterSettled.
    fs::remove(kActivityLog);
    auto s = sandbox::VekwgsService::Start(VEKWGS_PROGRAM);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
    auto r = svc_->Call("POST", "/tun/baseconfig", sandbox::FilterOnBaseConfig());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200) << r->body << svc_->Log();
    ASSERT_TRUE(vek::testutil::Eventually([&] { return OnlyProxy(Lan()); }, 30s)) << LinkState(Lan()) << svc_->Log();
    ASSERT_TRUE(vek::testutil::Eventually(FilterSettled, 60s)) << svc_->Log();
  }
  void StopFiltering() {
    auto r = svc_->Call("POST", "/tun/baseconfig",
                        R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null})");
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200) << r->body << svc_->Log();
  }
  std::optional<bool> FilteringReported() {
    auto r = svc_->Call("GET", "/tun/baseconfigstatus");
    if (!r || r->status != 200) return std::nullopt;
    auto v = json::Parse(r->body);
    if (!v || !v->is_object() || !v->contains("itp_configured")) return std::nullopt;
    return (*v)["itp_configured"].get<bool>();
  }
  // The service's log from mark on.
  std::string LogSince(size_t mark) const {
    auto l = svc_->Log();
    return l.size() >= mark ? l.substr(mark) : std::string();
  }
  // Waits until the service has handled the DNS change that brought link
  // up: its watcher let it pass (no DHCP settings, nothing resolving around
  // the proxy), or the service read the links with link among them and
  // ended the handling of that DNS event.
  bool ChangeHandled(size_t mark, const std::string& link) {
    return vek::testutil::Eventually(
        [&] {
          auto l = LogSince(mark);
          if (Contains(l, "dns server change event ignored")) return true;
          auto read = l.find("GetAllInterfaceDns [");
          while (read != std::string::npos && !Contains(l.substr(read, l.find('\n', read) - read), "Ifname:" + link))
            read = l.find("GetAllInterfaceDns [", read + 1);
          if (read == std::string::npos) return false;
          auto after = l.substr(read);
          return Contains(after, "[DNS event]: No change in Primary DNS") ||
                 Contains(after, "[DNS event]: Update DNS Proxy") ||
                 Contains(after, "[DNS event]: host DNS no longer points");
        },
        60s);
  }
  // The filter handler has checked its servers again since the last server
  // update it was given: names reach the filter, not the LAN.
  static bool FilterSettled() { return FilterSettledSince(0); }
  // The same, where an update given at or after byte from of the activity
  // log must have been written there first (the log is written behind the
  // service, a batch at a time).
  static bool FilterSettledSince(size_t from) {
    std::ifstream in(kActivityLog);
    const std::string l(std::istreambuf_iterator<char>(in), {});
    const auto update = l.rfind("Initiate ping to dns servers");
    const auto reachable = l.rfind("dns filter, servers are reachable");
    if (from > 0 && (update == std::string::npos || update < from)) return false;
    return reachable != std::string::npos && (update == std::string::npos || reachable > update);
  }
  static size_t ActivityLogSize() {
    std::error_code ec;
    auto n = fs::file_size(kActivityLog, ec);
    return ec ? 0 : static_cast<size_t>(n);
  }
  // The DNS event that took the link back has been handled to its end.
  bool TakenBackHandled(size_t mark) const {
    auto l = LogSince(mark);
    return Contains(l, "[DNS event]: Update DNS Proxy with the new primary DNS") ||
           Contains(l, "[DNS event]: host DNS no longer points at the DNS Proxy");
  }
  // With networkManager, a NetworkManager stand-in first on the search path:
  // "nmcli dev show IF" prints what NmSays last wrote for IF, as
  // NetworkManager prints it. Without it no nmcli is found.
  void UseNetworkManager(bool networkManager) {
    networkManager_ = networkManager;
    fs::remove(tools_ / "nmcli");
    if (!networkManager) return;
    fs::create_directories(tmp_->path() / "nm");
    std::ofstream(tools_ / "nmcli") << "#!/bin/sh\n[ \"$1\" = dev ] && [ \"$2\" = show ] || exit 2\ncat \""
                                    << (tmp_->path() / "nm").string() << "/$3\" 2>/dev/null || exit 10\n";
    fs::permissions(tools_ / "nmcli", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  void NmSays(const std::string& server) {
    if (!networkManager_) return;
    std::ofstream(tmp_->path() / "nm" / Lan()) << "GENERAL.DEVICE:                         " << Lan()
                                               << "\nIP4.ADDRESS[1]:                         198.18.6.1/24\n"
                                                  "IP4.GATEWAY:                            "
                                               << lan_->RemoteAddress()
                                               << "\nIP4.DNS[1]:                             " << server
                                               << "\nIP4.DOMAIN[1]:                          lan.example\n";
  }
  // The LAN link as the test began, and its NetworkManager settings.
  void LanAsBefore() {
    ASSERT_TRUE(Ctl({"dns", Lan(), lan_->RemoteAddress()}));
    ASSERT_TRUE(Ctl({"domain", Lan(), "lan.example"}));
    NmSays(lan_->RemoteAddress());
  }
  void StopService() {
    int st = svc_->Stop();
    svc_.reset();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::vector<std::string> Ask(const std::string& name) { return sandbox::KdigAt("127.0.0.53", {name, "A"}).addresses; }

  std::unique_ptr<sandbox::Resolved> resolved_;
  std::unique_ptr<testutil::TempDir> tmp_;
  fs::path tools_;
  std::unique_ptr<sandbox::RemoteHost> lan_, vpn_;
  std::optional<sandbox::Process> lanDns_, newDns_, vpnDns_;
  std::unique_ptr<sandbox::FilterStandIn> filter_;
  std::unique_ptr<sandbox::PortalStandIn> portal_;
  std::unique_ptr<sandbox::VekwgsService> svc_;
  std::string lanBefore_;
  bool networkManager_ = false;
};

TEST_F(HostLinks, AnotherVpnsSplitLinkKeepsItsServersAndTheLanIsStillGivenBack) {
  // Another VPN's link, up before it gets its DNS.
  auto vpn = sandbox::RemoteHost::Create("ovpn", "198.18.7.1/24", "198.18.7.2/24");
  ASSERT_TRUE(vpn) << vpn.error().Message();
  vpn_ = std::move(*vpn);
  auto vpnDns = NameServer(*vpn_, vpn_->RemoteAddress(), "othervpn.example", kVpnAnswer);
  ASSERT_TRUE(vpnDns) << vpnDns.error().Message();
  vpnDns_.emplace(std::move(*vpnDns));
  const std::string& link = vpn_->LocalInterface();
  for (bool networkManager : {false, true}) {
    SCOPED_TRACE(networkManager ? "NetworkManager" : "no NetworkManager");
    UseNetworkManager(networkManager);
    ASSERT_NO_FATAL_FAILURE(LanAsBefore());
    ASSERT_TRUE(Ctl({"revert", link}));
    ASSERT_NO_FATAL_FAILURE(StartFiltering());
    // Filtered names reach the filter through resolved's stub.
    ASSERT_EQ(Ask("a.filtered.test"), Strings{sandbox::kBlockPageAddr}) << svc_->Log();

    // The VPN comes up with its split DNS.
    const size_t mark = svc_->Log().size();
    ASSERT_TRUE(Ctl({"dns", link, vpn_->RemoteAddress()}));
    ASSERT_TRUE(Ctl({"domain", link, "~othervpn.example"}));
    const std::string vpnState = LinkState(link);
    EXPECT_TRUE(ChangeHandled(mark, link)) << LogSince(mark);

    EXPECT_EQ(LinkState(link), vpnState) << LogSince(mark);
    EXPECT_FALSE(HasServer(link, "127.0.0.5"));
    EXPECT_EQ(Ask("host.othervpn.example"), Strings{kVpnAnswer});
    // A change the service handled in full makes the filter check its
    // servers again first.
    EXPECT_TRUE(vek::testutil::Eventually(FilterSettled, 60s));
    EXPECT_EQ(Ask("b.filtered.test"), Strings{sandbox::kBlockPageAddr});
    EXPECT_TRUE(OnlyProxy(Lan())) << LinkState(Lan());
    EXPECT_EQ(FilteringReported(), true);

    // Filtering off: the LAN link exactly as it was, the VPN's as it is.
    ASSERT_NO_FATAL_FAILURE(StopFiltering());
    EXPECT_EQ(LinkState(Lan()), lanBefore_) << svc_->Log();
    EXPECT_EQ(LinkState(link), vpnState);
    EXPECT_EQ(Ask("host.othervpn.example"), Strings{kVpnAnswer});
    StopService();
  }
}

// A link's servers changed under the service: by hand (no NetworkManager,
// so DHCP tells nothing) or as NetworkManager does it (its settings say the
// new server too), and then the same values pushed once more.
TEST_F(HostLinks, ALinkChangedUnderTheServiceIsTakenBackAndRememberedAsChanged) {
  // One change of the link's servers, then the take-back it must cause;
  // taken back when it ran to its end.
  bool takenBack = false;
  auto changeAndTakeBack = [&] {
    takenBack = false;
    NmSays(kNewServer);
    const size_t mark = svc_->Log().size();
    const size_t activityMark = ActivityLogSize();
    ASSERT_TRUE(Ctl({"dns", Lan(), kNewServer}));
    // Asked while the link may still resolve around the proxy: a cached
    // answer must not outlive the take-back.
    (void)Ask("c.filtered.test");
    int reportedWhileDiverted = 0;
    bool back = vek::testutil::Eventually(
        [&] {
          const bool before = Diverted(Lan());
          const auto reported = FilteringReported();
          if (before && Diverted(Lan()) && reported == true) ++reportedWhileDiverted;
          return OnlyProxy(Lan());
        },
        60s);
    EXPECT_EQ(reportedWhileDiverted, 0) << "itp_configured was true while the link resolved around the proxy";
    ASSERT_TRUE(back) << LinkState(Lan()) << LogSince(mark);
    // A take-back that gave the filter new local servers has it check its
    // servers again: wait for that check, not for one of before.
    ASSERT_TRUE(vek::testutil::Eventually(
        [&] {
          if (!TakenBackHandled(mark)) return false;
          const bool updated = Contains(LogSince(mark), "[DNS event]: Update DNS Proxy with the new primary DNS");
          return FilterSettledSince(updated ? std::max<size_t>(activityMark, 1) : 0);
        },
        60s))
        << LogSince(mark);
    EXPECT_EQ(Ask("c.filtered.test"), Strings{sandbox::kBlockPageAddr}) << LogSince(mark);
    EXPECT_TRUE(vek::testutil::Eventually([&] { return FilteringReported() == true; }, 30s));
    takenBack = true;
  };
  for (bool networkManager : {false, true}) {
    SCOPED_TRACE(networkManager ? "NetworkManager" : "no NetworkManager");
    UseNetworkManager(networkManager);
    ASSERT_NO_FATAL_FAILURE(LanAsBefore());
    ASSERT_NO_FATAL_FAILURE(StartFiltering());
    for (const char* round : {"changed", "the same pushed again"}) {
      SCOPED_TRACE(round);
      changeAndTakeBack();
      if (!takenBack) break;
    }

    // The new server is what the link is given back, with its own domain.
    ASSERT_NO_FATAL_FAILURE(StopFiltering());
    EXPECT_TRUE(HasServer(Lan(), kNewServer)) << LinkState(Lan()) << svc_->Log();
    EXPECT_FALSE(HasServer(Lan(), "127.0.0.5")) << LinkState(Lan());
    EXPECT_TRUE(Contains(Ctl({"domain", Lan()}).value_or("?"), "lan.example")) << LinkState(Lan());
    EXPECT_FALSE(Contains(Ctl({"domain", Lan()}).value_or("?"), "~.")) << LinkState(Lan());
    StopService();
  }
}

}  // namespace
