#include "cmd/vekwgs/host_resolver.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The real systemd-resolved on a link d0 (one end of a veth pair: the kernel
// here has no dummy links).
class WgsHostResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = sandbox::FindUnpackedResolved();
    if (!found) GTEST_SKIP() << found.error().Message();
    auto r = sandbox::Resolved::Start();
    ASSERT_TRUE(r) << r.error().Message();
    resolved_ = std::move(*r);
    ASSERT_TRUE(sandbox::Check({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
    ASSERT_TRUE(sandbox::Check({"ip", "link", "set", "d1", "up"}));
    ASSERT_TRUE(sandbox::Check({"ip", "addr", "add", "198.18.0.2/24", "dev", "d0"}));
    ASSERT_TRUE(sandbox::Check({"ip", "link", "set", "d0", "up"}));
    UsePath(resolved_->BinDir() + ":" + std::getenv("PATH"));
  }
  void TearDown() override {
    exec::SetSearchPath(std::nullopt);
    (void)sandbox::Run({"ip", "link", "delete", "d0"});
    resolved_.reset();
  }
  void UsePath(const std::string& path) {
    exec::SetSearchPath(path);
    ASSERT_FALSE(wgs::osSpecificInit("wg0"));
  }
  // "resolvectl dns d0" / "resolvectl domain d0" as the tool prints them.
  std::string Dns() { return resolved_->Ctl({"dns", "d0"}).value_or("?"); }
  std::string Domains() { return resolved_->Ctl({"domain", "d0"}).value_or("?"); }

  // A line of resolvectl's output for d0.
  std::string Line(const std::string& rest) {
    return "Link " + std::to_string(if_nametoindex("d0")) + " (d0):" + rest + "\n";
  }

  std::unique_ptr<sandbox::Resolved> resolved_;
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
  char tmpl[] = "/tmp/sdresolve-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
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
  fs::remove_all(dir);
}

// DHCP settings: nmcli (a stand-in: no NetworkManager runs here) first, then
// the lease file, then nothing.
TEST_F(WgsHostResolver, DhcpSettingsOfThePrimaryInterface) {
  ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "d0"}));
  char tmpl[] = "/tmp/nmcli-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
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
  fs::remove_all(dir);
}

}  // namespace
