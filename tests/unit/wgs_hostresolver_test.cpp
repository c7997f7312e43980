/*
 * Checks how DNS servers and domains are read from the text of resolvectl, nmcli and dhclient
 * lease files, and which values are accepted before they become command arguments. The parsers get
 * literal text and return either a result or an error. For the resolvectl parsers a line of the
 * interface without values is an empty list, while no usable line at all is an error. The refusal
 * test points the process-wide search path of exec at a directory that does not exist, and has to
 * put it back at its end.
 */
#include "cmd/vekwgs/host_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <set>
#include <vector>

#include "base/exec/exec.h"
#include "cmd/vekwgs/netcmd.h"
#include "tests/unit/test_util.h"

namespace {

namespace wgs = vek::wgs;
using Strings = std::vector<std::string>;

// What resolvectl 252 prints for "resolvectl dns IF" and "resolvectl domain IF".
TEST(WgsHostResolverParse, ServersOfTheInterfaceLine) {
  struct Case {
    std::string output;
    Strings want;
  } cases[] = {
      {"Link 3 (eth0): 198.18.0.1 2001:db8::1 198.18.0.2\n", {"198.18.0.1", "198.18.0.2"}},
      {"  Link 3 (eth0): ::ffff:198.18.0.7 fe80::1%3  \n", {"198.18.0.7"}},
      {"Link 3 (eth0):\n", {}},
      // The first line with the marker counts; another link's line does not.
      {"Link 2 (eth1): 198.18.9.9\nLink 3 (eth0): 198.18.0.1\nLink 3 (eth0): 198.18.0.2\n", {"198.18.0.1"}},
      // A server with a port or a name is not a plain address.
      {"Link 3 (eth0): 198.18.0.1:53 198.18.0.2#dns.example 198.18.0.3\n", {"198.18.0.3"}},
  };
  for (const auto& c : cases) {
    auto got = wgs::parseGetIfaceDnsServers(c.output, "eth0");
    ASSERT_TRUE(got) << c.output;
    EXPECT_EQ(*got, c.want) << c.output;
  }
  // The name has to match whole: eth1 is not found in "(eth10)", and the servers of the Global
  // line are no substitute.
  auto none = wgs::parseGetIfaceDnsServers("Link 2 (eth10): 198.18.0.1\nGlobal: 198.18.0.5\n", "eth1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "dns configuration not set for interface:eth1");
}

TEST(WgsHostResolverParse, DomainsSplitIntoSearchAndRouting) {
  auto got = wgs::parseGetIfaceDomains("Link 3 (eth0): example.com ~corp.example\n", "eth0");
  ASSERT_TRUE(got);
  // Both kinds come back in one list in their order, and the "~" stays on so that a caller can
  // still tell a routing domain.
  EXPECT_EQ(*got, (Strings{"example.com", "~corp.example"}));
  // A line with a second ":" is passed over.
  got = wgs::parseGetIfaceDomains("Link 3 (eth0): a:b\nLink 3 (eth0): ~.\n", "eth0");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Strings{"~."});
  // The interface is listed but has no domains, which is a success with nothing in it.
  got = wgs::parseGetIfaceDomains("Link 3 (eth0):\n", "eth0");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // Here the line passed over is the only one, so the result is the same error as for an interface
  // that is not listed.
  auto none = wgs::parseGetIfaceDomains("Link 3 (eth0): a:b\n", "eth0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "domains not set for interface:eth0");
  EXPECT_EQ(wgs::getValue("no colon"), "");
  // The value runs from the first colon to the end with outer blanks trimmed, so a later colon
  // stays in it.
  EXPECT_EQ(wgs::getValue("k:  v w : x "), "v w : x");
}

TEST(WgsHostResolverParse, NmcliDeviceShow) {
  const std::string out =
      "GENERAL.DEVICE:                         eth0\n"
      "IP4.ADDRESS[1]:                         198.18.0.2/24\n"
      "IP4.GATEWAY:                            198.18.0.1\n"
      "IP4.DNS[1]:                             198.18.0.53\n"
      "IP4.DNS[2]:                             198.18.0.54\n"
      "IP4.DOMAIN[1]:                          corp.example\n"
      "IP4.DNSX\n"
      "IP6.DNS[1]:                             2001:db8::53\n";
  // Only the IPv4 entries count: the IP6.DNS server is left out, and the "IP4.DNSX" line, which
  // has no value, does not upset the parse.
  auto got = wgs::parseNmcliDevShow(out, "eth0");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->servers, (Strings{"198.18.0.53", "198.18.0.54"}));
  EXPECT_EQ(got->domains, Strings{"corp.example"});
  // A domain alone is not enough; without a server the whole result is an error.
  auto none = wgs::parseNmcliDevShow("GENERAL.DEVICE: eth0\nIP4.DOMAIN[1]: x\n", "eth0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "network manager has no dns server for interface eth0");
}

// A lease file as dhclient 4.4 writes it.
const char* kLeases = R"(default-duid "\000\001\000\001+\2334\312RT\000\022\0044";
lease {
  interface "eth0";
  fixed-address 198.18.0.2;
  option subnet-mask 255.255.255.0;
  option routers 198.18.0.1;
  option dhcp-lease-time 86400;
  option domain-name-servers 198.18.0.53,198.18.0.54;
  option domain-name "corp.example";
  renew 4 2024/05/16 10:52:41;
}
lease {
  interface "eth0";
  fixed-address 198.18.0.2;
  option routers 198.18.0.1;
  option domain-name-servers 198.18.0.54,198.18.0.55;
}
lease {
  interface "eth1";
  option routers 198.18.0.1;
  option domain-name-servers 198.18.1.53;
}
lease {
  interface "eth0";
  option routers 198.18.0.100;
  option domain-name-servers 198.18.2.53;
}
lease {
  interface "eth0";
  option routers 198.18.0.1;
  option domain-name-servers 198.18.3.53;
)";

TEST(WgsHostResolverParse, DhclientLeasesOfInterfaceAndGateway) {
  // The gateway narrows the search as well as the interface, so leases from another network the
  // host was once on can be told apart.
  auto got = wgs::parseDhclientLeases(kLeases, "eth0", "198.18.0.1");
  ASSERT_TRUE(got);
  // Both leases of eth0 via 198.18.0.1, each server once; the other
  // interface's lease, and the last one that a crash left without its "}",
  // add nothing. "routers 198.18.0.1" is a text search: 198.18.0.100 matches.
  std::set<std::string> servers(got->servers.begin(), got->servers.end());
  EXPECT_EQ(servers, (std::set<std::string>{"198.18.0.53", "198.18.0.54", "198.18.0.55", "198.18.2.53"}));
  EXPECT_EQ(got->servers.size(), servers.size());
  // The quotes of the lease file are still part of the domain, so the text is not yet a plain
  // domain name.
  EXPECT_EQ(got->domains, Strings{"\"corp.example\""});

  // The same gateway on another interface gives only that interface's server.
  auto other = wgs::parseDhclientLeases(kLeases, "eth1", "198.18.0.1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->servers, Strings{"198.18.1.53"});
  auto none = wgs::parseDhclientLeases(kLeases, "eth0", "198.18.9.1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "dhclient has no dns server for interface eth0");
}

TEST(WgsHostResolverParse, DhclientLeaseFileMissing) {
  testutil::TempDir dir;
  auto got = wgs::dhclientGetDnsServers("eth0", "198.18.0.1", (dir.path() / "none").string());
  ASSERT_FALSE(got);
}

TEST(WgsHostResolverCheck, NameserversAndDomains) {
  // Exactly one IPv4 address passes. A port, a second address or an option-like text is refused,
  // and so is IPv6.
  for (const char* ok : {"198.18.0.1", "127.0.0.5"}) EXPECT_TRUE(wgs::CanonicalNameserver(ok)) << ok;
  for (const char* bad : {"", "2001:db8::1", "198.18.0.1:53", "-h", "198.18.0.1 198.18.0.2", "x"})
    EXPECT_FALSE(wgs::CanonicalNameserver(bad)) << bad;
  // The root, a trailing dot, upper case and underscores are allowed. A label may not be empty or
  // begin or end with "-", and the "~" mark is not part of a domain.
  for (const char* ok : {".", "corp.example", "corp.example.", "Corp.Example", "_srv.a-b.example", "x"})
    EXPECT_TRUE(wgs::CanonicalDomain(ok)) << ok;
  for (const char* bad : {"", "..", "-x", "--help", "~corp.example", "a..b", "a-.b", "a b", "a/b", "a\nb",
                          ".example", "a;b"})
    EXPECT_FALSE(wgs::CanonicalDomain(bad)) << bad;
  // A DNS label holds at most 63 characters: 64 are refused, 63 pass.
  EXPECT_FALSE(wgs::CanonicalDomain(std::string(64, 'a') + ".example"));
  EXPECT_TRUE(wgs::CanonicalDomain(std::string(63, 'a') + ".example"));
}

// Values that do not parse are refused before any tool runs (no tool is on
// the search path here, so a run would fail differently).
TEST(WgsHostResolverCheck, RefusedBeforeAnythingRuns) {
  exec::SetSearchPath("/nonexistent");
  // Each row has one bad value among good ones, in each of the four arguments in turn. "." is a
  // valid domain by itself but refused as a search domain, and a routing domain is passed without
  // its "~".
  struct Case {
    Strings routing, servers, search;
    std::string iface;
  } cases[] = {
      {{"--set-dns"}, {"198.18.0.1"}, {}, "eth0"},
      {{}, {"198.18.0.1"}, {"-i"}, "eth0"},
      {{}, {"--help"}, {}, "eth0"},
      {{}, {"198.18.0.1"}, {}, "-eth0"},
      {{"~corp.example"}, {"198.18.0.1"}, {}, "eth0"},
      {{}, {"198.18.0.1"}, {"."}, "eth0"},
  };
  for (const auto& c : cases) {
    auto err = wgs::linuxAddDomain(c.routing, c.servers, c.search, c.iface);
    ASSERT_TRUE(err);
    // The error kind matters: a tool that was not found would also give an error, but not
    // ErrInvalidValue.
    EXPECT_TRUE(err.Is(wgs::ErrInvalidValue)) << err.Message();
  }
  EXPECT_TRUE(wgs::linuxDelDomain("a b").Is(wgs::ErrInvalidValue));
  // The path belongs to the whole process, so tests that run later would otherwise find no tools.
  exec::SetSearchPath(std::nullopt);
}

TEST(WgsHostResolverFormat, DnsConfigAsLogged) {
  wgs::DnsConfig c;
  c.Nameservers = Strings{"198.18.0.1", "198.18.0.2"};
  c.Domains = Strings{"~corp.example"};
  c.Ifname = "eth0";
  // Lists print in brackets with blanks between the items, and an unset field such as IfaceID
  // prints as its name with nothing after it.
  EXPECT_EQ(fmt::format("{}", c),
            "{Nameservers:[198.18.0.1 198.18.0.2] SearchDomains:[] Domains:[~corp.example] IfaceID: Ifname:eth0}");
}

}  // namespace
