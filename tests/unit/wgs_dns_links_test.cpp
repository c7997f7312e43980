// What the DNS manager remembers of each link from one reading, and which
// links it finds resolving around the local DNS proxy.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/vekwgs/dns_manager.h"

namespace {

namespace wgs = vek::wgs;
using Strings = std::vector<std::string>;

// A list passed empty leaves its field untouched, so Link("eth1", {}) equals a config whose
// servers were never set. This matters because the tests compare whole configs with ==.
wgs::DnsConfig Link(const std::string& name, Strings servers, Strings routing = {}, Strings search = {}) {
  wgs::DnsConfig c;
  c.Ifname = name;
  if (!servers.empty()) c.Nameservers = servers;
  if (!routing.empty()) c.Domains = routing;
  if (!search.empty()) c.SearchDomains = search;
  return c;
}

using Map = std::map<std::string, wgs::DnsConfig>;

// eth0 is the link both tables name as the primary. This is its own state, before the proxy is put
// on it.
const wgs::DnsConfig kLan = Link("eth0", {"192.168.1.1"}, {}, {"lan.example"});
// The same eth0 once it is taken over: the proxy's loopback address is its only server and it
// routes the root domain "~.". Neither value may end up in what is remembered for eth0.
const wgs::DnsConfig kLanTaken = Link("eth0", {"127.0.0.5"}, {"~."});
// It has a routing-only domain and no search domain, which makes it a split link: it is remembered
// but never reported as diverted.
const wgs::DnsConfig kVpn = Link("tst0", {"10.8.0.1"}, {"~othervpn.example"});
// Its search domain is what sets it apart from kVpn: while eth0 is taken over, this link is
// reported as diverted.
const wgs::DnsConfig kWifi = Link("wlan0", {"192.168.7.1"}, {}, {"home.example"});

// Each row feeds one reading of the live links, plus what was remembered before, to rememberLinks
// and checks both results. While taken over, the reading is merged into the memory; otherwise it
// replaces the memory.
TEST(DnsLinks, ReadingKeepsAddsAndRemembersAnew) {
  struct Case {
    const char* name;
    Map remembered;
    std::vector<wgs::DnsConfig> live;
    bool takenOver;
    Map want;
    // Names of the links that resolve around the proxy. eth0 is listed once it has a server
    // besides the proxy, even when the proxy is still on it.
    Strings diverted;
  } cases[] = {
      {"first reading remembers what the links show", {}, {kLan, kVpn}, false,
       {{"eth0", kLan}, {"tst0", kVpn}}, {"eth0"}},
      {"a link at the proxy keeps what was remembered", {{"eth0", kLan}}, {kLanTaken}, true, {{"eth0", kLan}}, {}},
      {"a link that appears later is added, the rest stays", {{"eth0", kLan}}, {kLanTaken, kVpn}, true,
       {{"eth0", kLan}, {"tst0", kVpn}}, {}},
      {"a taken-over link changed by hand is remembered anew with its own domains", {{"eth0", kLan}},
       {Link("eth0", {"192.168.1.99"}, {"~."})}, true,
       {{"eth0", Link("eth0", {"192.168.1.99"}, {}, {"lan.example"})}}, {"eth0"}},
      {"a proxy beside a server of its own is no longer the proxy alone", {{"eth0", kLan}},
       {Link("eth0", {"127.0.0.5", "192.168.1.98"}, {"~."})}, true,
       {{"eth0", Link("eth0", {"192.168.1.98"}, {}, {"lan.example"})}}, {"eth0"}},
      {"a second link with a search domain resolves around the proxy", {{"eth0", kLan}}, {kLanTaken, kWifi}, true,
       {{"eth0", kLan}, {"wlan0", kWifi}}, {"wlan0"}},
      {"a new link that routes the root domain is no split link", {{"eth0", kLan}},
       {kLanTaken, Link("tun9", {"10.9.0.1"}, {"~."})}, true,
       {{"eth0", kLan}, {"tun9", Link("tun9", {"10.9.0.1"}, {"~."})}}, {"tun9"}},
      {"the other program changing its split link is remembered so", {{"eth0", kLan}, {"tst0", kVpn}},
       {kLanTaken, Link("tst0", {"10.8.0.2"}, {"~othervpn.example", "~more.example"})}, true,
       {{"eth0", kLan}, {"tst0", Link("tst0", {"10.8.0.2"}, {"~othervpn.example", "~more.example"})}}, {}},
      {"taken over, a link not read (no servers now) stays remembered", {{"eth0", kLan}, {"tst0", kVpn}},
       {kLanTaken}, true, {{"eth0", kLan}, {"tst0", kVpn}}, {}},
      {"after a restart the proxy on a link tells the take-over", {{"eth0", kLan}, {"wlan0", kWifi}}, {kLanTaken},
       false, {{"eth0", kLan}, {"wlan0", kWifi}}, {}},
      {"not taken over, live settings replace and missing links are forgotten",
       {{"eth0", kLan}, {"wlan0", kWifi}}, {Link("eth0", {"192.168.1.2"})}, false,
       {{"eth0", Link("eth0", {"192.168.1.2"})}}, {"eth0"}},
      {"not taken over and nothing read: nothing remembered", {{"eth0", kLan}}, {}, false, {}, {}},
      {"entries without a name or servers are skipped", {}, {Link("", {"1.1.1.1"}), Link("eth1", {})}, false, {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wgs::rememberLinks(c.remembered, c.live, c.takenOver, "eth0");
    EXPECT_EQ(r.remembered, c.want);
    EXPECT_EQ(r.diverted, c.diverted);
  }
}

// A link keeps its own DNS only if it has a name, is not the primary, has at least one routing
// domain and no search domain, and none of its routing domains is "~." or a bare "~". Each false
// row breaks one of these conditions.
TEST(DnsLinks, OnlyAnotherLinksRoutingDomainsKeepItsOwnDns) {
  struct Case {
    const char* name;
    wgs::DnsConfig link;
    bool keeps;
  } cases[] = {
      {"routing-only domains", kVpn, true},
      {"several routing-only domains", Link("tst0", {"10.8.0.1"}, {"~a.example", "~b.example"}), true},
      {"the primary is always taken over", Link("eth0", {"10.8.0.1"}, {"~corp.example"}), false},
      {"the root domain", Link("tst0", {"10.8.0.1"}, {"~othervpn.example", "~."}), false},
      {"a search domain as well", Link("tst0", {"10.8.0.1"}, {"~othervpn.example"}, {"corp.example"}), false},
      {"no domains", Link("tst0", {"10.8.0.1"}), false},
      {"a bare tilde", Link("tst0", {"10.8.0.1"}, {"~"}), false},
      {"no name", Link("", {"10.8.0.1"}, {"~othervpn.example"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wgs::keepsOwnDns(c.link, "eth0"), c.keeps);
  }
}

TEST(DnsLinks, ReadingOutputsOfAllLinksAtOnce) {
  // tst01 begins with tst0, so a parser that matched names by prefix would mix the two up. eth1
  // has a line but no servers.
  const std::string dns =
      "Global:\n"
      "Link 2 (eth0): 127.0.0.5\n"
      "Link 3 (tst0): 10.8.0.1 fd00::1\n"
      "Link 4 (eth1):\n"
      "Link 5 (tst01): 10.9.0.1\n";
  const std::string domains =
      "Global:\n"
      "Link 2 (eth0): ~.\n"
      "Link 3 (tst0): ~othervpn.example corp.example\n"
      "Link 5 (tst01): ~x.example\n";
  // Two of the four names asked for give no entry: eth1 has no servers and wg0 is not in the text.
  // tst01 is in the text but was not asked for, so it is left out too.
  auto all = wgs::parseAllInterfaceDns(dns, domains, {"eth0", "tst0", "eth1", "wg0"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], Link("eth0", {"127.0.0.5"}, {"~."}));
  // Only the IPv4 server is kept; fd00::1 is dropped. The domain line is split by the tilde:
  // "~othervpn.example" becomes a routing domain with its tilde, corp.example a search domain.
  EXPECT_EQ(all[1], Link("tst0", {"10.8.0.1"}, {"~othervpn.example"}, {"corp.example"}));
  // Without a domain line the link has no domains.
  all = wgs::parseAllInterfaceDns(dns, "", {"tst01"});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], Link("tst01", {"10.9.0.1"}));
}

}  // namespace
