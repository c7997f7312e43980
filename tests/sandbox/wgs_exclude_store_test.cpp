#include "cmd/vekwgs/exclude_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/vekwgs/netcmd.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/resolved.h"

namespace {

namespace wgs = vek::wgs;

std::string OwnRoutes() {
  return sandbox::Check({"ip", "route", "show", "proto", wgs::kRouteProto}).value_or("?");
}

// A run that journals and adds exclude routes through the gateway is killed
// with SIGKILL; the next run opens the journal again for its own tunnel,
// and the start-up replay removes the routes of both.
TEST(WgsExcRouteStoreCrash, KilledRunIsPutRightByTheNext) {
  auto links = sandbox::VethPair::Add();
  ASSERT_TRUE(links) << links.error().Message();
  std::filesystem::remove(wgs::kExcRouteStorePath);

  auto killed = sandbox::KillAfter([](const auto& killHere) {
    wgs::excRouteStore s;
    if (s.Init()) return 3;
    for (int i = 1; i <= 3; ++i) {
      std::string dst = "198.18.5." + std::to_string(i) + "/32";
      if (s.Append({dst}) || wgs::addRouteViaGW(dst, "198.18.0.1")) return 4;
    }
    killHere();
    return 0;
  });
  ASSERT_FALSE(killed) << killed.Message();
  for (int i = 1; i <= 3; ++i) EXPECT_NE(OwnRoutes().find("198.18.5." + std::to_string(i) + " via"), std::string::npos);

  wgs::excRouteStore next;
  ASSERT_FALSE(next.Init());
  ASSERT_FALSE(next.Append({"198.18.5.4/32"}));
  ASSERT_FALSE(wgs::addRouteViaGW("198.18.5.4/32", "198.18.0.1"));
  EXPECT_FALSE(next.Delete([](const std::string& dst) { return wgs::delRouteViaGW(dst); }));
  EXPECT_EQ(OwnRoutes(), "");
  EXPECT_FALSE(std::filesystem::exists(wgs::kExcRouteStorePath));
}

}  // namespace
