// vek-sandbox itself, run once more inside the sandbox of the test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fileutil/fileutil.h"
#include "tests/sandbox/harness/command.h"

namespace {

namespace fs = std::filesystem;

const std::string kSandbox = VEK_SANDBOX_SCRIPT;

// Processes whose command line is exactly argv.
int CountProcesses(const std::vector<std::string>& argv) {
  // The kernel ends each argument in /proc/<pid>/cmdline with a NUL, the last one too, so the
  // wanted text does the same: {"sleep", "86399"} becomes 12 bytes, 6 for each argument.
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  int n = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    // Processes are the entries named by a number; this skips "self", "net" and the like.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end while we read it: that read fails and counts as gone.
    auto cmdline = fileutil::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    // A zombie has an empty cmdline and so doesn't count, even before its parent has reaped it.
    n += cmdline && *cmdline == want;
  }
  if (proc) closedir(proc);
  return n;
}

// Polls for about ten seconds, 1000 sleeps of 10 ms, and asks once more after the last sleep.
// Processes end a moment after they are killed, so the tests can't check just once.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class VekSandbox : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vek-sandbox-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // Callers check two things in turn: the Result, then the wait status in it, which needs
  // WIFEXITED before WEXITSTATUS.
  static Result<sandbox::CommandResult> Sandboxed(const std::string& script, std::vector<std::string> env = {}) {
    sandbox::RunOptions options;
    options.env = std::move(env);
    return sandbox::Run({kSandbox, "sh", "-c", script}, options);
  }

  std::string dir_;
};

// Whatever way the command ends, the sandbox ends with it and takes every
// process the command left running.
TEST_F(VekSandbox, EndsWithItsCommandAndKillsWhatItLeft) {
  struct Case {
    const char* end;
    int status;  // vek-sandbox's exit status
  } const cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -SEGV $$", 128 + SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    // The odd durations serve as labels: each test sleeps for numbers of its own, so
    // CountProcesses doesn't mix them up with one another.
    const std::vector<std::string> leftover = {"sleep", "86399"};
    // The shell puts the sleep in the background and then ends in the way of the case; $$ is the
    // shell's own process id.
    auto r = Sandboxed(std::string("sleep 86399 & ") + c.end);
    ASSERT_TRUE(r) << r.error().Message();
    // Even a command killed by a signal must show up as a normal exit of vek-sandbox: SIGSEGV is
    // 11, so status 139.
    ASSERT_TRUE(WIFEXITED(r->status)) << r->Describe() << r->err;
    EXPECT_EQ(WEXITSTATUS(r->status), c.status) << r->err;
    EXPECT_TRUE(WaitFor([&] { return CountProcesses(leftover) == 0; })) << "a process of the sandbox lives on";
  }
}

// SIGTERM (a test runner giving up) or SIGKILL (one losing patience) to
// vek-sandbox ends everything inside it.
TEST_F(VekSandbox, KilledSandboxTakesItsProcessesAlong) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    const std::vector<std::string> inner = {"sleep", "86398"}, command = {"sleep", "86397"};
    // exec replaces the shell, so 86397 is the sandbox's command itself and 86398 a process left
    // beside it.
    auto sandbox = sandbox::Process::Start({kSandbox, "sh", "-c", "sleep 86398 & exec sleep 86397"});
    ASSERT_TRUE(sandbox) << sandbox.error().Message();
    // Both must be seen running first, or the count of zero after the signal would prove nothing.
    ASSERT_TRUE(WaitFor([&] { return CountProcesses(inner) == 1 && CountProcesses(command) == 1; }))
        << sandbox->Output();

    ASSERT_EQ(kill(sandbox->Pid(), sig), 0);
    EXPECT_TRUE(WaitFor([&] { return CountProcesses(inner) == 0 && CountProcesses(command) == 0; }));
    int status = sandbox->Stop();
    // Either ending will do: death by a signal, or an exit with 128 + sig, such as 143 for
    // SIGTERM. SIGKILL can't be caught.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig)) << status;
  }
}

TEST_F(VekSandbox, GivesHostsResolverAndCaBundleOfItsOwn) {
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // sandbox reads it.
    std::ofstream(Path("ca.pem")) << "-----BEGIN CERTIFICATE-----\ntest\n-----END CERTIFICATE-----\n";
    std::ofstream(Path("stub-resolv.conf")) << "nameserver 198.18.9.9\n";
  }
  // Here (in this test's own sandbox) /etc/resolv.conf becomes a link, as on
  // machines with a local resolver; the inner sandbox must not write through it.
  fs::remove("/etc/resolv.conf");
  fs::create_symlink(Path("stub-resolv.conf"), "/etc/resolv.conf");

  // The steps are joined by &&, so a single failing one fails the script and the Ok() check below.
  auto r = Sandboxed(
      "getent hosts api.example.test login.example.test && test ! -L /etc/resolv.conf && "
      "cat /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt && echo VEK_SANDBOX=$VEK_SANDBOX",
      {"VEK_SANDBOX_HOSTS=api.example.test 127.0.0.10, login.example.test ::1\n", "VEK_SANDBOX_CA_BUNDLE=" + Path("ca.pem")});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Ok()) << r->Describe() << "\n" << r->out << r->err;
  // Comparing the whole output also fixes its order and shows that the private resolver file and
  // bundle hold nothing else.
  EXPECT_EQ(r->out,
            "127.0.0.10      api.example.test\n"
            "::1             login.example.test\n"
            "# vek-sandbox: private resolver configuration\n"
            "nameserver 127.0.0.1\n"
            "-----BEGIN CERTIFICATE-----\ntest\n-----END CERTIFICATE-----\n"
            "VEK_SANDBOX=1\n");

  std::ifstream stub(Path("stub-resolv.conf"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stub), {}), "nameserver 198.18.9.9\n");
  std::ifstream outer("/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outer), {}).find("\ntest\n"), std::string::npos)
      << "the outer bundle was replaced";
}

TEST_F(VekSandbox, RefusesToStartWhenItCannotSetUpEverything) {
  // In turn: no address, a third field, name and address swapped, an address with a prefix length,
  // and a bundle that doesn't exist.
  const std::vector<std::string> cases[] = {
      {"VEK_SANDBOX_HOSTS=api.example.test"},
      {"VEK_SANDBOX_HOSTS=api.example.test 127.0.0.10 extra"},
      {"VEK_SANDBOX_HOSTS=127.0.0.10 api.example.test"},
      {"VEK_SANDBOX_HOSTS=api.example.test 127.0.0.10/8"},
      {"VEK_SANDBOX_CA_BUNDLE=" + Path("missing.pem")},
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(env[0]);
    auto r = Sandboxed("touch " + Path("ran"), env);
    ASSERT_TRUE(r) << r.error().Message();
    // A failed set-up has a status of its own, 125, with a message that starts with the program's
    // name.
    EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 125) << r->Describe();
    EXPECT_EQ(r->err.rfind("vek-sandbox: ", 0), 0u) << r->err;
    EXPECT_FALSE(fs::exists(Path("ran"))) << "the command ran without its sandbox";
  }
}

}  // namespace
