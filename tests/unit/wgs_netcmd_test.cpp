/*
 * Covers the network commands from text to tool. The parsers of ip and nmcli output, the strict
 * value checks, the DNS routing decisions and the route record are tested on literal text; the
 * WgsNetcmdTools fixture puts small shell scripts on a private search path and compares the
 * arguments they record. Values are checked and rewritten in canonical form before a tool starts,
 * so a refused value must leave no recorded call. LogCapture attaches to the global logger, which
 * tests and production code share, so a capture has to exist before the call whose lines it should
 * see.
 */
#include "cmd/vekwgs/netcmd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "base/exec/exec.h"
#include "base/textlog/textlog.h"
#include "tests/unit/test_util.h"

// Routes are written field by field, the others left empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace wgs = vek::wgs;
namespace st = vek::servicetunnel;

// Collects what the global logger writes while it lives.
class LogCapture {
 public:
  // The filter takes INFO and above and keeps only the message text, so tests compare lines
  // without level or time.
  LogCapture() {
    class Writer : public textlog::LogWriter {
     public:
      explicit Writer(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
      void LogWrite(const textlog::Record& rec) override { out_->push_back(rec.message); }
      void Close() override {}

     private:
      std::shared_ptr<std::vector<std::string>> out_;
    };
    textlog::Global().AddFilter("test", textlog::Level::INFO, std::make_unique<Writer>(lines_));
  }
  // Closes the logger again, so that nothing is still being written for this capture when it goes.
  ~LogCapture() { textlog::Global().Close(); }
  // Drains the logger and gives every line so far.
  const std::vector<std::string>& Lines() {
    textlog::Global().Close();
    return *lines_;
  }
  // Goes through Lines, which closes the global logger, so ask only after the code under test has
  // finished logging.
  bool Has(const std::string& line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }

 private:
  // Initialised before the constructor body runs, which hands it to the writer. Both hold it, so
  // the lines remain readable after the logger is closed.
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

TEST(WgsNetcmdParse, DefaultRouteReadsOnlyTheFirstLine) {
  // One exception to the first-line rule: leading default routes marked "proto 73", the tunnel's
  // own, are stepped over, and the next line is read in their place. The mark has to match whole,
  // so "proto 7" is an ordinary route. A missing gateway is allowed and comes back empty, while an
  // empty first line is an error even if a default route follows it.
  struct Case {
    const char* output;
    const char* device;
    const char* gateway;
    const char* error;
  } cases[] = {
      {"default via 192.168.1.1 dev wlp2s0 proto dhcp metric 600\n", "wlp2s0", "192.168.1.1", nullptr},
      {"default dev ppp0 scope link\n", "ppp0", "", nullptr},
      {"default via 198.18.0.1 dev eth0\ndefault via 198.18.1.1 dev eth1 metric 700\n", "eth0", "198.18.0.1",
       nullptr},
      // A later keyword replaces an earlier one; one that ends the line is ignored.
      {"default via 198.18.0.1 dev a dev b via", "b", "198.18.0.1", nullptr},
      {"", nullptr, nullptr, "could not find default gateway"},
      {"\ndefault via 198.18.0.1 dev eth0\n", nullptr, nullptr, "could not find default gateway"},
      {"198.18.0.0/24 dev eth0 scope link\n", nullptr, nullptr, "could not find default gateway"},
      // The tunnel's own default route names no gateway of the host's.
      {"default dev wg0 proto 73 scope link\ndefault via 198.18.0.1 dev eth0 metric 100\n", "eth0", "198.18.0.1",
       nullptr},
      {"default dev wg0 proto 73 scope link\n", nullptr, nullptr, "could not find default gateway"},
      {"default dev wg0 proto 73 scope link", nullptr, nullptr, "could not find default gateway"},
      {"default via 198.18.0.1 dev eth0 proto 7\n", "eth0", "198.18.0.1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = wgs::parseDefaultRoute(c.output);
    if (c.error) {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error().Message(), c.error) << c.output;
      continue;
    }
    ASSERT_TRUE(r) << c.output << ": " << r.error().Message();
    EXPECT_EQ(*r, (wgs::DefaultRoute{c.device, c.gateway})) << c.output;
  }
}

TEST(WgsNetcmdParse, ConnectionNameIsTheTextBeforeTheDeviceColumn) {
  // The rows pad the name to 20 characters like this header, so the result also shows that the
  // padding is stripped and the blanks inside "Wired connection 1" are kept.
  const std::string header = "NAME                DEVICE \n";
  // The device has to be the whole last column: enp0s31 is no match for enp0s3, and a name that
  // contains enp0s3 is not cut there. Lines without a match, such as "solo" or an empty one, are
  // passed over. The last row holds a line of over 71680 characters, which is reported as an error
  // and not as a connection that was not found.
  struct Case {
    std::string output;
    const char* name;
    const char* error;
  } cases[] = {
      {header + "Wired connection 1  enp0s3 \n", "Wired connection 1", nullptr},
      {header + "lo                  lo     \n\nsolo\nWired connection 1  enp0s3 \n", "Wired connection 1", nullptr},
      // A name that holds the device name itself.
      {header + "ethernet-enp0s3     enp0s3 \n", "ethernet-enp0s3", nullptr},
      {header + "enp0s3 backup       enp0s3 \n", "enp0s3 backup", nullptr},
      // The header line is never a match.
      {"Wired connection 1  enp0s3\n", nullptr, "could not find connection name"},
      {header, nullptr, "could not find connection name"},
      {header + "Wired connection 1  enp0s31\n", nullptr, "could not find connection name"},
      {"", nullptr, "empty output"},
      {header + std::string(70 << 10, 'x') + " enp0s3\n", nullptr, "connection list: line too long"},
  };
  for (const auto& c : cases) {
    auto r = wgs::parseConnectionName(c.output, "enp0s3");
    if (c.error) {
      // Only the start of the output is printed, as one row is about 70 KiB long.
      ASSERT_FALSE(r) << c.output.substr(0, 80);
      EXPECT_EQ(r.error().Message(), c.error) << c.output.substr(0, 80);
      continue;
    }
    ASSERT_TRUE(r) << c.output << ": " << r.error().Message();
    EXPECT_EQ(*r, c.name) << c.output;
  }
}

TEST(WgsNetcmdParse, StrictValueParsers) {
  using Parser = std::function<Result<std::string>(std::string_view)>;
  // The rows sit on the limits. An interface name may have 15 characters, as Linux keeps 16 bytes
  // with the closing zero, so the 16-character name is refused. An MTU runs from 68 to 65535, so
  // 67 and 65536 fail. Accepted text is rewritten: "01420" becomes "1420" and "2001:DB8:0:0::1"
  // becomes "2001:db8::1".
  struct Case {
    const char* what;
    Parser parse;
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"iface", wgs::CanonicalIfaceName, "eth0", "eth0"},
      {"iface", wgs::CanonicalIfaceName, "br-1a2b.100", "br-1a2b.100"},
      {"iface", wgs::CanonicalIfaceName, "abcdefghijklmno", "abcdefghijklmno"},
      {"iface", wgs::CanonicalIfaceName, "abcdefghijklmnop", nullptr},
      {"iface", wgs::CanonicalIfaceName, "", nullptr},
      {"iface", wgs::CanonicalIfaceName, "-x", nullptr},
      {"iface", wgs::CanonicalIfaceName, "eth0;rm", nullptr},
      {"iface", wgs::CanonicalIfaceName, "a/b", nullptr},
      {"iface", wgs::CanonicalIfaceName, "eth 0", nullptr},
      {"iface", wgs::CanonicalIfaceName, "..", nullptr},
      {"ip", wgs::CanonicalIP, "198.18.0.1", "198.18.0.1"},
      {"ip", wgs::CanonicalIP, "2001:DB8:0:0::1", "2001:db8::1"},
      {"ip", wgs::CanonicalIP, "198.18.0.1/32", nullptr},
      {"ip", wgs::CanonicalIP, "198.18.0", nullptr},
      {"ip", wgs::CanonicalIP, " 198.18.0.1", nullptr},
      {"ip", wgs::CanonicalIP, "default", nullptr},
      {"dst", wgs::CanonicalIPOrCIDR, "198.18.0.0/24", "198.18.0.0/24"},
      {"dst", wgs::CanonicalIPOrCIDR, "2001:db8:0::/48", "2001:db8::/48"},
      {"dst", wgs::CanonicalIPOrCIDR, "198.18.0.9", "198.18.0.9"},
      {"dst", wgs::CanonicalIPOrCIDR, "10.0.0.0/33", nullptr},
      {"dst", wgs::CanonicalIPOrCIDR, "198.18.0.0/", nullptr},
      {"dst", wgs::CanonicalIPOrCIDR, "default", nullptr},
      {"dst", wgs::CanonicalIPOrCIDR, "198.18.0.0/24 dev lo", nullptr},
      {"mtu", wgs::CanonicalMTU, "1420", "1420"},
      {"mtu", wgs::CanonicalMTU, "01420", "1420"},
      {"mtu", wgs::CanonicalMTU, "68", "68"},
      {"mtu", wgs::CanonicalMTU, "65535", "65535"},
      {"mtu", wgs::CanonicalMTU, "67", nullptr},
      {"mtu", wgs::CanonicalMTU, "65536", nullptr},
      {"mtu", wgs::CanonicalMTU, "-1420", nullptr},
      {"mtu", wgs::CanonicalMTU, "1420 ", nullptr},
      {"mtu", wgs::CanonicalMTU, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.in);
    if (!c.out) {
      // The value is read only when the assertion fails, which is when there is one.
      ASSERT_FALSE(r) << c.what << " \"" << c.in << "\" gave " << *r;
      // A common error kind lets callers tell a refused value from a tool that failed.
      EXPECT_TRUE(r.error().Is(wgs::ErrInvalidValue)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.what << " \"" << c.in << "\": " << r.error().Message();
    EXPECT_EQ(*r, c.out) << c.what;
  }
}

TEST(WgsNetcmdDns, RouteActionToDnsServer) {
  const std::vector<std::string> networks = {"198.18.0.2/24", "198.19.4.9/30"};
  const std::string gw = "198.18.0.1";
  struct Case {
    const char* server;
    wgs::RouteAction action;
    const char* log;  // a line that must be logged; nullptr: none of the DNS lines
  } cases[] = {
      {"127.0.0.53", wgs::kRouteSkip, "dns server is loopback ip:127.0.0.53"},
      {"::1", wgs::kRouteSkip, "dns server is loopback ip:::1"},
      {"not-an-address", wgs::kRouteSkip, "skip the route for dns server:not-an-address"},
      {"198.18.0.1", wgs::kRouteGw, "gateway and dns server are same:198.18.0.1"},
      {"198.18.0.53", wgs::kRouteLocal, "dns server:198.18.0.53 is in the same subnet as the primary interface:198.18.0.2"},
      {"198.19.4.10", wgs::kRouteLocal, "dns server:198.19.4.10 is in the same subnet as the primary interface:198.19.4.9"},
      {"198.19.4.12", wgs::kRouteGw, nullptr},
      {"198.18.1.53", wgs::kRouteGw, nullptr},
      {"2001:db8::53", wgs::kRouteGw, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so a line logged for an earlier server cannot satisfy this
    // one.
    LogCapture logs;
    EXPECT_EQ(wgs::deriveRouteActionToDnsServer(c.server, networks, gw), c.action) << c.server;
    if (c.log) {
      EXPECT_TRUE(logs.Has(c.log)) << c.server;
    }
  }

  // A text that is not an address needs no route and says nothing about it.
  LogCapture logs;
  // deriveRouteActionToDnsServer logs a skip line for such text; this function must stay silent
  // and only answer no.
  EXPECT_FALSE(wgs::isRouteForDnsServerRequired("dns.example"));
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_TRUE(wgs::isRouteForDnsServerRequired("198.18.0.53"));
}

TEST(WgsNetcmdDns, DomainSpecificDnsGathersServersAndDomains) {
  // Sets just the fields that the DNS code is tested on. Both domain arguments may be absent,
  // which differs from an empty list.
  auto vantor = [](std::string ip, st::TextList domains, std::optional<st::IncludeExclude> pub) {
    st::EnduserFacingVantorInfo v;
    v.TunnelIPAddress = std::move(ip);
    v.Domains = std::move(domains);
    v.PublicDomains = std::move(pub);
    return v;
  };
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<std::vector<st::EnduserFacingVantorInfo>> vantors;
    std::optional<st::NameResolutionInfo> resolution;
    List servers, routing, search;
  } cases[] = {
      {"no vantors", std::nullopt, std::nullopt, {}, {}, {}},
      {"private only",
       std::vector{vantor("198.18.10.1", List{"a.corp", "b.corp"}, std::nullopt),
                   vantor("198.18.11.1", List{"c.corp"}, st::IncludeExclude{List{}, std::nullopt})},
       st::NameResolutionInfo{{"198.18.0.53"}, {"corp", "lab"}},
       {"198.18.10.1", "198.18.11.1"},
       {"a.corp", "b.corp", "c.corp"},
       {"corp", "lab"}},
      {"public domains go through the local proxy",
       std::vector{vantor("198.18.10.1", List{"a.corp"}, std::nullopt),
                   vantor("198.18.11.1", List{"c.corp"}, st::IncludeExclude{List{"pub.test"}, List{"no.pub.test"}}),
                   vantor("198.18.12.1", std::nullopt, std::nullopt)},
       std::nullopt,
       {"127.0.0.5"},
       {"a.corp", "c.corp", "pub.test", "no.pub.test"},
       {}},
  };
  for (const auto& c : cases) {
    st::EndUserServiceTunnelConfig cfg;
    cfg.Vantors = c.vantors;
    cfg.EnduserConfig.NameResolution = c.resolution;
    std::string got_device;
    List servers, routing, search;
    // The callback takes the place of the DNS configurator: it keeps what it is given and returns
    // an empty error, which means success.
    auto err = wgs::addDomainSpecificDNS(cfg, "wg0", [&](const std::string& d, const List& s, const List& r,
                                                          const List& sd) {
      got_device = d;
      servers = s;
      routing = r;
      search = sd;
      return errors::Error();
    });
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    // Holds for the first row too: without vantors the configurator is still called, with empty
    // lists.
    EXPECT_EQ(got_device, "wg0") << c.name;
    EXPECT_EQ(servers, c.servers) << c.name;
    EXPECT_EQ(routing, c.routing) << c.name;
    EXPECT_EQ(search, c.search) << c.name;
  }
}

TEST(WgsNetcmdDns, DomainSpecificDnsFailureIsLoggedAndReturned) {
  st::EndUserServiceTunnelConfig cfg;
  {
    LogCapture logs;
    // Without a callback there is nothing to apply the settings with, which has to be an error and
    // not a silent success.
    auto err = wgs::addDomainSpecificDNS(cfg, "wg0");
    EXPECT_EQ(err.Message(), "no DNS configurator");
    EXPECT_TRUE(logs.Has("failed in DNS configuration, err:no DNS configurator"));
  }
  const errors::Error boom = errors::New("resolvectl: exit status 1");
  auto err = wgs::addDomainSpecificDNS(cfg, "wg0", [&](auto&&...) { return boom; });
  // The configurator's error comes back as the same error, so a caller can still test for its
  // kind.
  EXPECT_TRUE(err.Is(boom));
}

TEST(WgsNetcmdDns, GatewayDescription) {
  // The addresses keep their prefix lengths, the form that deriveRouteActionToDnsServer takes as
  // its networks.
  wgs::GWInfo gw{"198.18.0.1", "d0", {"198.18.0.2/24", "198.19.0.2/16"}};
  EXPECT_EQ(fmt::format("{}", gw), "{ip:198.18.0.1 ifIndex:d0 ifAddrs:[198.18.0.2/24 198.19.0.2/16]}");
  EXPECT_EQ(fmt::format("{}", wgs::GWInfo{}), "{ip: ifIndex: ifAddrs:[]}");
}

// Stand-in tools on a private search path: each records its arguments, one
// line per run, prints what its script says and exits as told.
class WgsNetcmdTools : public ::testing::Test {
 protected:
  // The private directory is the whole search path, so a tool that a test did not write does not
  // exist, even if the host has it.
  void SetUp() override { exec::SetSearchPath(dir_.path().string()); }
  // The search path is shared by the process and must not point at a directory that is about to be
  // removed.
  void TearDown() override { exec::SetSearchPath(std::nullopt); }

  // Writing the same name again replaces the script but not the record of calls, so a test can
  // change a tool's behaviour midway. The arguments are recorded before the body runs, so a script
  // that exits with an error is still seen.
  void Tool(const std::string& name, const std::string& body) {
    auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> " << Calls().string() << "\n" << body << "\n";
    // Without the execute bit the lookup would not accept the script.
    chmod(path.c_str(), 0755);
  }
  // The first script that runs creates this file, so its absence proves that none ran.
  std::filesystem::path Calls() const { return dir_.path() / "calls"; }
  // If nothing ran the file does not exist, and the result is an empty string.
  std::string CallLog() const {
    std::ifstream in(Calls());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testutil::TempDir dir_{"netcmd"};
};

TEST_F(WgsNetcmdTools, BadValuesAreRefusedBeforeAnythingRuns) {
  // The script would succeed, so an error below can only come from the value checks.
  Tool("ip", "exit 0");
  struct Case {
    const char* name;
    std::function<errors::Error()> call;
    const char* error;
  } cases[] = {
      {"route default", [] { return wgs::addRoute("default", "d0"); }, "invalid route destination \"default\""},
      {"via default", [] { return wgs::addRouteViaGW("default", "198.18.0.1"); },
       "invalid route destination \"default\""},
      {"replace default", [] { return wgs::updateRouteViaGW("default", "198.18.0.1"); },
       "invalid route destination \"default\""},
      {"delete default", [] { return wgs::delRouteViaGW("default"); }, "invalid route destination \"default\""},
      {"prefix 33", [] { return wgs::delRoute("10.0.0.0/33", "d0"); }, "invalid route destination \"10.0.0.0/33\""},
      {"local option", [] { return wgs::addLocalRoute("198.18.0.9 table 5", "d0"); },
       "invalid route destination \"198.18.0.9 table 5\""},
      {"gateway", [] { return wgs::addRouteViaGW("198.18.5.0/24", "198.18.0.1 dev lo"); },
       "invalid gateway \"198.18.0.1 dev lo\""},
      {"iface ;", [] { return wgs::addRoute("198.18.5.0/24", "eth0;rm"); }, "invalid interface name \"eth0;rm\""},
      {"iface -", [] { return wgs::ifaceUp("-x"); }, "invalid interface name \"-x\""},
      {"iface down", [] { return wgs::ifaceDown(""); }, "invalid interface name \"\""},
      {"device up", [] { return wgs::deviceUP("a/b"); }, "invalid interface name \"a/b\""},
      {"flush", [] { return wgs::flushAddress("eth0 x"); }, "invalid interface name \"eth0 x\""},
      {"mtu", [] { return wgs::setMTU("d0", "1420; reboot"); }, "invalid MTU \"1420; reboot\""},
      {"mtu small", [] { return wgs::setMTU("d0", "67"); }, "invalid MTU \"67\""},
      {"address", [] { return wgs::configureAddress("198.18.0.2/99", "d0"); }, "invalid address \"198.18.0.2/99\""},
  };
  for (const auto& c : cases) {
    auto err = c.call();
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_TRUE(err.Is(wgs::ErrInvalidValue)) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(Calls())) << CallLog();
}

TEST_F(WgsNetcmdTools, ValuesReachIpInCanonicalForm) {
  Tool("ip", "exit 0");
  // The leading zero is gone in the recorded call: "01400" reaches ip as 1400.
  EXPECT_FALSE(wgs::setMTU("d0", "01400"));
  EXPECT_FALSE(wgs::addRouteViaGW("2001:DB8:0::/48", "2001:db8:0:0::1"));
  EXPECT_FALSE(wgs::configureAddress("198.18.0.2/24", "d0"));
  EXPECT_FALSE(wgs::deviceUP("d0"));
  // Four calls make five runs, because configureAddress first flushes the device and then adds the
  // address. Routes via a gateway get "proto 73", the mark by which parseDefaultRoute and the
  // route record know this service's own routes.
  EXPECT_EQ(CallLog(),
            "link set dev d0 mtu 1400\n"
            "route add 2001:db8::/48 via 2001:db8::1 proto 73\n"
            "addr flush dev d0\n"
            "addr add 198.18.0.2/24 dev d0\n"
            "link set dev d0 up\n");
}

TEST_F(WgsNetcmdTools, FailuresCarryTheCombinedOutput) {
  // The message goes to standard error, and the errors below must still hold it: standard output
  // alone would say nothing about the cause.
  Tool("ip", "echo 'RTNETLINK answers: File exists' >&2; exit 2");
  LogCapture logs;
  auto err = wgs::addRouteViaGW("198.18.5.0/24", "198.18.0.1");
  EXPECT_EQ(err.Message(),
            "add route via gateway failed for dst:198.18.5.0/24, gateway:198.18.0.1, err:exit status 2, "
            "output:RTNETLINK answers: File exists\n");
  // The log line gives the tool by its full path as found on the search path, while the recorded
  // arguments leave it out.
  EXPECT_TRUE(logs.Has("add route via gateway, " + (dir_.path() / "ip").string() + " route add 198.18.5.0/24 via 198.18.0.1 proto 73"));

  auto dr = wgs::defaultRoute();
  ASSERT_FALSE(dr);
  EXPECT_EQ(dr.error().Message(),
            "get default primary interface failed, err:exit status 2, out:RTNETLINK answers: File exists\n");
  // The configuring address fails at the flush and adds nothing.
  EXPECT_EQ(wgs::configureAddress("198.18.0.2/24", "d0").Message(), "exit status 2");
  // Both steps use the same failing tool, so an add that was tried after the failed flush would be
  // in the record.
  EXPECT_EQ(CallLog().find("addr add"), std::string::npos);
}

TEST_F(WgsNetcmdTools, DefaultRouteFromIpOutput) {
  // Two default routes are printed; the first one is taken, and its extra words "proto static" are
  // ignored.
  Tool("ip", "echo 'default via 198.18.0.1 dev d0 proto static'; echo 'default via 198.18.1.1 dev d1'");
  auto dr = wgs::defaultRoute();
  ASSERT_TRUE(dr) << dr.error().Message();
  EXPECT_EQ(*dr, (wgs::DefaultRoute{"d0", "198.18.0.1"}));
  EXPECT_EQ(CallLog(), "route show default\n");

  // A route without a gateway is enough here, since only the device is asked for.
  Tool("ip", "echo 'default dev ppp0 scope link'");
  EXPECT_EQ(wgs::GetPrimaryInterface().value_or(""), "ppp0");
  // The reverse case: the line is a default route but names no device, so the parse succeeds and
  // the missing interface is what gets reported.
  Tool("ip", "echo 'default via 198.18.0.1'");
  EXPECT_EQ(wgs::GetPrimaryInterface().error().Message(), "no primary interface found");
  // The tool succeeds but prints nothing, as on a host with no default route; getGWInfo passes on
  // the parser's error.
  Tool("ip", "true");
  EXPECT_EQ(wgs::getGWInfo().error().Message(), "could not find default gateway");
}

TEST_F(WgsNetcmdTools, ConnectionNameFromNmcli) {
  // The "noise" line goes to standard error and must not mix with the table that is parsed.
  Tool("nmcli", "echo 'NAME                DEVICE'; echo 'Wired connection 1  enp0s3'; echo 'noise' >&2");
  auto name = wgs::getConnectionName("enp0s3");
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "Wired connection 1");
  EXPECT_EQ(CallLog(), "--field NAME,DEVICE connection show --active\n");

  // A failure is told by what nmcli wrote to standard output.
  Tool("nmcli", "echo 'Error: NetworkManager is not running.'; echo 'stderr text' >&2; exit 8");
  // Unlike the ip functions, which report both streams, this one leaves out "stderr text".
  EXPECT_EQ(wgs::getConnectionName("enp0s3").error().Message(), "Error: NetworkManager is not running.\n");
  // Nothing written (here: no nmcli at all) still fails with a message.
  std::filesystem::remove(dir_.path() / "nmcli");
  auto missing = wgs::getConnectionName("enp0s3");
  ASSERT_FALSE(missing);
  // With no output to quote, the error of the failed start is used, so the message is never empty.
  EXPECT_EQ(missing.error().Message(), "exec: \"nmcli\": executable file not found in $PATH");
}

TEST_F(WgsNetcmdTools, OsSpecificInitRecordsStartupValues) {
  {
    LogCapture logs;
    // A missing resolvectl is no failure of the start-up; it is only logged and remembered.
    EXPECT_FALSE(wgs::osSpecificInit("wg0"));
    EXPECT_FALSE(wgs::resolvectlExists());
    EXPECT_EQ(wgs::skipInterfaces(), (std::set<std::string>{"wg0", "lo"}));
    EXPECT_TRUE(logs.Has("Command does not exist, cmd: resolvectl, output: , err: exec: \"resolvectl\": executable "
                         "file not found in $PATH"));
  }
  // The search path is looked at again on each initialisation, so a tool that appears later is
  // found by the next one.
  Tool("resolvectl", "exit 0");
  EXPECT_FALSE(wgs::osSpecificInit("wg1"));
  EXPECT_TRUE(wgs::resolvectlExists());
  // The set is replaced, not added to: wg0 is gone once wg1 is the tunnel, and lo stays.
  EXPECT_EQ(wgs::skipInterfaces(), (std::set<std::string>{"wg1", "lo"}));
  EXPECT_FALSE(std::filesystem::exists(Calls()));  // looked up, never run
}

TEST(WgsNetcmdParse, RouteListOfIp) {
  using R = wgs::RouteSpec;
  struct Case {
    const char* name;
    const char* json;
    int family;
    std::vector<R> routes;
    std::vector<std::string> args;  // of the first route
    const char* error;
  } cases[] = {
      {"default via gateway", R"([{"dst":"default","gateway":"198.18.3.2","dev":"veth-gw1","flags":[]}])", AF_INET,
       {R{.dst = "0.0.0.0/0", .gateway = "198.18.3.2", .dev = "veth-gw1"}},
       {"0.0.0.0/0", "via", "198.18.3.2", "dev", "veth-gw1"}, nullptr},
      {"connected subnet",
       R"([{"dst":"198.18.3.0/24","dev":"veth-gw1","protocol":"kernel","scope":"link","prefsrc":"198.18.3.1","flags":["linkdown"]}])",
       AF_INET, {R{.dst = "198.18.3.0/24", .dev = "veth-gw1", .protocol = "kernel", .scope = "link", .prefsrc = "198.18.3.1"}},
       {"198.18.3.0/24", "dev", "veth-gw1", "proto", "kernel", "scope", "link", "src", "198.18.3.1"}, nullptr},
      {"boot is the default protocol, a host route",
       R"([{"dst":"198.18.9.9","gateway":"198.18.0.1","dev":"d0","protocol":"boot","metric":100,"flags":["onlink"]}])",
       AF_INET, {R{.dst = "198.18.9.9/32", .gateway = "198.18.0.1", .dev = "d0", .metric = 100, .onlink = true}},
       {"198.18.9.9/32", "via", "198.18.0.1", "dev", "d0", "metric", "100", "onlink"}, nullptr},
      {"IPv6 default with preference and mtu",
       R"([{"dst":"default","gateway":"FD00::1","dev":"eth0","metric":1024,"flags":[],"pref":"medium","metrics":[{"mtu":1400}],"expires":"300sec"}])",
       AF_INET6, {R{.dst = "::/0", .gateway = "fd00::1", .dev = "eth0", .metric = 1024, .pref = "medium", .mtu = 1400}},
       {"::/0", "via", "fd00::1", "dev", "eth0", "metric", "1024", "pref", "medium", "mtu", "1400"}, nullptr},
      {"unreachable", R"([{"type":"unreachable","dst":"198.51.100.0/24","flags":[]}])", AF_INET,
       {R{.type = "unreachable", .dst = "198.51.100.0/24"}}, {"unreachable", "198.51.100.0/24"}, nullptr},
      {"several next hops are more than can be given back",
       R"([{"dst":"default","flags":[],"nexthops":[{"gateway":"198.18.0.1","dev":"a"},{"gateway":"198.18.1.1","dev":"b"}]}])",
       AF_INET, {R{.dst = "0.0.0.0/0", .partial = true}}, {"0.0.0.0/0"}, nullptr},
      {"a preference ip prints as a number", R"([{"dst":"default","dev":"a","flags":[],"pref":"medium`"}])", AF_INET6,
       {R{.dst = "::/0", .dev = "a", .partial = true}}, {"::/0", "dev", "a"}, nullptr},
      {"other metrics too", R"([{"dst":"default","dev":"a","flags":[],"metrics":[{"advmss":1000}]}])", AF_INET,
       {R{.dst = "0.0.0.0/0", .dev = "a", .partial = true}}, {"0.0.0.0/0", "dev", "a"}, nullptr},
      {"empty output", "", AF_INET, {}, {}, nullptr},
      {"empty list", "[]\n", AF_INET, {}, {}, nullptr},
      // Values that would reach a command are refused when they do not parse.
      {"device with a blank", R"([{"dst":"default","dev":"eth0 table 5","flags":[]}])", AF_INET, {}, {},
       "route: invalid device \"eth0 table 5\""},
      {"gateway with an option", R"([{"dst":"default","gateway":"198.18.0.1 dev lo","flags":[]}])", AF_INET, {}, {},
       "route: invalid gateway \"198.18.0.1 dev lo\""},
      {"protocol word", R"([{"dst":"default","dev":"a","protocol":"x;y","flags":[]}])", AF_INET, {}, {},
       "route: invalid protocol \"x;y\""},
      {"metric as text", R"([{"dst":"default","dev":"a","metric":"1"}])", AF_INET, {}, {}, "route: invalid metric \"\"1\"\""},
      {"negative metric", R"([{"dst":"default","dev":"a","metric":-1}])", AF_INET, {}, {}, "route: invalid metric \"-1\""},
      {"no destination", R"([{"dev":"a"}])", AF_INET, {}, {}, "route list: an entry has no destination"},
      {"not a list", R"({"dst":"default"})", AF_INET, {}, {}, "route list: not a list"},
      {"cut short", R"([{"dst":"defa)", AF_INET, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wgs::parseRouteList(c.json, c.family);
    // Only the failure counts here; the wording of the JSON reader's message is left open.
    if (std::string(c.name) == "cut short") {
      EXPECT_FALSE(r);
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      // Errors in the shape of the list need not be of the ErrInvalidValue kind; errors about a
      // single value must be.
      EXPECT_TRUE(r.error().Is(wgs::ErrInvalidValue) || std::string(c.error).starts_with("route list"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.routes);
    if (!r->empty()) {
      // The arguments follow a fixed order: type, destination, via, dev, proto, scope, src, metric
      // and so on. An unset field adds neither its keyword nor a value.
      EXPECT_EQ(wgs::routeArgs(r->front()), c.args);
      // A route that was parsed has to pass the check used for routes, otherwise it could be read
      // but not put back.
      EXPECT_FALSE(wgs::validateRouteSpec(r->front()));
    }
  }
}

TEST(WgsNetcmdParse, NetworkContains) {
  // A network without a length is a single host, so it contains just its own address. Families do
  // not mix: ::/0 covers all of IPv6 but not 198.18.1.2. Text that is not an address is contained
  // in nothing, and gives false, not an error.
  struct Case {
    const char* network;
    const char* addr;
    bool in;
  } cases[] = {
      {"0.0.0.0/0", "198.18.1.2", true},   {"198.18.1.0/24", "198.18.1.2", true},
      {"198.18.1.0/24", "198.18.2.2", false}, {"198.18.1.2", "198.18.1.2", true},
      {"198.18.1.3", "198.18.1.2", false},  {"::/0", "198.18.1.2", false},
      {"2001:db8::/32", "2001:db8::1", true}, {"198.18.1.0/24", "not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wgs::networkContains(c.network, c.addr), c.in) << c.network << " " << c.addr;
}

// The record a crash leaves is read back strictly, entry by entry: only
// routes of this service, each a route ip could be given, a replaced route
// of the same destination; every role the service writes reads back.
TEST(WgsNetcmdParse, RouteRecordReadsBackOnlyWhatItWrote) {
  // One change for each role. The tunnel entry also has the route it replaced, which exercises the
  // optional third field; the others have none. They differ in having a device or a gateway, so
  // both forms make the round trip.
  std::vector<wgs::RouteChange> changes = {
      {"tunnel", {.dst = "0.0.0.0/0", .dev = "wg0", .protocol = "73"},
       wgs::RouteSpec{.dst = "0.0.0.0/0", .gateway = "198.18.3.2", .dev = "veth-gw1"}},
      {"exclude", {.dst = "198.51.100.0/24", .gateway = "198.18.3.2", .protocol = "73"}, std::nullopt},
      {"endpoint", {.dst = "198.18.1.2/32", .dev = "veth-vnt1", .protocol = "73"}, std::nullopt},
      {"dns", {.dst = "198.18.200.53/32", .gateway = "198.18.3.2", .protocol = "73"}, std::nullopt},
      {"block page", {.dst = "203.0.113.101/32", .gateway = "198.18.3.2", .protocol = "73"}, std::nullopt},
  };
  auto text = wgs::encodeRouteJournal(changes);
  auto back = wgs::decodeRouteJournal(text);
  // The order must survive as well, because undoing depends on it.
  EXPECT_EQ(back.changes, changes);
  EXPECT_EQ(back.skipped, std::vector<std::string>{});

  struct Case {
    const char* name;
    const char* text;
    const char* error;
  } bad[] = {
      {"not ours", R"({"routes":[{"role":"tunnel","route":{"dst":"0.0.0.0/0","dev":"wg0","protocol":"kernel"}}]})",
       "route record: 0.0.0.0/0 is not a route of this service"},
      {"role", R"({"routes":[{"role":"x","route":{"dst":"0.0.0.0/0","dev":"wg0","protocol":"73"}}]})",
       "route record: unknown role \"x\""},
      {"device", R"({"routes":[{"role":"tunnel","route":{"dst":"0.0.0.0/0","dev":"wg0 x","protocol":"73"}}]})",
       "route: invalid device \"wg0 x\""},
      {"destination not canonical",
       R"({"routes":[{"role":"tunnel","route":{"dst":"2001:DB8::/32","dev":"wg0","protocol":"73"}}]})",
       "route: invalid destination \"2001:DB8::/32\""},
      {"replaced elsewhere",
       R"({"routes":[{"role":"tunnel","route":{"dst":"0.0.0.0/0","dev":"wg0","protocol":"73"},"replaced":{"dst":"10.0.0.0/8","dev":"eth0"}}]})",
       "route record: 0.0.0.0/0 replaced 10.0.0.0/8"},
      {"replaced gateway",
       R"({"routes":[{"role":"tunnel","route":{"dst":"0.0.0.0/0","dev":"wg0","protocol":"73"},"replaced":{"dst":"0.0.0.0/0","gateway":"x"}}]})",
       "route: invalid gateway \"x\""},
      {"cut short", R"({"routes":[)", "route record: cut short"},
      {"not a record", R"([1])", "route record: json: cannot unmarshal array into value of type object"},
  };
  // A bad record does not make the call fail: the result has no changes and exactly one reason.
  for (const auto& c : bad) {
    auto r = wgs::decodeRouteJournal(c.text);
    EXPECT_EQ(r.changes, std::vector<wgs::RouteChange>{}) << c.name;
    EXPECT_EQ(r.skipped, std::vector<std::string>{c.error}) << c.name;
  }
}

// An entry that cannot be read is left out with its reason, never the
// entries beside it: in a whole record, one cut short and one damaged in
// the middle (as the writer lays the file out).
TEST(WgsNetcmdParse, RouteRecordKeepsTheEntriesBesideOneItCannotRead) {
  const wgs::RouteChange tunnel{"tunnel", {.dst = "0.0.0.0/0", .dev = "wg0", .protocol = "73"},
                                wgs::RouteSpec{.dst = "0.0.0.0/0", .gateway = "198.18.3.2", .dev = "veth-gw1"}};
  const wgs::RouteChange exclude{"exclude", {.dst = "198.51.100.0/24", .gateway = "198.18.3.2", .protocol = "73"},
                                 std::nullopt};
  const wgs::RouteChange endpoint{"endpoint", {.dst = "198.18.1.2/32", .dev = "veth-vnt1", .protocol = "73"},
                                  std::nullopt};
  // The cases start from real writer output, so the layout they damage is the one found on disk.
  const std::string written = wgs::encodeRouteJournal({tunnel, exclude, endpoint});
  // The exclude entry's text in the written file, to damage or cut.
  const size_t at = written.find("\"exclude\"");
  ASSERT_NE(at, std::string::npos) << written;
  // The entry begins at the last "{" before its role and ends after the four characters of "\n
  // }", the closing brace at the indentation of a list entry. If the writer's indentation changes,
  // this search has to change with it.
  const size_t entry = written.rfind('{', at), entryEnd = written.find("\n  }", at) + 4;
  std::string damaged = written;
  // A second quote after the key breaks the JSON syntax inside the exclude entry only. The entry
  // after it can be reached only if the reader finds its way back to the next one.
  damaged.replace(written.find("\"dst\"", at), 5, "\"dst\"\"");

  // The counts 9 and 7 are the lengths of "exclude" and "route" with their quotes. In the
  // wrong-type row the old object becomes the value of a new key "x", so the text is still valid
  // JSON and only the type is wrong. Syntax errors are reported with the entry's offset. The cut
  // at entryEnd + 1 falls just after the comma, so two entries are complete and only the end of
  // the list is missing.
  struct Case {
    const char* name;
    std::string text;
    std::vector<wgs::RouteChange> back;
    std::vector<std::string> skipped;
  } cases[] = {
      {"unknown role", std::string(written).replace(at, 9, "\"sideways\""), {tunnel, endpoint},
       {"route record: unknown role \"sideways\""}},
      {"wrong type", std::string(written).replace(written.find("\"route\"", at), 7, "\"route\": 7, \"x\""),
       {tunnel, endpoint}, {"route record: json: cannot unmarshal number into field route of type object"}},
      {"not an entry", written.substr(0, entry) + "\"x\"" + written.substr(entryEnd), {tunnel, endpoint},
       {"route record: json: cannot unmarshal string into value of type object"}},
      {"damaged in the middle", damaged, {tunnel, endpoint},
       {"route record: entry at offset " + std::to_string(entry) + ": invalid character '\"' after object key"}},
      {"cut in the second entry", written.substr(0, at + 20), {tunnel},
       {"route record: entry at offset " + std::to_string(entry) + ": unexpected EOF"}},
      {"cut after the second entry", written.substr(0, entryEnd + 1), {tunnel, exclude}, {"route record: cut short"}},
  };
  for (const auto& c : cases) {
    auto r = wgs::decodeRouteJournal(c.text);
    // In the cut rows the endpoint entry is gone from the text, so it is neither returned nor
    // reported by itself.
    EXPECT_EQ(r.changes, c.back) << c.name << "\n" << c.text;
    EXPECT_EQ(r.skipped, c.skipped) << c.name << "\n" << c.text;
  }
}

// The next run's clean-up undoes every entry it can read (the replaced
// host route goes back) and logs each one it leaves out, once.
TEST_F(WgsNetcmdTools, ARouteRecordEntryThatCannotBeReadIsLoggedAndTheRestUndone) {
  // Every undo step succeeds.
  Tool("ip", "exit 0");
  const std::string path = (dir_.path() / "tunnel_routes").string();
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before Load opens it.
  std::ofstream(path)
      << R"({"routes":[)"
      << R"({"role":"tunnel","route":{"dst":"0.0.0.0/0","dev":"wg0","protocol":"73"},"replaced":{"dst":"0.0.0.0/0","gateway":"198.18.3.2","dev":"gw1"}},)"
      << R"({"role":"sideways","route":{"dst":"198.51.100.0/24","gateway":"198.18.3.2","protocol":"73"}},)"
      << R"({"role":"block page","route":{"dst":"203.0.113.101/32","gateway":"198.18.3.2","protocol":"73"}}]})";
  // Has to be in place before Load, so that lines logged while reading are caught too.
  LogCapture log;
  wgs::RouteJournal j(path);
  j.Load();
  j.UndoAll();
  EXPECT_EQ(CallLog(),
            "route delete 203.0.113.101/32 via 198.18.3.2 proto 73\n"
            "route delete 0.0.0.0/0 dev wg0 proto 73\n"
            "route replace 0.0.0.0/0 via 198.18.3.2 dev gw1\n");
  // The record goes even though one entry was left out; otherwise the next start would undo the
  // same routes again.
  EXPECT_FALSE(std::filesystem::exists(path));
  int logged = 0;
  // Each comparison adds 0 or 1, so the sum counts the matching lines; Has could not tell one from
  // two.
  for (const auto& l : log.Lines())
    logged += l == "left out of the route record " + path + ", not undone: route record: unknown role \"sideways\"";
  EXPECT_EQ(logged, 1);
}

}  // namespace
