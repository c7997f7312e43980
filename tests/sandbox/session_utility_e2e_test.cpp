// The session utility end to end, on the world of the orchestration tests
// (harness/orchestration_world.h) with the utility installed: `vek-admind
// start` starts it as root in a session of its own and links to it; a
// removed login session that the login manager (stand-in) announces on the
// system bus takes the desktop application's service tunnel down and tells
// the desktop application "user.change"; a killed utility is replaced; a
// signal forged by a local user and a local user's connection to the
// utility's socket change nothing; a tunnel name too long for any tunnel
// is refused before it reaches the utility.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/orchestration_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandbox::Login1Standin;
using sandbox::OrchestrationWorld;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// The running processes of the installed utility, found by their program.
std::vector<pid_t> UtilityPids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code rec;
    fs::path exe = fs::read_symlink(e.path() / "exe", rec);
    if (rec || exe != OrchestrationWorld::kUtilityPath) continue;
    // A zombie that its parent has not reaped yet is no longer running.
    const std::string stat = ReadFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The real user id of pid, from its status file.
long RealUid(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nUid:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 5));
}

// The public keys of the service tunnel's peers, sorted (wg lists them in
// an order of its own).
std::string PeersOfTunnel() {
  auto r = sandbox::Run({"wg", "show", "wg0", "peers"});
  if (!r || !r->Ok()) return "(wg show failed)";
  std::vector<std::string> keys;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) keys.push_back(line);
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const auto& k : keys) out += k + "\n";
  return out;
}

class SessionUtilityE2E : public testing::Test {
 protected:
  // Whether the utility writes its debug lines.
  virtual bool Debug() const { return false; }

  void SetUp() override {
    if (auto found = sandbox::FindUnpackedResolved(); !found) GTEST_SKIP() << found.error().Message();
    sandbox::OrchestrationOptions o;
    o.admind = VEK_ADMIND_PROGRAM;
    o.vekwgs = VEKWGS_PROGRAM;
    o.desktopApp = VEK_DESKTOP_STANDIN;
    o.loginctl = VEK_LOGINCTL_STANDIN;
    o.utility = VEK_UTILITIES_PROGRAM;
    o.utilityDebug = Debug();
    o.admindDebug = true;  // its link lines are info lines
    auto w = OrchestrationWorld::Start(std::move(o));
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
  }

  void TearDown() override {
    if (world_ && HasFailure()) {
      std::printf("--- vek-admind.log\n%s\n--- native-utility.log\n%s\n--- vekwgs log\n%s\n--- login1 stand-in\n%s\n",
                  world_->AdmindLog().c_str(), world_->UtilityLog().c_str(), world_->Vekwgs().Log().c_str(),
                  world_->Login1().Output().c_str());
      if (app_) std::printf("--- desktop application\n%s\n", app_->Output().c_str());
    }
    app_.reset();
    world_.reset();
  }

  // Waits until exactly one utility runs and the administration service's
  // link to it is up for the `links`-th time (both ends logged it and the
  // utility's watcher listens); returns its pid.
  pid_t WaitLinked(size_t links = 1) {
    pid_t pid = -1;
    const bool up = Eventually(
        [&] {
          auto pids = UtilityPids();
          if (pids.size() != 1) return false;
          pid = pids[0];
          const std::string util = world_->UtilityLog();
          return Count(world_->AdmindLog(), "VEK Utility: Connected") >= links &&
                 Count(util, "Admin Server Connected") >= links &&
                 Count(util, "User Logoff Monitor started. listening for session events") >= links;
        },
        90s);
    EXPECT_TRUE(up) << "utility processes: " << testing::PrintToString(UtilityPids());
    return up ? pid : -1;
  }

  // The desktop application with its service tunnel up, and a connected
  // instance that receives the service's broadcasts.
  void TunnelUpAndDesktopConnected() {
    auto t = world_->PostServiceTunnel();
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_EQ(t->status, 200) << t->body;
    ASSERT_NE(PeersOfTunnel(), "") << "the service tunnel has no peer";
    ASSERT_NE(PeersOfTunnel(), "(wg show failed)");
    auto app = world_->ConnectDesktopApp();
    ASSERT_TRUE(app) << app.error().Message();
    app_.emplace(std::move(*app));
  }

  bool DesktopGotUserChange() { return app_ && Contains(app_->Output(), "{\"type\":\"user.change\""); }

  std::unique_ptr<OrchestrationWorld> world_;
  std::optional<sandbox::Process> app_;
};

TEST_F(SessionUtilityE2E, StartRunsTheUtilityAsRootInASessionOfItsOwnAndLinksToIt) {
  const pid_t pid = WaitLinked();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getsid(pid), pid) << "not a session leader";
  EXPECT_EQ(getpgid(pid), pid) << "not a process-group leader";
  EXPECT_EQ(RealUid(pid), 0);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(OrchestrationWorld::kUtilityPointer, ec).string(),
            std::string(OrchestrationWorld::kUtilityPointer) + "." + std::to_string(pid));
  EXPECT_TRUE(fs::is_socket(std::string(OrchestrationWorld::kUtilityPointer) + "." + std::to_string(pid)));

  // The desktop application's tunnel events reach the utility as signed
  // lines, which it accepts.
  auto reply = world_->Ipc("servicetunnel.connected", json::Value{{"tunnelName", "wg0"}});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(*reply == json::Value("ok") || *reply == json::Value({{"data", "ok"}})) << reply->dump();
  EXPECT_TRUE(Eventually([&] {
    const std::string log = world_->UtilityLog();
    return Contains(log, "Service tunnel status event: servicetunnel.connected") && Contains(log, "wg0");
  })) << world_->UtilityLog();
  EXPECT_FALSE(Contains(world_->UtilityLog(), "Unable to verify request")) << world_->UtilityLog();
}

// A tunnel name longer than any tunnel's is refused by the service and never
// reaches the utility; names up to the bound and after it are relayed over
// the same link to the same utility process.
TEST_F(SessionUtilityE2E, AnOverLongTunnelNameIsRefusedAndTheLinkStays) {
  const pid_t pid = WaitLinked();
  ASSERT_GT(pid, 0);
  auto reply = world_->Ipc("servicetunnel.connected", json::Value{{"tunnelName", std::string(70000, 'n')}});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply,
            json::Value({{"error", "failed to send service tunnel connected: tunnel name longer than 1024 bytes"}}));

  const std::string longest(1024, 'l');
  reply = world_->Ipc("servicetunnel.connected", json::Value{{"tunnelName", longest}});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, json::Value({{"data", "ok"}}));
  reply = world_->Ipc("servicetunnel.disconnected", json::Value{{"tunnelName", "wg0"}});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, json::Value({{"data", "ok"}}));
  const std::string event = "Service tunnel status event: servicetunnel.";
  EXPECT_TRUE(Eventually([&] {
    return Contains(world_->UtilityLog(), event + "disconnected {\"tunnelName\":\"wg0\"}");
  })) << world_->UtilityLog();
  const std::string util = world_->UtilityLog();
  EXPECT_TRUE(Contains(util, event + "connected {\"tunnelName\":\"" + longest + "\"}\n"));
  EXPECT_FALSE(Contains(util, "nnnn")) << "the refused name reached the utility";
  EXPECT_EQ(UtilityPids(), std::vector<pid_t>{pid});
  EXPECT_EQ(Count(world_->AdmindLog(), "VEK Utility: Connected"), 1u) << world_->AdmindLog();
  EXPECT_FALSE(Contains(world_->AdmindLog(), "VEK Utility: exited")) << world_->AdmindLog();
}

TEST_F(SessionUtilityE2E, RemovedSessionDeletesTheTunnelConfigurationAndTellsTheDesktop) {
  ASSERT_GT(WaitLinked(), 0);
  ASSERT_NO_FATAL_FAILURE(TunnelUpAndDesktopConnected());
  ASSERT_FALSE(world_->Login1().SessionRemoved("3", Login1Standin::SessionPath("3")));
  EXPECT_TRUE(Eventually([&] { return PeersOfTunnel().empty(); })) << PeersOfTunnel();
  EXPECT_TRUE(Eventually([&] { return DesktopGotUserChange(); })) << app_->Output();
  EXPECT_TRUE(Contains(world_->UtilityLog(), "User session removed: sessionID=3, path=/org/freedesktop/login1/session/_33"))
      << world_->UtilityLog();
}

TEST_F(SessionUtilityE2E, KilledUtilityIsReplacedAndLinkedAgain) {
  const pid_t first = WaitLinked();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  const pid_t second = WaitLinked(2);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(getsid(second), second);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(OrchestrationWorld::kUtilityPointer, ec).string(),
            std::string(OrchestrationWorld::kUtilityPointer) + "." + std::to_string(second));
  EXPECT_TRUE(Contains(world_->AdmindLog(), "VEK Utility: exited")) << world_->AdmindLog();

  // The new link carries the session events.
  ASSERT_NO_FATAL_FAILURE(TunnelUpAndDesktopConnected());
  ASSERT_FALSE(world_->Login1().SessionRemoved("4", Login1Standin::SessionPath("4")));
  EXPECT_TRUE(Eventually([&] { return PeersOfTunnel().empty(); })) << PeersOfTunnel();
  EXPECT_TRUE(Eventually([&] { return DesktopGotUserChange(); })) << app_->Output();
}

// The utility's debug lines show each signal it handles.
class SessionUtilityDebugE2E : public SessionUtilityE2E {
 protected:
  bool Debug() const override { return true; }
};

// A local user can broadcast a signal that looks like the login manager's,
// and can connect to the utility's socket: neither reaches the tunnel.
TEST_F(SessionUtilityDebugE2E, LocalUserCanNeitherForgeASessionEndNorTakeTheLink) {
  const pid_t pid = WaitLinked();
  ASSERT_GT(pid, 0);
  ASSERT_NO_FATAL_FAILURE(TunnelUpAndDesktopConnected());
  const std::string peers = PeersOfTunnel();

  for (const char* member : {"SessionRemoved", "SessionNew"}) {
    ASSERT_FALSE(Login1Standin::Forge(member, {"string:3", "objpath:" + Login1Standin::SessionPath("3")},
                                      OrchestrationWorld::kDesktopUid));
  }
  // The login manager's own lock-screen session after the forgeries: the
  // utility ignores it, and once it has seen it, it has seen whatever came
  // before on the bus.
  ASSERT_FALSE(world_->Login1().SessionNew("c7", Login1Standin::SessionPath("c7")));
  ASSERT_TRUE(Eventually([&] { return Contains(world_->UtilityLog(), "Ignoring lock screen session: sessionID: c7"); }))
      << world_->UtilityLog();
  const std::string util = world_->UtilityLog();
  EXPECT_FALSE(Contains(util, "User session removed")) << util;
  EXPECT_FALSE(Contains(util, "New user session")) << util;
  EXPECT_EQ(PeersOfTunnel(), peers);
  EXPECT_FALSE(DesktopGotUserChange()) << app_->Output();

  // The user connects to the utility's socket and sends a line: the utility
  // closes that connection and keeps the service's.
  const std::string socket = std::string(OrchestrationWorld::kUtilityPointer) + "." + std::to_string(pid);
  const std::string probe =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "try:\n"
      "  s.connect(sys.argv[1])\n"
      "except OSError as e:\n"
      "  print('refused', e); sys.exit(0)\n"
      "s.settimeout(20)\n"
      "try:\n"
      "  s.sendall(b'{\"method\":\"detectuser.start\",\"ts\":1,\"mac\":\"x\"}\\n')\n"
      "  print('closed' if s.recv(100) == b'' else 'answered')\n"
      "except socket.timeout:\n"
      "  print('open')\n"
      "except OSError as e:\n"
      "  print('closed', e)\n";
  const std::string uid = std::to_string(OrchestrationWorld::kDesktopUid);
  auto r = sandbox::Run({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "/usr/bin/python3", "-c",
                         probe, socket});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Ok()) << r->Describe() << r->err;
  EXPECT_TRUE(r->out.rfind("refused", 0) == 0 || r->out.rfind("closed", 0) == 0) << r->out;
  EXPECT_EQ(UtilityPids(), std::vector<pid_t>{pid});
  EXPECT_EQ(Count(world_->AdmindLog(), "VEK Utility: Connected"), 1u) << world_->AdmindLog();

  // The service's link still carries the login manager's signals.
  ASSERT_FALSE(world_->Login1().SessionRemoved("3", Login1Standin::SessionPath("3")));
  EXPECT_TRUE(Eventually([&] { return PeersOfTunnel().empty(); })) << PeersOfTunnel();
  EXPECT_TRUE(Eventually([&] { return DesktopGotUserChange(); })) << app_->Output();
  EXPECT_EQ(UtilityPids(), std::vector<pid_t>{pid});
}

}  // namespace
