// The vekwgs program end to end: the real binary, its wireguard-go child, `wg`
// and `ip` reading what it made, curl on its control API, and the ways the
// service ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/vekwgs_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSock = "/var/run/wireguard/wg0.sock";
const std::string kLog = "/etc/korvathvek/vekwgs/vekwgs-port-8119.log";
const std::string kKey = "/etc/korvathvek/vekwgs/control-api.key";
const std::string kCert = "/etc/korvathvek/vekwgs/control-api.pem";

bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

bool LinkExists(const std::string& name) {
  auto r = sandbox::Run({"ip", "link", "show", "dev", name});
  return r && r->Ok();
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

std::vector<pid_t> WireGuardGoPids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(e.path() / "cmdline");
    if (cmdline.starts_with("wireguard-go") || Contains(cmdline, "/wireguard-go")) out.push_back(std::stoi(name));
  }
  return out;
}

class VekwgsProgram : public testing::Test {
 protected:
  // Starts the service with args and waits until its device and control API
  // answer.
  void StartService(const std::vector<std::string>& args = {}) {
    auto s = sandbox::VekwgsService::Start(VEKWGS_PROGRAM, args);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
  }

  std::optional<int> WaitEnd(std::chrono::milliseconds limit = 20s) {
    std::optional<int> st;
    Eventually([&] { return (st = svc_->process().Status()).has_value(); }, limit);
    return st;
  }

  std::unique_ptr<sandbox::VekwgsService> svc_;
};

TEST_F(VekwgsProgram, NoArgumentsMakesWg0AndSigtermCleansUp) {
  StartService();
  // wg reads the device through its socket; ip shows the MTU and the link up.
  auto show = sandbox::Check({"wg", "show", "wg0"});
  ASSERT_TRUE(show) << show.error().Message();
  EXPECT_TRUE(Contains(*show, "interface: wg0")) << *show;
  auto link = sandbox::Check({"ip", "-o", "link", "show", "dev", "wg0"});
  ASSERT_TRUE(link);
  EXPECT_TRUE(Contains(*link, "mtu 1380")) << *link;
  EXPECT_TRUE(Contains(*link, ",UP")) << *link;
  struct stat st {};
  ASSERT_EQ(stat(kSock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The log file of the port, and the device log beside it.
  // (The log is written from a thread of its own, so a line can trail the
  // reply that came after it.)
  EXPECT_TRUE(Eventually([] { return Contains(ReadFile(kLog), "Interface wg0 status UP"); })) << ReadFile(kLog);
  std::string log = ReadFile(kLog);
  EXPECT_TRUE(Contains(log, "VEKWGS version:4.5.0, StartTunnel interface:wg0 port:8119")) << log;
  EXPECT_TRUE(Exists("/etc/korvathvek/vekwgs/wg0.log"));
  // The control API answers the alive check.
  auto alive = svc_->Call("GET", "/tun/testme");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(alive->body, "korvath-vek-wgs v1.0.0");
  // A peer that closed mid-write (SIGPIPE) does not end the service.
  ASSERT_EQ(kill(svc_->process().Pid(), SIGPIPE), 0);
  alive = svc_->Call("GET", "/tun/testme");
  ASSERT_TRUE(alive && alive->status == 200 && !svc_->process().Status())
      << "the service ended on SIGPIPE: " << svc_->process().Output();

  ASSERT_EQ(kill(svc_->process().Pid(), SIGTERM), 0);
  auto status = WaitEnd();
  ASSERT_TRUE(status) << "did not end on SIGTERM";
  EXPECT_EQ(ExitCode(*status), 0) << svc_->process().Output();
  EXPECT_FALSE(LinkExists("wg0"));
  EXPECT_FALSE(Exists(kSock));
  EXPECT_TRUE(WireGuardGoPids().empty());
  log = ReadFile(kLog);
  EXPECT_TRUE(Contains(log, "Signal to stop: Terminated")) << log;
  EXPECT_TRUE(Contains(log, "Cleanup base config done")) << log;
  // The control API stopped taking requests before the clean-up began.
  auto stopped = log.find("Control API stopped taking requests");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopped, log.find("Cleanup base config")) << log;
}

// The device closing, for whatever reason, stops the service through the
// same clean-up; it is a failure the service manager sees.
TEST_F(VekwgsProgram, DeviceClosingStopsTheService) {
  struct Case {
    const char* name;
    void (*close)();
  };
  const Case cases[] = {
      {"child killed", [] {
         for (pid_t p : WireGuardGoPids()) kill(p, SIGKILL);
       }},
      {"socket removed", [] { unlink(kSock.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartService();
    ASSERT_EQ(WireGuardGoPids().size(), 1u);
    c.close();
    auto status = WaitEnd();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(ExitCode(*status), 1) << svc_->process().Output();
    EXPECT_FALSE(LinkExists("wg0"));
    EXPECT_FALSE(Exists(kSock));
    std::string log = ReadFile(kLog);
    EXPECT_TRUE(Contains(log, "Device related errors: {}")) << log;
    EXPECT_TRUE(Contains(log, "Cleanup base config done")) << log;
    svc_.reset();
  }
}

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

std::string IfIndex(const std::string& link) {
  std::string s = ReadFile("/sys/class/net/" + link + "/ifindex");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// While one service runs, a second one, whatever its port or device, refuses
// to start and touches nothing: not the device, its socket, the log or the
// running service.
TEST_F(VekwgsProgram, SecondInstanceIsRefusedAndTouchesNothing) {
  StartService();
  const std::string index = IfIndex("wg0");
  ASSERT_FALSE(index.empty());
  const pid_t first = svc_->process().Pid();
  const std::vector<std::vector<std::string>> cases = {
      {"-l", "8120"},
      {},
      {"-l", "8121", "wg1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args.back());
    std::vector<std::string> argv = {VEKWGS_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::RunOptions ro;
    ro.timeout = 20s;
    auto r = sandbox::Run(argv, ro);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ExitCode(r->status), 1) << r->err;
    EXPECT_TRUE(Contains(r->err, "another vekwgs is running (pid " + std::to_string(first) + ")")) << r->err;
    EXPECT_FALSE(Exists("/etc/korvathvek/vekwgs/vekwgs-port-8120.log"));
    EXPECT_FALSE(Exists("/etc/korvathvek/vekwgs/vekwgs-port-8121.log"));
    EXPECT_FALSE(LinkExists("wg1"));
    // The first one runs on, with the same link and socket.
    EXPECT_FALSE(svc_->process().Status().has_value());
    EXPECT_EQ(IfIndex("wg0"), index);
    EXPECT_TRUE(Exists(kSock));
    EXPECT_EQ(WireGuardGoPids().size(), 1u);
    auto show = sandbox::Run({"wg", "show", "wg0"});
    ASSERT_TRUE(show);
    EXPECT_TRUE(show->Ok()) << show->err;
    auto alive = svc_->Call("GET", "/tun/testme");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200);
    // The second one wrote nothing into the first one's log.
    std::this_thread::sleep_for(200ms);
    std::string log = ReadFile(kLog);
    EXPECT_EQ(Count(log, "Deleting any lingering configs"), 1u) << log;
    EXPECT_EQ(Count(log, "StartTunnel interface"), 1u) << log;
  }
  EXPECT_EQ(ExitCode(svc_->Stop()), 0);
  // Once it has ended, the next one starts.
  StartService();
  EXPECT_EQ(ExitCode(svc_->Stop()), 0);
}

// The program, without arguments, run to its end (up to 30 s).
auto RunToEnd() {
  sandbox::RunOptions ro;
  ro.timeout = 30s;
  return sandbox::Run({VEKWGS_PROGRAM}, ro);
}

// A link named like the device that is not what this service left (a user's
// veth or dummy, an unrecorded TUN device) stays, and the service says why.
TEST_F(VekwgsProgram, UsersOwnLinkNamedLikeTheDeviceIsLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> make;
  };
  const Case cases[] = {
      {"veth", {"ip", "link", "add", "wg0", "type", "veth", "peer", "name", "wg0peer"}},
      // Stand-ins that need no hardware (this kernel has no dummy links).
      {"bridge", {"ip", "link", "add", "wg0", "type", "bridge"}},
      {"ifb", {"ip", "link", "add", "wg0", "type", "ifb"}},
      {"tun of someone else", {"ip", "tuntap", "add", "dev", "wg0", "mode", "tun"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sandbox::Check(c.make));
    const std::string index = IfIndex("wg0");
    auto r = RunToEnd();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ExitCode(r->status), 1) << r->err;
    EXPECT_TRUE(Contains(r->err, "a network link named wg0 already exists")) << r->err;
    EXPECT_TRUE(Contains(ReadFile(kLog), "a network link named wg0 already exists")) << ReadFile(kLog);
    EXPECT_EQ(IfIndex("wg0"), index) << "the link was replaced";
    EXPECT_TRUE(WireGuardGoPids().empty());
    ASSERT_TRUE(sandbox::Check({"ip", "link", "del", "wg0"}));
  }
}

// A wireguard-go that someone started by hand on the device's name is no
// leftover of a killed run: the service does not start and leaves it serving.
TEST_F(VekwgsProgram, WireGuardGoStartedByHandIsLeftAlone) {
  auto wg = sandbox::Process::Start({"wireguard-go", "-f", "wg0"}, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"});
  ASSERT_TRUE(wg) << wg.error().Message();
  ASSERT_TRUE(Eventually([] {
    auto r = sandbox::Run({"wg", "show", "wg0"});
    return r && r->Ok();
  })) << wg->Output();
  const std::string index = IfIndex("wg0");
  auto r = RunToEnd();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ExitCode(r->status), 1) << r->err;
  EXPECT_TRUE(Contains(r->err, "the WireGuard configuration socket " + kSock +
                                   " is served by a running device; not starting on wg0"))
      << r->err;
  EXPECT_FALSE(wg->Status().has_value()) << wg->Output();
  EXPECT_EQ(IfIndex("wg0"), index);
  auto show = sandbox::Run({"wg", "show", "wg0"});
  ASSERT_TRUE(show);
  EXPECT_TRUE(show->Ok()) << show->err;
  wg->Stop();
}

// A child that a killed run had just started holds the run's instance lock
// until it runs its program. A start in that moment waits for it, since the
// pid in the lock file no longer runs (while a running holder refuses the
// start at once: SecondInstanceIsRefusedAndTouchesNothing).
TEST_F(VekwgsProgram, AStartRightAfterAKillWaitsForTheKilledRunsLock) {
  const std::string lockPath = "/run/vekwgs/vekwgs.lock";
  fs::create_directories("/run/vekwgs");
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string text = std::to_string(gone) + "\n";
  ASSERT_EQ(pwrite(lock, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  // The stand-in child keeps the lock until the next start has read whose it
  // is.
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, lockPath.c_str(), IN_ACCESS), 0);
  pid_t child = fork();
  if (child == 0) {
    alignas(inotify_event) char buf[4096];
    _exit(read(watch, buf, sizeof buf) > 0 ? 0 : 1);
  }
  close(watch);
  close(lock);

  StartService();
  kill(child, SIGKILL);  // when it is still there
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(svc_);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the start did not read the lock file";
  EXPECT_EQ(ReadFile(lockPath), std::to_string(svc_->process().Pid()) + "\n");
  EXPECT_EQ(ExitCode(svc_->Stop()), 0);
}

// A failure early in the start (here the control API's certificate cannot
// be published on a full disk, and the log cannot be written either) reaches
// standard error.
TEST(VekwgsProgramFailures, EarlyFailureOnAFullDiskIsOnStandardError) {
  ASSERT_TRUE(sandbox::Check({"mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "vek-full", "/etc/korvathvek"}));
  struct Unmount {
    ~Unmount() { (void)sandbox::Run({"umount", "/etc/korvathvek"}); }
  } unmount;
  fs::create_directories("/etc/korvathvek/vekwgs");
  {
    std::ofstream key(kKey);
    key << "abcdefghijklmnopqr";
  }
  ASSERT_EQ(chmod(kKey.c_str(), 0600), 0);
  // Fill what is left.
  {
    std::ofstream fill("/etc/korvathvek/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  sandbox::RunOptions ro;
  ro.timeout = 60s;
  auto r = sandbox::Run({VEKWGS_PROGRAM}, ro);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ExitCode(r->status), 1) << r->err;
  EXPECT_TRUE(Contains(r->err, "No space left on device")) << "stderr: " << r->err << "\nlog: " << ReadFile(kLog);
  EXPECT_TRUE(Contains(r->err, kCert) || Contains(r->err, "control-api.pem")) << r->err;
  EXPECT_FALSE(LinkExists("wg0"));
  EXPECT_TRUE(WireGuardGoPids().empty());
}

TEST_F(VekwgsProgram, NextStartRemovesWhatAKilledRunLeft) {
  StartService();
  ASSERT_EQ(kill(svc_->process().Pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitEnd());
  svc_.reset();
  // A socket file of the killed run (wireguard-go may remove its own as it
  // dies with its parent; put one there in any case).
  ASSERT_TRUE(Eventually([] { return WireGuardGoPids().empty(); }));
  if (!Exists(kSock)) {
    auto r = sandbox::Check({"/usr/bin/python3", "-c",
                             "import socket; s=socket.socket(socket.AF_UNIX); s.bind('" + kSock + "')"});
    ASSERT_TRUE(r) << r.error().Message();
  }
  ASSERT_TRUE(Exists(kSock));
  StartService();
  EXPECT_TRUE(Eventually([] {
    return Contains(ReadFile(kLog), "Deleted lingering WireGuard API sock file from previous run, file: " + kSock);
  })) << ReadFile(kLog);
  ASSERT_EQ(kill(svc_->process().Pid(), SIGTERM), 0);
  auto status = WaitEnd();
  ASSERT_TRUE(status);
  EXPECT_EQ(ExitCode(*status), 0);
}

TEST(VekwgsProgramArgs, ExitPathsAndStopService) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string stderrHas;
    bool logFile;
  };
  const std::string usageLine = "Usage:\n\t[wireguard service] " + std::string(VEKWGS_PROGRAM) +
                                " -l listen_port [interface_name|stop-Service]\n";
  const Case cases[] = {
      {{"-l", "0"}, 0, usageLine, false},
      {{"wg1", "stop-service"}, 0, usageLine, false},
      {{"-h"}, 0, usageLine, false},
      {{"-x"}, 2, "unknown shorthand flag: 'x' in -x\n", false},
      {{"--listenport", "abc"}, 2, "invalid argument \"abc\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    fs::remove_all("/etc/korvathvek/vekwgs");
    std::vector<std::string> argv = {VEKWGS_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = sandbox::Run(argv);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ExitCode(r->status), c.exit) << r->err;
    EXPECT_TRUE(Contains(r->err, c.stderrHas)) << r->err;
    EXPECT_TRUE(Contains(r->err, "VEK Wireguard Service version: 4.5.0")) << r->err;
    EXPECT_EQ(Exists("/etc/korvathvek/vekwgs"), c.logFile);
  }

  // stop-service removes the socket file of wg0 after the clean-up of the
  // previous run, and ends.
  fs::create_directories("/var/run/wireguard");
  { std::ofstream(kSock) << ""; }
  auto r = sandbox::Run({VEKWGS_PROGRAM, "stop-service"});
  ASSERT_TRUE(r);
  EXPECT_EQ(ExitCode(r->status), 0) << r->err;
  EXPECT_FALSE(Exists(kSock));
  std::string log = ReadFile(kLog);
  auto cleanup = log.find("Deleting any lingering configs using config file");
  auto deleted = log.find("Deleted lingering WireGuard API sock file from previous run, file: " + kSock);
  ASSERT_NE(cleanup, std::string::npos) << log;
  ASSERT_NE(deleted, std::string::npos) << log;
  EXPECT_LT(cleanup, deleted);
  // Again, with nothing to remove: nothing logged, status 0.
  r = sandbox::Run({VEKWGS_PROGRAM, "stop-service"});
  ASSERT_TRUE(r);
  EXPECT_EQ(ExitCode(r->status), 0);
}

}  // namespace

namespace {

// A control port that is taken ends the service through the clean-up, as a
// failure.
TEST(VekwgsProgramFailures, PortInUse) {
  auto holder = sandbox::Process::Start({"/usr/bin/python3", "-c",
                                         "import socket,time\n"
                                         "s=socket.socket(); s.bind(('127.0.0.1',8119)); s.listen()\n"
                                         "print('ready', flush=True); time.sleep(60)"});
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(Eventually([&] { return Contains(holder->Output(), "ready"); }));
  auto r = sandbox::Run({VEKWGS_PROGRAM});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ExitCode(r->status), 1);
  std::string log = ReadFile(kLog);
  EXPECT_TRUE(Contains(log, "Server listen returned an error, err:listen tcp 127.0.0.1:8119: bind: Address already in use"))
      << log;
  EXPECT_TRUE(Contains(log, "Cleanup base config done")) << log;
  EXPECT_FALSE(LinkExists("wg0"));
  EXPECT_FALSE(Exists(kSock));
}

}  // namespace
