#include "cmd/vekwgs/exclude_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/vekwgs/netcmd.h"
#include "tests/sandbox/harness/command.h"

namespace {

namespace wgs = vek::wgs;

std::string OwnRoutes() {
  return sandbox::Check({"ip", "route", "show", "proto", wgs::kRouteProto}).value_or("?");
}

// A run that journals and adds exclude routes through the gateway is killed
// with SIGKILL; the next run opens the journal again for its own tunnel,
// and the start-up replay removes the routes of both.
TEST(WgsExcRouteStoreCrash, KilledRunIsPutRightByTheNext) {
  ASSERT_TRUE(sandbox::Check({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
  ASSERT_TRUE(sandbox::Check({"ip", "link", "set", "d1", "up"}));
  ASSERT_TRUE(sandbox::Check({"ip", "addr", "add", "198.18.0.2/24", "dev", "d0"}));
  ASSERT_TRUE(sandbox::Check({"ip", "link", "set", "d0", "up"}));
  std::filesystem::remove(wgs::kExcRouteStorePath);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    wgs::excRouteStore s;
    if (s.Init()) _exit(3);
    for (int i = 1; i <= 3; ++i) {
      std::string dst = "198.18.5." + std::to_string(i) + "/32";
      if (s.Append({dst}) || wgs::addRouteViaGW(dst, "198.18.0.1")) _exit(4);
    }
    (void)!write(ready[1], "k", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  for (int i = 1; i <= 3; ++i) EXPECT_NE(OwnRoutes().find("198.18.5." + std::to_string(i) + " via"), std::string::npos);

  wgs::excRouteStore next;
  ASSERT_FALSE(next.Init());
  ASSERT_FALSE(next.Append({"198.18.5.4/32"}));
  ASSERT_FALSE(wgs::addRouteViaGW("198.18.5.4/32", "198.18.0.1"));
  EXPECT_FALSE(next.Delete([](const std::string& dst) { return wgs::delRouteViaGW(dst); }));
  EXPECT_EQ(OwnRoutes(), "");
  EXPECT_FALSE(std::filesystem::exists(wgs::kExcRouteStorePath));
  (void)sandbox::Run({"ip", "link", "delete", "d0"});
}

}  // namespace
