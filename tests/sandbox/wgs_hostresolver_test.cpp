#include "cmd/vekwgs/host_resolver.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/exec/exec.h"
#include "cmd/vekwgs/netcmd.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/resolved.h"

namespace {

namespace wgs = vek::wgs;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

Strings L(std::initializer_list<const char*> v) { return Strings(v.begin(), v.end()); }

// The real systemd-resolved on a link d0 (one end of a veth pair).
class WgsHostResolver : public sandbox::ResolvedLinksTest {
 protected:
  void SetUp() override {
    sandbox::ResolvedLinksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(wgs::osSpecificInit("wg0"));
  }
  void UsePath(const std::string& path) {
    exec::SetSearchPath(path);
    ASSERT_FALSE(wgs::osSpecificInit("wg0"));
  }
  // "resolvectl dns d0" / "resolvectl domain d0" as the tool prints them.
  std::string Dns() { return Show({"dns", "d0"}); }
  std::string Domains() { return Show({"domain", "d0"}); }

  // A line of resolvectl's output for d0.
  std::string Line(const std::string& rest) {
    return "Link " + std::to_string(if_nametoindex("d0")) + " (d0):" + rest + "\n";
  }
};

TEST_F(WgsHostResolver, SetTakeOverRestoreAndClear) {
  ASSERT_FALSE(wgs::linuxAddDomain(L({"corp.example"}), L({"198.18.0.53", "198.18.0.54"}), L({"example.com"}), "d0"));
  EXPECT_EQ(Dns(), Line(" 198.18.0.53 198.18.0.54"));
  EXPECT_EQ(Domains(), Line(" ~corp.example example.com"));
  auto status = resolved_->Ctl({"status", "d0"});
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("DNS Servers: 198.18.0.53 198.18.0.54"), std::string::npos) << *status;

  auto before = wgs::getIfaceDnsCfg("d0");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Nameservers, L({"198.18.0.53", "198.18.0.54"}));
  EXPECT_EQ(before->Domains, L({"~corp.example"}));
  EXPECT_EQ(before->SearchDomains, L({"example.com"}));
  EXPECT_EQ(before->Ifname, "d0");
  auto all = wgs::GetAllInterfaceDns();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], *before);

  // Take-over: the local proxy and the root routing domain on the primary.
  wgs::DnsConfig takeover, primary;
  takeover.Nameservers = L({"127.0.0.5"});
  primary.Ifname = "d0";
  ASSERT_FALSE(wgs::SetDns(takeover, primary));
  EXPECT_EQ(Dns(), Line(" 127.0.0.5"));
  EXPECT_EQ(Domains(), Line(" ~."));

  // Back exactly as it was, with a single "~" each.
  ASSERT_FALSE(wgs::SetDnsByIface("d0", *before));
  EXPECT_EQ(Dns(), Line(" 198.18.0.53 198.18.0.54"));
  EXPECT_EQ(Domains(), Line(" ~corp.example example.com"));
  auto again = wgs::getIfaceDnsCfg("d0");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *before);

  // Settings without domains leave no "~." of the take-over behind.
  ASSERT_FALSE(wgs::SetDns(takeover, primary));
  wgs::DnsConfig bare;
  bare.Nameservers = L({"198.18.0.53"});
  bare.Ifname = "d0";
  ASSERT_FALSE(wgs::SetDnsByIface("d0", bare));
  EXPECT_EQ(Dns(), Line(" 198.18.0.53"));
  EXPECT_EQ(Domains(), Line(""));

  // No name servers: the interface is cleared.
  ASSERT_FALSE(wgs::SetDns(takeover, primary));
  ASSERT_FALSE(wgs::SetDnsByIface("d0", wgs::DnsConfig{}));
  EXPECT_EQ(Dns(), Line(""));
  EXPECT_EQ(Domains(), Line(""));
  auto empty = wgs::getIfaceDnsCfg("d0");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, wgs::DnsConfig{});
  // The take-over pointed d1 at the proxy too; only d1 has servers now.
  all = wgs::GetAllInterfaceDns();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Ifname, "d1");
  EXPECT_EQ(all[0].Nameservers, L({"127.0.0.5"}));

  ASSERT_FALSE(wgs::linuxAddDomain(L({"corp.example"}), L({"198.18.0.53"}), {}, "d0"));
  ASSERT_FALSE(wgs::ResetDns());
  EXPECT_EQ(Dns(), Line(""));
  EXPECT_EQ(Domains(), Line(""));

  ASSERT_FALSE(wgs::linuxAddDomain(L({"corp.example"}), L({"198.18.0.53"}), {}, "d0"));
  ASSERT_FALSE(wgs::linuxDelDomain("d0"));
  EXPECT_EQ(Dns(), Line(""));
  wgs::flushDnsCache();

  // Only servers: the domain step does not run and the domains stay.
  ASSERT_FALSE(wgs::linuxAddDomain(L({"corp.example"}), L({"198.18.0.53"}), {}, "d0"));
  ASSERT_FALSE(wgs::linuxAddDomain({}, L({"198.18.0.54"}), {}, "d0"));
  EXPECT_EQ(Domains(), Line(" ~corp.example"));

  // The skip set and a link that does not exist.
  auto ifaces = wgs::ListNetworkServices();
  ASSERT_TRUE(ifaces);
  EXPECT_EQ(std::count(ifaces->begin(), ifaces->end(), "d0"), 1);
  EXPECT_EQ(std::count(ifaces->begin(), ifaces->end(), "d1"), 1);
  EXPECT_EQ(std::count(ifaces->begin(), ifaces->end(), "lo"), 0);
  EXPECT_TRUE(wgs::linuxAddDomain({}, L({"198.18.0.53"}), {}, "nosuch0"));
  EXPECT_FALSE(wgs::getIfaceDnsCfg("nosuch0"));
}

// Without resolvectl on the search path the older tool sets the link
// (resolvectl runs as systemd-resolve in its compatible form).
TEST_F(WgsHostResolver, OlderToolWhereResolvectlIsMissing) {
  const std::string dir = Dir().string();
  fs::create_symlink(resolved_->Resolvectl(), dir + "/systemd-resolve");
  UsePath(dir + ":/usr/bin:/bin:/usr/sbin:/sbin");
  ASSERT_FALSE(wgs::resolvectlExists());
  ASSERT_FALSE(wgs::linuxAddDomain(L({"corp.example"}), L({"198.18.0.53"}), L({"example.com"}), "d0"));
  EXPECT_EQ(Dns(), Line(" 198.18.0.53"));
  EXPECT_EQ(Domains(), Line(" ~corp.example example.com"));
  ASSERT_FALSE(wgs::SetDnsByIface("d0", wgs::DnsConfig{}));
  EXPECT_EQ(Dns(), Line(""));
  EXPECT_EQ(Domains(), Line(""));
  ASSERT_FALSE(wgs::linuxAddDomain({}, L({"198.18.0.53"}), {}, "d0"));
  ASSERT_FALSE(wgs::linuxDelDomain("d0"));
  EXPECT_EQ(Dns(), Line(""));
  wgs::flushDnsCache();
}

// DHCP settings: nmcli (a stand-in: no NetworkManager runs here) first, then
// the lease file, then nothing.
TEST_F(WgsHostResolver, DhcpSettingsOfThePrimaryInterface) {
  ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "d0"}));
  const std::string dir = Dir().string();
  {
    std::ofstream nm(dir + "/nmcli");
    nm << "#!/bin/sh\n[ \"$1 $2 $3\" = \"dev show d0\" ] || exit 10\n[ -e " << dir << "/nm-down ] && exit 8\n"
       << "echo 'GENERAL.DEVICE:                         d0'\n"
       << "echo 'IP4.DNS[1]:                             198.18.0.53'\n"
       << "echo 'IP4.DOMAIN[1]:                          corp.example'\n";
  }
  chmod((dir + "/nmcli").c_str(), 0755);
  UsePath(dir + ":" + resolved_->BinDir() + ":/usr/bin:/bin:/usr/sbin:/sbin");
  const std::string leases = dir + "/dhclient.leases";
  auto got = wgs::GetDns(leases);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Nameservers, L({"198.18.0.53"}));
  EXPECT_EQ(got->Domains, L({"corp.example"}));
  EXPECT_EQ(got->Ifname, "d0");

  std::ofstream(dir + "/nm-down").put('\n');
  std::ofstream(leases) << "lease {\n  interface \"d0\";\n  option routers 198.18.0.1;\n"
                           "  option domain-name-servers 198.18.0.54,198.18.0.55;\n"
                           "  option domain-name \"lease.example\";\n}\n";
  got = wgs::GetDns(leases);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Nameservers, L({"198.18.0.54", "198.18.0.55"}));
  EXPECT_EQ(got->Domains, L({"\"lease.example\""}));

  fs::remove(leases);
  got = wgs::GetDns(leases);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wgs::DnsConfig{});
}

}  // namespace
