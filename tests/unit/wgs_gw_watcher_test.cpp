/*
 * Feeds hand-built rtnetlink messages to the two classifiers of the gateway watcher:
 * GWChangeDetected, which says whether a message means a changed default gateway, and
 * AddDefaultRoute, which appends a text key for a default route to a list. Build turns a RouteMsg
 * into message bytes, so a table row can differ from a plain default route in one respect. No
 * netlink socket is opened and no route of the host is altered; the tests only look up interface
 * indexes. The descriptor test forks, because it uses up the descriptor table of the process it
 * runs in.
 */
#include "cmd/vekwgs/gw_watcher.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace wgs = vek::wgs;

// The defaults describe a new route via a gateway with no destination. An empty optional leaves
// its attribute out of the message, which is not the same as a zero: oif = 0u writes an RTA_OIF
// attribute holding 0.
struct RouteMsg {
  uint16_t type = RTM_NEWROUTE;
  bool gateway = true;
  std::optional<std::string> dst;  // with a /0 prefix this is still a destination attribute
  std::optional<uint32_t> oif;
};

// A route message as the kernel sends it.
std::vector<char> Build(const RouteMsg& m) {
  // Full size from the start, because nlh and rt point into this buffer and must stay valid while
  // attributes are appended.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = m.type;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = AF_INET;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_BOOT;
  rt->rtm_scope = RT_SCOPE_UNIVERSE;
  rt->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(nlh, RTA_TABLE, RT_TABLE_MAIN);
  if (m.dst) {
    in_addr a{};
    inet_pton(AF_INET, m.dst->c_str(), &a);
    rt->rtm_dst_len = 24;
    mnl_attr_put(nlh, RTA_DST, sizeof a, &a);
  }
  if (m.gateway) {
    in_addr gw{};
    inet_pton(AF_INET, "198.18.0.1", &gw);
    mnl_attr_put(nlh, RTA_GATEWAY, sizeof gw, &gw);
  }
  if (m.oif) mnl_attr_put_u32(nlh, RTA_OIF, *m.oif);
  // Each put call advanced nlmsg_len, so it now gives the exact size of the message.
  buf.resize(nlh->nlmsg_len);
  return buf;
}

TEST(WgsGWChangeDetected, RouteMessages) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  // The rows for a missing interface hold only while no interface has this index, so the lookup
  // below must fail first.
  uint32_t missing = 0x7ffffff0;
  char name[IF_NAMESIZE];
  ASSERT_EQ(if_indextoname(missing, name), nullptr);

  struct Case {
    const char* what;
    RouteMsg msg;
    bool want;
  };
  const Case cases[] = {
      {"new default route", {RTM_NEWROUTE, true, std::nullopt, lo}, true},
      {"deleted default route", {RTM_DELROUTE, true, std::nullopt, lo}, true},
      {"route with a destination", {RTM_NEWROUTE, true, "198.18.5.0", lo}, false},
      {"route without a gateway", {RTM_NEWROUTE, false, std::nullopt, lo}, false},
      {"output interface 0", {RTM_NEWROUTE, true, std::nullopt, 0u}, false},
      {"no output interface", {RTM_NEWROUTE, true, std::nullopt, std::nullopt}, false},
      {"interface that does not exist", {RTM_NEWROUTE, true, std::nullopt, missing}, false},
      {"not a route message", {RTM_NEWADDR, true, std::nullopt, lo}, false},
  };
  // The RTM_NEWADDR row carries the same body as the accepted default route, so its type alone has
  // to rule it out.
  for (const auto& c : cases) {
    auto buf = Build(c.msg);
    EXPECT_EQ(wgs::nwManager::GWChangeDetected(reinterpret_cast<const nlmsghdr*>(buf.data())), c.want) << c.what;
  }
}

TEST(WgsGWChangeDetected, MalformedMessages) {
  // Too short for the route header.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE, 0);
  // The length now covers the netlink header alone.
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWROUTE;
  EXPECT_FALSE(wgs::nwManager::GWChangeDetected(nlh));

  // An output-interface attribute of the wrong size.
  nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWROUTE;
  mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg));
  in_addr gw{};
  mnl_attr_put(nlh, RTA_GATEWAY, sizeof gw, &gw);
  // Two bytes where an interface index takes four; reading it as a 32-bit value would run past the
  // attribute's payload.
  uint16_t shortOif = 1;
  mnl_attr_put(nlh, RTA_OIF, sizeof shortOif, &shortOif);
  EXPECT_FALSE(wgs::nwManager::GWChangeDetected(nlh));
}

// With no descriptor left, the interface of a default route cannot be
// looked up; the message still counts as a change, which a lost one would not
// be made good by anything.
TEST(WgsGWChangeDetected, InterfaceLookUpWithoutDescriptorsCountsAsAChange) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  uint32_t missing = 0x7ffffff0;
  const auto present = Build({RTM_NEWROUTE, true, std::nullopt, lo});
  const auto gone = Build({RTM_NEWROUTE, true, std::nullopt, missing});
  // While the lookup works, a missing interface means no change. That contrast shows the child's
  // result comes from the failed lookup.
  ASSERT_FALSE(wgs::nwManager::GWChangeDetected(reinterpret_cast<const nlmsghdr*>(gone.data())));
  // The lowered limit and the used-up descriptors stay in the child. It leaves through _exit, so
  // the test framework's exit work does not run twice, and its exit code names the step that
  // failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A low limit ends the dup loop after a few dozen calls.
    rlimit rl{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
    while (dup(0) >= 0) {
    }
    // Another errno, such as EBADF for a closed descriptor 0, would mean the table is not full and
    // the check below proves nothing.
    if (errno != EMFILE) _exit(11);
    bool got = wgs::nwManager::GWChangeDetected(reinterpret_cast<const nlmsghdr*>(present.data()));
    _exit(got ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "12: the change was dropped";
}

TEST(WgsGWDefaultRoutes, DumpEntries) {
  struct Case {
    const char* what;
    RouteMsg msg;
    bool listed;
  };
  // Index 7 is not looked up first, unlike in the tests above: the key is expected whether or not
  // the host has such an interface.
  const Case cases[] = {
      {"default route", {RTM_NEWROUTE, true, std::nullopt, 7u}, true},
      {"route with a destination", {RTM_NEWROUTE, true, "198.18.5.0", 7u}, false},
      {"route without a gateway", {RTM_NEWROUTE, false, std::nullopt, 7u}, false},
      {"no output interface", {RTM_NEWROUTE, true, std::nullopt, std::nullopt}, false},
      {"deleted route", {RTM_DELROUTE, true, std::nullopt, 7u}, false},
  };
  for (const auto& c : cases) {
    auto buf = Build(c.msg);
    wgs::nwManager::DefaultRoutes out;
    wgs::nwManager::AddDefaultRoute(reinterpret_cast<const nlmsghdr*>(buf.data()), out);
    EXPECT_EQ(out.size(), c.listed ? 1u : 0u) << c.what;
    // Table, output interface, priority and the gateway's bytes tell it.
    if (c.listed && !out.empty()) {
      EXPECT_EQ(out[0], "254/7/0/c6120001") << c.what;
    }
  }
}

}  // namespace
