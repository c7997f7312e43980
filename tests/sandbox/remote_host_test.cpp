/*
 * Exercises the life cycle of a simulated remote machine: a network namespace joined to the test's
 * own by a veth pair. The tests create hosts, then inspect the system from outside through
 * /run/netns, the ip tool and /proc, so a teardown is judged by what is left in the kernel and not
 * by what the object reports. Names and addresses are system-wide state, which is why each test
 * uses its own host names and subnets.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"

namespace {

using sandbox::RemoteHost;

// Uses lstat, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool LinkExists(const std::string& name) {
  auto r = sandbox::Run({"ip", "link", "show", "dev", name});
  return r && r->Ok();
}

// Processes of the sandbox whose network namespace has this inode.
std::vector<std::string> ProcessesIn(ino_t netns) {
  std::vector<std::string> pids;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    struct stat st;
    std::string ns = std::string("/proc/") + e->d_name + "/ns/net";
    // Numeric names are the process directories. stat follows the ns/net link to the namespace
    // itself, whose inode is compared; a process that exits during the scan fails stat and is
    // skipped.
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && stat(ns.c_str(), &st) == 0 && st.st_ino == netns) {
      pids.push_back(e->d_name);
    }
  }
  if (proc) closedir(proc);
  return pids;
}

TEST(RemoteHost, ReachableOverVethAndGoneAfterDestruction) {
  auto host = RemoteHost::Create("gateway", "198.18.2.1/30", "198.18.2.2/30");
  ASSERT_TRUE(host) << host.error().Message();
  auto ping = sandbox::Check({"ping", "-n", "-c", "1", "-w", "5", "198.18.2.2"});
  ASSERT_TRUE(ping) << ping.error().Message();
  auto back = (*host)->Check({"ping", "-n", "-c", "1", "-w", "5", "198.18.2.1"});
  ASSERT_TRUE(back) << back.error().Message();

  struct stat ns;
  // The inode has to be read now: the path is gone after teardown, yet the last check still
  // searches by it.
  ASSERT_EQ(stat("/run/netns/gateway", &ns), 0);
  // A process still running inside must not keep the namespace (and with it
  // the remote end of the pair) alive.
  auto sleeper = sandbox::Process::Start((*host)->Command({"sleep", "1000"}));
  ASSERT_TRUE(sleeper) << sleeper.error().Message();
  // Start can return before the child is inside the namespace, so poll for up to 500 x 10 ms = 5
  // seconds.
  for (int i = 0; i < 500 && ProcessesIn(ns.st_ino).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(ProcessesIn(ns.st_ino).empty()) << "the sleeper never entered the namespace";

  // Resets the owning pointer inside the result, which runs the host's destructor here.
  host->reset();

  EXPECT_FALSE(Exists("/run/netns/gateway"));
  auto list = sandbox::Check({"ip", "netns", "list"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->find("gateway"), std::string::npos) << *list;
  EXPECT_FALSE(LinkExists("veth-gateway"));
  auto route = sandbox::Check({"ip", "route", "show", "198.18.2.0/30"});
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(*route, "");
  auto status = sleeper->Status();
  ASSERT_TRUE(status) << "the process inside still runs";
  // Death by signal shows that sleep was killed and did not end by itself.
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(ProcessesIn(ns.st_ino), std::vector<std::string>{});
}

TEST(RemoteHost, RemoveAllTakesEveryHostAndLeavesObjectsHarmless) {
  auto a = RemoteHost::Create("left-a", "198.18.3.1/24", "198.18.3.2/24");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = RemoteHost::Create("left-b", "198.18.4.1/24", "198.18.4.2/24");
  ASSERT_TRUE(b) << b.error().Message();

  auto err = sandbox::RemoveAllRemoteHosts();
  ASSERT_FALSE(err) << err.Message();
  for (const char* name : {"left-a", "left-b"}) {
    EXPECT_FALSE(Exists(std::string("/run/netns/") + name)) << name;
    EXPECT_FALSE(LinkExists(std::string("veth-") + name)) << name;
  }
  // A returned error converts to true, so false means success.
  EXPECT_FALSE((*a)->Remove()) << "removing what is already gone is no error";
  EXPECT_FALSE((*b)->Remove());
}

TEST(RemoteHost, RefusesBadNamesAndAddressesOutsideTheTestRange) {
  struct Case {
    const char* name;
    const char* local;
    const char* remote;
  };
  // Each row breaks one rule only. For the last, "veth-" plus 13 characters makes 18, above
  // Linux's limit of 15 for interface names.
  const Case cases[] = {
      {"ok", "10.0.0.1/24", "198.18.5.2/24"},     // private range
      {"ok", "198.18.5.1/24", "192.168.5.2/24"},  // private range
      {"ok", "198.20.0.1/24", "198.18.5.2/24"},   // just past 198.19.255.255
      {"ok", "198.18.5.1", "198.18.5.2/24"},      // no prefix
      {"ok", "198.18.5.1/8", "198.18.5.2/24"},    // wider than the range
      {"Upper", "198.18.5.1/24", "198.18.5.2/24"},
      {"much-too-long", "198.18.5.1/24", "198.18.5.2/24"},
  };
  for (const auto& c : cases) {
    auto host = RemoteHost::Create(c.name, c.local, c.remote);
    EXPECT_FALSE(host) << c.name << " " << c.local << " " << c.remote;
  }
  EXPECT_FALSE(Exists("/run/netns/ok")) << "a refused host leaves nothing behind";
}

}  // namespace
