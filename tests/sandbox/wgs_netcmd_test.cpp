#include "cmd/vekwgs/netcmd.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/sandbox/harness/command.h"

namespace {

namespace wgs = vek::wgs;

std::string Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = sandbox::Check(argv);
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

// A link d0 (one end of a veth pair; the kernel here has no dummy links) in
// the test's own network namespace.
class WgsNetcmd : public ::testing::Test {
 protected:
  void SetUp() override {
    Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    Ip({"link", "set", "d1", "up"});
  }
  void TearDown() override { (void)sandbox::Run({"ip", "link", "delete", "d0"}); }

  // Brings d0 up with 198.18.0.2/24 and a default route via 198.18.0.1.
  void Gateway() {
    ASSERT_FALSE(wgs::configureAddress("198.18.0.2/24", "d0"));
    ASSERT_FALSE(wgs::ifaceUp("d0"));
    Ip({"route", "add", "default", "via", "198.18.0.1", "dev", "d0"});
  }
};

TEST_F(WgsNetcmd, LinkMtuAndState) {
  EXPECT_FALSE(wgs::isIfaceUp("d0"));
  ASSERT_FALSE(wgs::setMTU("d0", "1380"));
  EXPECT_NE(Ip({"link", "show", "dev", "d0"}).find(" mtu 1380 "), std::string::npos);

  ASSERT_FALSE(wgs::ifaceUp("d0"));
  EXPECT_TRUE(wgs::isIfaceUp("d0"));
  ASSERT_FALSE(wgs::ifaceDown("d0"));
  EXPECT_FALSE(wgs::isIfaceUp("d0"));
  ASSERT_FALSE(wgs::deviceUP("d0"));
  EXPECT_TRUE(wgs::isIfaceUp("d0"));

  EXPECT_FALSE(wgs::isIfaceUp("nosuch0"));
  auto err = wgs::setMTU("nosuch0", "1380");
  EXPECT_EQ(err.Message().rfind("failed to set interface:nosuch0 mtu:1380, err:exit status 1, out:", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find("nosuch0"), std::string::npos);
  err = wgs::ifaceUp("nosuch0");
  EXPECT_EQ(err.Message().rfind("failed to set interface:nosuch0 status to up, err:exit status 1, output:", 0), 0u)
      << err.Message();
}

TEST_F(WgsNetcmd, ConfigureAddressReplacesEveryEarlierAddress) {
  ASSERT_FALSE(wgs::configureAddress("198.18.0.2/24", "d0"));
  Ip({"addr", "add", "198.18.3.2/24", "dev", "d0"});
  auto addrs = wgs::getInterfaceAddr("d0");
  ASSERT_TRUE(addrs) << addrs.error().Message();
  EXPECT_EQ(*addrs, (std::vector<std::string>{"198.18.0.2/24", "198.18.3.2/24"}));

  ASSERT_FALSE(wgs::configureAddress("198.18.1.2/16", "d0"));
  addrs = wgs::getInterfaceAddr("d0");
  ASSERT_TRUE(addrs) << addrs.error().Message();
  EXPECT_EQ(*addrs, (std::vector<std::string>{"198.18.1.2/16"}));

  // Loopback and IPv6 addresses are not gateway networks.
  Ip({"link", "set", "lo", "up"});
  addrs = wgs::getInterfaceAddr("lo");
  ASSERT_TRUE(addrs) << addrs.error().Message();
  EXPECT_TRUE(addrs->empty());

  auto missing = wgs::getInterfaceAddr("nosuch0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such network interface"), std::string::npos);
  EXPECT_TRUE(wgs::configureAddress("198.18.0.2/24", "nosuch0"));
}

TEST_F(WgsNetcmd, RoutesOnTheDeviceAndViaGateway) {
  Gateway();
  // replace: a second add of the same route is no failure.
  ASSERT_FALSE(wgs::addRoute("198.18.5.0/24", "d0"));
  ASSERT_FALSE(wgs::addRoute("198.18.5.0/24", "d0"));
  EXPECT_EQ(Ip({"route", "show", "198.18.5.0/24"}), "198.18.5.0/24 dev d0 scope link \n");
  ASSERT_FALSE(wgs::delRoute("198.18.5.0/24", "d0"));
  EXPECT_EQ(Ip({"route", "show", "198.18.5.0/24"}), "");
  EXPECT_TRUE(wgs::delRoute("198.18.5.0/24", "d0"));

  ASSERT_FALSE(wgs::addRouteViaGW("198.18.6.0/24", "198.18.0.1"));
  EXPECT_EQ(Ip({"route", "show", "198.18.6.0/24"}), "198.18.6.0/24 via 198.18.0.1 dev d0 \n");
  auto err = wgs::addRouteViaGW("198.18.6.0/24", "198.18.0.1");
  EXPECT_EQ(err.Message(),
            "add route via gateway failed for dst:198.18.6.0/24, gateway:198.18.0.1, err:exit status 2, "
            "output:RTNETLINK answers: File exists\n");
  ASSERT_FALSE(wgs::updateRouteViaGW("198.18.6.0/24", "198.18.0.3"));
  EXPECT_EQ(Ip({"route", "show", "198.18.6.0/24"}), "198.18.6.0/24 via 198.18.0.3 dev d0 \n");
  ASSERT_FALSE(wgs::delRouteViaGW("198.18.6.0/24"));
  EXPECT_EQ(Ip({"route", "show", "198.18.6.0/24"}), "");
  err = wgs::delRouteViaGW("198.18.6.0/24");
  EXPECT_EQ(err.Message().rfind("failed to delete route via gateway for dst:198.18.6.0/24, err:exit status 2, output:", 0),
            0u)
      << err.Message();

  ASSERT_FALSE(wgs::addLocalRoute("198.18.7.7", "d0"));
  EXPECT_EQ(Ip({"route", "show", "198.18.7.7"}), "198.18.7.7 dev d0 scope link \n");
  err = wgs::addLocalRoute("198.18.7.7", "d0");
  EXPECT_EQ(err.Message(),
            "change gateway for host specific route failed, err:exit status 2, output:RTNETLINK answers: File "
            "exists\n");

  // The default route is untouched by all of it.
  EXPECT_EQ(Ip({"route", "show", "default"}), "default via 198.18.0.1 dev d0 \n");
}

TEST_F(WgsNetcmd, GatewayInfoFromTheDefaultRoute) {
  EXPECT_EQ(wgs::getGWInfo().error().Message(), "could not find default gateway");
  EXPECT_EQ(wgs::GetPrimaryInterface().error().Message(), "could not find default gateway");

  Gateway();
  Ip({"addr", "add", "198.19.0.2/16", "dev", "d0"});
  Ip({"addr", "add", "2001:db8::2/64", "dev", "d0", "nodad"});
  auto gw = wgs::getGWInfo();
  ASSERT_TRUE(gw) << gw.error().Message();
  EXPECT_EQ(*gw, (wgs::GWInfo{"198.18.0.1", "d0", {"198.18.0.2/24", "198.19.0.2/16"}}));
  EXPECT_EQ(wgs::GetPrimaryInterface().value_or(""), "d0");
}

TEST_F(WgsNetcmd, RoutesToDnsServers) {
  Gateway();
  auto gw = wgs::getGWInfo();
  ASSERT_TRUE(gw) << gw.error().Message();

  wgs::configureRouteToDnsServer("198.18.9.9", *gw);    // gw
  wgs::configureRouteToDnsServer("198.18.0.1", *gw);    // the gateway itself
  wgs::configureRouteToDnsServer("198.18.0.53", *gw);   // local
  wgs::configureRouteToDnsServer("127.0.0.53", *gw);    // skip
  wgs::configureRouteToDnsServer("dns.example", *gw);   // skip
  EXPECT_EQ(Ip({"route", "show", "198.18.9.9"}), "198.18.9.9 via 198.18.0.1 dev d0 \n");
  EXPECT_EQ(Ip({"route", "show", "198.18.0.1"}), "198.18.0.1 via 198.18.0.1 dev d0 \n");
  EXPECT_EQ(Ip({"route", "show", "198.18.0.53"}), "198.18.0.53 dev d0 scope link \n");
  EXPECT_EQ(Ip({"route", "show", "table", "all", "127.0.0.53"}).find("127.0.0.53 "), std::string::npos);

  for (const char* server : {"198.18.9.9", "198.18.0.1", "198.18.0.53", "127.0.0.53", "dns.example"})
    wgs::deleteRouteToDnsServer(server);
  EXPECT_EQ(Ip({"route", "show"}),
            "default via 198.18.0.1 dev d0 \n"
            "198.18.0.0/24 dev d0 proto kernel scope link src 198.18.0.2 \n");
}

}  // namespace
