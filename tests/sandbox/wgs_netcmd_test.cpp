/*
 * Runs the link, address and route helpers of vek::wgs against the real kernel and compares the
 * result with what the ip tool prints, so the expected strings carry its exact spacing, trailing
 * blank included. The first fixture gives each test a link d0, and tests about routes call
 * Gateway() first, since the gateway must be reachable. The second fixture adds a link t0 as the
 * tunnel and checks RouteJournal by comparing the routing table before and after. Helpers that
 * return a bare error are true on failure, hence the many ASSERT_FALSE; those that return a value
 * are true on success.
 */
#include "cmd/vekwgs/netcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/vantor.h"

// Routes are written field by field, the others left empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace wgs = vek::wgs;

// A failing command marks the test as failed but does not stop it, and the caller then gets an
// empty string. An empty string without a failure means that ip had nothing to show, which is how
// the tests below see that a route is gone.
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
    // A veth end has carrier only while its peer is up too. d0 itself stays down, so that a test
    // can watch it come up.
    Ip({"link", "set", "d1", "up"});
  }
  // Deleting one end of the pair removes the other as well, and the kernel drops the addresses and
  // routes on them.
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
  // The blanks on both sides keep a longer number such as 13800 from matching.
  EXPECT_NE(Ip({"link", "show", "dev", "d0"}).find(" mtu 1380 "), std::string::npos);

  ASSERT_FALSE(wgs::ifaceUp("d0"));
  EXPECT_TRUE(wgs::isIfaceUp("d0"));
  ASSERT_FALSE(wgs::ifaceDown("d0"));
  EXPECT_FALSE(wgs::isIfaceUp("d0"));
  ASSERT_FALSE(wgs::deviceUP("d0"));
  EXPECT_TRUE(wgs::isIfaceUp("d0"));

  EXPECT_FALSE(wgs::isIfaceUp("nosuch0"));
  auto err = wgs::setMTU("nosuch0", "1380");
  // rfind from position 0 can match only at the very start, so this fixes the helper's own wording
  // and the exit status but leaves open the text that ip adds after it.
  EXPECT_EQ(err.Message().rfind("failed to set interface:nosuch0 mtu:1380, err:exit status 1, out:", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find("nosuch0"), std::string::npos);
  err = wgs::ifaceUp("nosuch0");
  EXPECT_EQ(err.Message().rfind("failed to set interface:nosuch0 status to up, err:exit status 1, output:", 0), 0u)
      << err.Message();
}

TEST_F(WgsNetcmd, ConfigureAddressReplacesEveryEarlierAddress) {
  ASSERT_FALSE(wgs::configureAddress("198.18.0.2/24", "d0"));
  // Added without the helper, so that the next configureAddress has two addresses to clear and not
  // just the one it set itself.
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
  // A link with no usable address gives an empty list and no error; only a link that does not
  // exist is an error, as checked below.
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
  // Routes made by the helpers show proto 73, while those that the test adds with plain ip show no
  // proto. The checks below tell the two kinds apart by it.
  EXPECT_EQ(Ip({"route", "show", "198.18.5.0/24"}), "198.18.5.0/24 dev d0 proto 73 scope link \n");
  ASSERT_FALSE(wgs::delRoute("198.18.5.0/24", "d0"));
  EXPECT_EQ(Ip({"route", "show", "198.18.5.0/24"}), "");
  EXPECT_TRUE(wgs::delRoute("198.18.5.0/24", "d0"));

  ASSERT_FALSE(wgs::addRouteViaGW("198.18.6.0/24", "198.18.0.1"));
  EXPECT_EQ(Ip({"route", "show", "198.18.6.0/24"}), "198.18.6.0/24 via 198.18.0.1 dev d0 proto 73 \n");
  // Unlike addRoute, this one does not replace: a second add fails and leaves the first route as
  // it was.
  auto err = wgs::addRouteViaGW("198.18.6.0/24", "198.18.0.1");
  EXPECT_EQ(err.Message(),
            "add route via gateway failed for dst:198.18.6.0/24, gateway:198.18.0.1, err:exit status 2, "
            "output:RTNETLINK answers: File exists\n");
  ASSERT_FALSE(wgs::updateRouteViaGW("198.18.6.0/24", "198.18.0.3"));
  EXPECT_EQ(Ip({"route", "show", "198.18.6.0/24"}), "198.18.6.0/24 via 198.18.0.3 dev d0 proto 73 \n");
  ASSERT_FALSE(wgs::delRouteViaGW("198.18.6.0/24"));
  EXPECT_EQ(Ip({"route", "show", "198.18.6.0/24"}), "");
  err = wgs::delRouteViaGW("198.18.6.0/24");
  EXPECT_EQ(err.Message().rfind("failed to delete route via gateway for dst:198.18.6.0/24, err:exit status 2, output:", 0),
            0u)
      << err.Message();

  ASSERT_FALSE(wgs::addLocalRoute("198.18.7.7", "d0"));
  EXPECT_EQ(Ip({"route", "show", "198.18.7.7"}), "198.18.7.7 dev d0 proto 73 scope link \n");
  err = wgs::addLocalRoute("198.18.7.7", "d0");
  EXPECT_EQ(err.Message(),
            "change gateway for host specific route failed, err:exit status 2, output:RTNETLINK answers: File "
            "exists\n");

  // A route of the host's with the same destination is never removed in
  // place of one that could not be added.
  Ip({"route", "add", "198.18.8.0/24", "via", "198.18.0.1"});
  EXPECT_TRUE(wgs::addRouteViaGW("198.18.8.0/24", "198.18.0.1"));
  EXPECT_TRUE(wgs::delRouteViaGW("198.18.8.0/24"));
  // This is the connected route that the kernel made for d0's address; without it the gateway
  // would be out of reach.
  EXPECT_TRUE(wgs::delRoute("198.18.0.0/24", "d0"));
  EXPECT_EQ(Ip({"route", "show", "198.18.8.0/24"}), "198.18.8.0/24 via 198.18.0.1 dev d0 \n");
  EXPECT_EQ(Ip({"route", "show", "198.18.0.0/24"}), "198.18.0.0/24 dev d0 proto kernel scope link src 198.18.0.2 \n");

  // The default route is untouched by all of it.
  EXPECT_EQ(Ip({"route", "show", "default"}), "default via 198.18.0.1 dev d0 \n");
}

TEST_F(WgsNetcmd, GatewayInfoFromTheDefaultRoute) {
  // The test's own namespace has no default route until Gateway() runs.
  EXPECT_EQ(wgs::getGWInfo().error().Message(), "could not find default gateway");
  EXPECT_EQ(wgs::GetPrimaryInterface().error().Message(), "could not find default gateway");

  Gateway();
  Ip({"addr", "add", "198.19.0.2/16", "dev", "d0"});
  // The IPv6 address must not turn up in the gateway's list below. With nodad it skips duplicate
  // address detection and is usable at once.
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
  EXPECT_EQ(Ip({"route", "show", "198.18.9.9"}), "198.18.9.9 via 198.18.0.1 dev d0 proto 73 \n");
  EXPECT_EQ(Ip({"route", "show", "198.18.0.1"}), "198.18.0.1 via 198.18.0.1 dev d0 proto 73 \n");
  EXPECT_EQ(Ip({"route", "show", "198.18.0.53"}), "198.18.0.53 dev d0 proto 73 scope link \n");
  EXPECT_EQ(Ip({"route", "show", "table", "all", "127.0.0.53"}).find("127.0.0.53 "), std::string::npos);

  // Two of the five never got a route; deleting those must do no harm to the routes that remain.
  for (const char* server : {"198.18.9.9", "198.18.0.1", "198.18.0.53", "127.0.0.53", "dns.example"})
    wgs::deleteRouteToDnsServer(server);
  EXPECT_EQ(Ip({"route", "show"}),
            "default via 198.18.0.1 dev d0 \n"
            "198.18.0.0/24 dev d0 proto kernel scope link src 198.18.0.2 \n");
}

}  // namespace

namespace {

std::string Table() { return sandbox::RoutingTable(); }

// The record of the tunnel's routes against the real routing table: a route
// that takes the place of one of the host's puts it back when it goes, and
// after a crash (a record read by a new run) as well; a route that could not
// be added is never removed in its place.
class WgsRouteJournal : public WgsNetcmd {
 protected:
  void SetUp() override {
    WgsNetcmd::SetUp();
    Ip({"link", "add", "t0", "type", "veth", "peer", "name", "t1"});
    Ip({"link", "set", "t0", "up"});
    Ip({"link", "set", "t1", "up"});
    Gateway();
    // Needs Gateway() first for its next hop. The kernel keeps routes to one destination with
    // different metrics side by side, so a tunnel route to this network need not displace it.
    Ip({"route", "add", "198.51.100.0/24", "via", "198.18.0.1", "metric", "50"});
  }
  void TearDown() override {
    (void)sandbox::Run({"ip", "link", "delete", "t0"});
    WgsNetcmd::TearDown();
  }
  // A second RouteJournal on the same path reads what the first one recorded, which is how the
  // tests play a restart.
  const std::string path_ = "/run/wgs-route-journal-test";
};

TEST_F(WgsRouteJournal, HostRoutesComeBack) {
  struct Case {
    const char* name;
    std::vector<std::string> device;   // routed into t0
    std::vector<std::string> exclude;  // via the gateway
  } cases[] = {
      {"the default route", {"0.0.0.0/0"}, {}},
      {"the gateway's subnet", {"198.18.0.0/24"}, {}},
      {"a route with its own metric is not replaced", {"198.51.100.0/24"}, {}},
      {"ordinary", {"198.19.7.0/24", "198.19.8.1"}, {"203.0.113.0/24"}},
      {"excludes that exist already", {}, {"0.0.0.0/0", "198.18.0.0/24"}},
      {"the same route twice", {"0.0.0.0/0", "0.0.0.0/0", "198.18.0.0/24"}, {}},
      {"IPv6", {"::/0", "2001:db8:5::/48"}, {}},
  };
  // Taken once for all cases, so each case must restore the table completely or the later ones
  // fail with it.
  const std::string before = Table();
  for (bool crash : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (crash ? ", after a crash" : ""));
      {
        // In the crash round this journal goes out of scope without UndoAll, leaving the cleanup
        // to the next one.
        wgs::RouteJournal j(path_);
        // The excludes first: once the gateway's subnet is in t0 the kernel
        // refuses new routes via the gateway.
        for (const auto& e : c.exclude) (void)j.AddViaGateway(e, "198.18.0.1", "exclude");
        for (const auto& d : c.device) EXPECT_FALSE(j.AddDeviceRoute(d, "t0")) << d;
        // Plain ip route lists IPv4 only, so IPv6 is read separately. Both print a zero-length
        // prefix as "default", hence the translation below.
        std::string during = Ip({"route", "show", "dev", "t0"}) + Ip({"-6", "route", "show", "dev", "t0"});
        for (const auto& d : c.device) {
          std::string shown = d == std::string("0.0.0.0/0") ? "default" : d == std::string("::/0") ? "default" : d;
          EXPECT_NE(during.find(shown), std::string::npos) << during;
        }
        if (!crash) {
          // The results are ignored, since a destination listed twice is also removed twice. The
          // table and the missing record afterwards decide the case.
          for (const auto& d : c.device) (void)j.RemoveDeviceRoute(d, "t0");
          for (const auto& e : c.exclude) (void)j.RemoveAdded(e);
          j.UndoAll();
          EXPECT_EQ(Table(), before);
          EXPECT_FALSE(std::filesystem::exists(path_));
          continue;
        }
        // Killed here: the record stays, mode 0600.
        struct stat st {};
        // With no device routes and only excludes that the host already has, nothing may have been
        // changed, and then no record is demanded.
        if (!c.device.empty() || j.Changes().size()) {
          ASSERT_EQ(stat(path_.c_str(), &st), 0);
          // The mask drops the file type and keeps all permission bits, so the mode must be
          // exactly 0600.
          EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
      }
      // The next run undoes it.
      wgs::RouteJournal next(path_);
      // Load has to come before UndoAll, as a new journal knows of the earlier routes only through
      // the record.
      next.Load();
      next.UndoAll();
      EXPECT_EQ(Table(), before);
      EXPECT_FALSE(std::filesystem::exists(path_));
    }
  }
}

TEST_F(WgsRouteJournal, ExcludeRoutesFollowTheGatewayOnlyWhenAdded) {
  Ip({"route", "add", "203.0.113.0/24", "via", "198.18.0.1"});  // the host's own
  wgs::RouteJournal j(path_);
  // Refused because the host's route is there already. From then on the journal must not treat
  // this destination as its own: the update fails too, and RemoveAdded leaves the route in place.
  EXPECT_TRUE(j.AddViaGateway("203.0.113.0/24", "198.18.0.1", "exclude"));
  ASSERT_FALSE(j.AddViaGateway("192.0.2.0/24", "198.18.0.1", "exclude"));
  EXPECT_FALSE(j.UpdateViaGateway("192.0.2.0/24", "198.18.0.3"));
  EXPECT_TRUE(j.UpdateViaGateway("203.0.113.0/24", "198.18.0.3"));
  EXPECT_EQ(Ip({"route", "show", "192.0.2.0/24"}), "192.0.2.0/24 via 198.18.0.3 dev d0 proto 73 \n");
  EXPECT_EQ(Ip({"route", "show", "203.0.113.0/24"}), "203.0.113.0/24 via 198.18.0.1 dev d0 \n");
  (void)j.RemoveAdded("203.0.113.0/24");
  (void)j.RemoveAdded("192.0.2.0/24");
  EXPECT_EQ(Ip({"route", "show", "203.0.113.0/24"}), "203.0.113.0/24 via 198.18.0.1 dev d0 \n");
  EXPECT_EQ(Ip({"route", "show", "192.0.2.0/24"}), "");
}

TEST_F(WgsRouteJournal, ARouteThatCannotBePutBackIsNotReplaced) {
  // A route with two next hops is one that the journal cannot restore.
  Ip({"route", "add", "198.19.9.0/24", "nexthop", "via", "198.18.0.1", "nexthop", "via", "198.18.0.3"});
  const std::string before = Table();
  wgs::RouteJournal j(path_);
  auto err = j.AddDeviceRoute("198.19.9.0/24", "t0");
  // The refusal must come before any change: the table stays equal and nothing is recorded.
  EXPECT_EQ(err.Message(), "the host's route to 198.19.9.0/24 cannot be put back, left in place");
  EXPECT_EQ(Table(), before);
  EXPECT_TRUE(j.Changes().empty());
}

// A broken record (a disk that failed) undoes nothing and is not taken for
// a list of routes to remove.
TEST_F(WgsRouteJournal, ABrokenRecordUndoesNothing) {
  const std::string before = Table();
  // The first text is JSON cut short. The second is well-formed but claims the kernel's own route
  // on d0 as a tunnel route; undoing it would cut off the gateway's subnet.
  for (const char* text : {"{\"routes\":[", "{\"routes\":[{\"role\":\"tunnel\",\"route\":{\"dst\":\"198.18.0.0/24\","
                                            "\"dev\":\"d0\",\"protocol\":\"kernel\"}}]}"}) {
    // The temporary stream closes at the end of this statement, so the text is on file before Load
    // reads it, and the second text replaces the first.
    std::ofstream(path_) << text;
    wgs::RouteJournal j(path_);
    j.Load();
    EXPECT_TRUE(j.Changes().empty());
    j.UndoAll();
    EXPECT_EQ(Table(), before);
  }
}

}  // namespace
