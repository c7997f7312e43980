// The network diagnostics with the host's real tools (ps, ip, iptables-save
// and resolvectl beside the real systemd-resolved) where systemd-resolve is
// missing, and the tunnel unit's start through a stand-in systemctl (the real
// one needs a running service manager).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "base/fileutil/fileutil.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/cmdexec/wireguard/wireguard.h"
#include "cmd/vek-admind/internal/wireguard/wireguard.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/standin/run_as.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;

// A directory first on PATH for the rest of the test's process (each sandbox
// test runs in a process of its own).
void PrependPath(const std::string& dir) {
  std::string path = dir;
  if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
  setenv("PATH", path.c_str(), 1);
}

std::shared_ptr<vek::wireguard::Service> RealService() {
  return vek::wireguard::NewService(
      vek::cmdexec::wireguard::NewManager(std::make_shared<vek::cmdexec::Executor>(), nullptr, nullptr));
}

TEST(NetworkDiagnostics, RealToolsOneMissingResolverTool) {
  // Only resolvectl, no systemd-resolve anywhere: the unpacked package's
  // beside the real daemon, or where it is not unpacked a stand-in that
  // prints what resolvectl prints first.
  fs::path bin = "/run/diag-bin";
  fs::create_directories(bin);
  auto resolved = sandbox::Resolved::Start();
  if (resolved) {
    fs::create_symlink((*resolved)->Resolvectl(), bin / "resolvectl");
  } else {
    ASSERT_FALSE(fileutil::WriteFileAtomic((bin / "resolvectl").string(),
                                           "#!/bin/sh\n[ \"$1\" = status ] || exit 1\necho Global\n", {.mode = 0755}));
  }
  PrependPath(bin.string());
  ASSERT_FALSE(sandbox::Run({"systemd-resolve", "--status"})) << "systemd-resolve is on PATH";
  // A route and a rule, so that the route list and the firewall dump have
  // something to show.
  ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "198.51.100.0/24", "dev", "lo"}));
  ASSERT_TRUE(sandbox::Check({"iptables", "-A", "INPUT", "-s", "192.0.2.9", "-j", "DROP"}));

  vek::testutil::LogCapture logs;
  RealService()->LogDiagnostics(context::Background());

  std::map<std::string, std::string> outputs, errors;
  for (const auto& e : logs.NetworkEntries()) {
    if (e.value("msg", "") == "[Wireguard] command output") outputs[e.value("command", "")] = e.value("output", "");
    if (e.value("msg", "") == "[Wireguard] error running command") errors[e.value("command", "")] = e.value("error", "");
  }
  ASSERT_EQ(outputs.size(), 4u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors.count("systemd-resolve --status"));
  EXPECT_NE(outputs["ps -elf"].find("CMD"), std::string::npos);
  EXPECT_NE(outputs["ip route"].find("198.51.100.0/24 dev lo"), std::string::npos) << outputs["ip route"];
  EXPECT_NE(outputs["iptables-save -c"].find("192.0.2.9"), std::string::npos) << outputs["iptables-save -c"];
  EXPECT_NE(outputs["resolvectl status"].find("Global"), std::string::npos) << outputs["resolvectl status"];
  // Process lists and firewall rules are for root only.
  EXPECT_EQ(testutil::Mode(logs.NetworkPath()), 0600);
}

TEST(NetworkDiagnostics, StartRunsSystemctlAndReportsItsError) {
  fs::path bin = "/run/systemctl-bin";
  fs::create_directories(bin);
  const std::string script = (bin / "systemctl").string();
  ASSERT_FALSE(fileutil::WriteFileAtomic(script,
                                         "#!/bin/sh\n"
                                         "echo \"$@\" >> /run/systemctl-calls\n"
                                         "if [ -e /run/unit-missing ]; then\n"
                                         "  echo \"Failed to start $2.service: Unit $2.service not found.\" >&2\n"
                                         "  exit 5\n"
                                         "fi\n",
                                         {.mode = 0755}));
  PrependPath(bin.string());
  auto svc = RealService();

  EXPECT_FALSE(svc->Start(context::Background()));
  ASSERT_FALSE(fileutil::WriteFileAtomic("/run/unit-missing", ""));
  auto err = svc->Start(context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "failed to start wireguard manager: error starting wireguard service \"korvath-vek-wgs\", err: command failed: "))
      << err.Message();
  EXPECT_NE(err.Message().find("stderr: Failed to start korvath-vek-wgs.service: Unit korvath-vek-wgs.service not found."),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(testutil::ReadAll("/run/systemctl-calls"), "start korvath-vek-wgs\nstart korvath-vek-wgs\n");
}

// Threads run out (a process limit for a user of its own, which the kernel
// enforces for anyone but root): with none to be had at all, and with one,
// so that the threads made already are running when the next cannot be made.
// The diagnostics run in a child process that must end normally, with every
// command reported.
TEST(NetworkDiagnostics, OutOfThreadsUnderAProcessLimit) {
  for (rlim_t limit : {1, 2}) {
    SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(limit));
    vek::testutil::LogCapture logs;
    // The log is opened now, so that the child, as another user, writes to it.
    vek::logger::NetworkLogger()->Info(context::Background(), "before the limit");
    const uid_t uid = 200000 + std::random_device{}() % 1000000;
    pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      rlimit lim{limit, limit};
      if (!standin::RunAs(uid) || ::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(3);
      try {
        RealService()->LogDiagnostics(context::Background());
      } catch (...) {
        ::_exit(4);  // a failure that escaped
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << (WIFEXITED(status) ? WEXITSTATUS(status) == 4 ? "an exception escaped the diagnostics"
                                                                     : "the child failed to set up"
                                          : "the diagnostics ended the process: signal " +
                                                std::to_string(WTERMSIG(status)));
      continue;
    }

    size_t reported = 0, unstarted = 0;
    for (const auto& e : logs.NetworkEntries()) {
      const std::string msg = e.value("msg", "");
      if (msg == "[Wireguard] command output" || msg == "[Wireguard] error running command") ++reported;
      if (msg == "[Wireguard] unable to start a task, running the rest in turn") ++unstarted;
    }
    EXPECT_EQ(reported, 5u);
    // With one thread to be had it may be free again in time for the next.
    EXPECT_LE(unstarted, 1u);
    if (limit == 1) EXPECT_EQ(unstarted, 1u);
  }
}

}  // namespace
