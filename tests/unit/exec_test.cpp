/*
 * Runs real child processes through exec::Run, exec::Start and the command executor, and checks
 * what comes back and what is left behind. Run and the executor collect output until the child
 * ends or is killed by a cancel, a time limit or an output limit; the failure then carries a
 * RunError with the output so far. Start hands out a handle to wait on or signal. Children() lists
 * this process's children from /proc, so a test can show that a killed child was reaped; that
 * needs tests which leave no child of their own running.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/context/context.h"
#include "base/exec/exec.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "tests/unit/eventually.h"
#include "tests/unit/test_util.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Live children of this process (zombies included), from /proc.
std::set<pid_t> Children() {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Process directories have all-digit names; the other entries of /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    // A process can end between the listing and this read, so an unreadable stat is passed over.
    if (!std::getline(f, stat)) continue;
    // pid (comm) state ppid ...; comm may hold blanks, so parse after ')'.
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(stat.substr(rp + 1));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == ::getpid()) out.insert(std::stoi(name));
  }
  return out;
}

// Cancels when a child of this process appears; returns its pid.
std::thread CancelOnceStarted(context::CancelFunc cancel, pid_t& child) {
  // The thread writes child through a reference, so the caller must keep the variable alive and
  // join before reading it. With several children the lowest pid is taken.
  return std::thread([cancel = std::move(cancel), &child] {
    for (;;) {
      auto kids = Children();
      if (!kids.empty()) {
        child = *kids.begin();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
}

class Exec : public ::testing::Test {
 protected:
  // The search path set by one test would stay in force for the next, so the override is dropped
  // after each test.
  void TearDown() override { exec::SetSearchPath(std::nullopt); }
  std::string Write(const std::string& rel, const std::string& body, fs::perms mode = fs::perms(0755)) {
    auto p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so the scripts could not be run otherwise.
    std::ofstream(p) << body;
    fs::permissions(p, mode);
    return p;
  }
  // A file that does not exist (yet) reads as empty: the tests poll with it.
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Must stay declared before dir_, which is initialised from it: members are initialised in
  // declaration order.
  testutil::TempDir tmp_{"exec_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(Exec, LookPathFindsOnlyExecutableFilesInAbsoluteDirectories) {
  Write("a/tool", "#!/bin/sh\n", fs::perms(0644));  // not executable
  fs::create_directories(fs::path(dir_) / "b/tool");   // a directory
  Write("c/tool", "#!/bin/sh\n");
  Write("d/other", "#!/bin/sh\n");
  // In the first row the search passes a/tool, which lacks the execute bit, and b/tool, which is a
  // directory, before it settles on c/tool. The second has a trailing slash on an entry without
  // the program. The last shows that an empty name does not match the directory itself.
  struct Case {
    std::string path, name, want;  // want empty: not found
  } cases[] = {
      {dir_ + "/a:" + dir_ + "/b:" + dir_ + "/c", "tool", dir_ + "/c/tool"},
      {dir_ + "/c/:" + dir_ + "/d", "other", dir_ + "/d/other"},
      {dir_ + "/a:" + dir_ + "/b", "tool", ""},
      {"", "tool", ""},
      {dir_ + "/c", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name);
    exec::SetSearchPath(c.path);
    auto got = exec::LookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(exec::ErrNotFound));
      EXPECT_EQ(got.error().Message(), "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(Exec, LookPathSkipsRelativeEntries) {
  Write("c/tool", "#!/bin/sh\n");
  auto cwd = fs::current_path();
  // From here the relative entry c would lead to the executable c/tool, so a miss shows that the
  // entry was skipped and not that the file was absent. The old directory is restored before the
  // check because it belongs to the whole process.
  fs::current_path(dir_);
  exec::SetSearchPath("c::.");
  auto got = exec::LookPath("tool");
  fs::current_path(cwd);
  EXPECT_FALSE(got);
}

TEST_F(Exec, NamesWithASlashAreUsedAsTheyAre) {
  auto tool = Write("t/tool", "#!/bin/sh\necho direct\n");
  // With an empty search path, success can come only from using the given path directly.
  exec::SetSearchPath("");
  auto got = exec::Run(context::Background(), tool, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->stdout_data, "direct\n");

  auto missing = exec::Run(context::Background(), dir_ + "/t/none", {});
  ASSERT_FALSE(missing);
  // ErrNotFound stands for a failed search; a path that cannot be started gives the system's error
  // text instead.
  EXPECT_FALSE(missing.error().Is(exec::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "exec: \"" + dir_ + "/t/none\": No such file or directory");
}

TEST_F(Exec, StandInFromSearchPathGetsArgumentsVerbatim) {
  // Prints the program name and each argument in angle brackets on a line of its own, which makes
  // blanks and the empty argument visible.
  Write("bin/vek-standin", "#!/bin/sh\nprintf '<%s>\\n' \"$0\" \"$@\"\n");
  exec::SetSearchPath(dir_ + "/bin");
  auto marker = dir_ + "/touched";
  // Each argument would change under a shell: splitting, command substitution, a command
  // separator, a dropped empty word and a file name pattern.
  auto got = exec::Run(context::Background(), "vek-standin", {"a b", "$(touch " + marker + ")", ";", "", "*"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->stdout_data, "<" + dir_ + "/bin/vek-standin>\n<a b>\n<$(touch " + marker + ")>\n<;>\n<>\n<*>\n");
  EXPECT_EQ(got->exit_status, 0);
  EXPECT_FALSE(fs::exists(marker)) << "no shell interpreted the arguments";
}

TEST_F(Exec, MissingProgram) {
  exec::SetSearchPath(dir_);
  auto got = exec::Run(context::Background(), "vek-no-such-tool", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(exec::ErrNotFound));
  EXPECT_EQ(got.error().As<exec::RunError>(), nullptr) << "nothing was started";

  // The executor adds its own text around the error, with an empty stderr part, yet the identity
  // is still found underneath.
  auto e = vek::cmdexec::Executor().Execute(context::Background(), "vek-no-such-tool", {"-x"});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(exec::ErrNotFound));
  EXPECT_EQ(e.error().Message(),
            "command failed: exec: \"vek-no-such-tool\": executable file not found in $PATH, stderr: ");
}

TEST(ExecExecutor, ResultsAndFailures) {
  struct Case {
    // An empty want_err marks a script that must succeed. Its noise on standard error is then left
    // out of the result, which is standard output alone.
    std::string script, want_out, want_err;
    // Exactly one of the two tells how the child ended: a signalled child has exit status -1, and
    // one that exited has signal 0.
    int exit_status, signal;
  } cases[] = {
      {"echo out; echo noise >&2", "out\n", "", 0, 0},
      {"echo out; echo oops >&2; exit 3", "", "command failed: exit status 3, stderr: oops\n", 3, 0},
      {"echo dying >&2; kill -KILL $$", "", "command failed: signal: killed, stderr: dying\n", -1, SIGKILL},
      {"kill -SEGV $$", "", "command failed: signal: segmentation fault, stderr: ", -1, SIGSEGV},
  };
  vek::cmdexec::Executor ex;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = ex.Execute(context::Background(), "sh", {"-c", c.script});
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want_out);
      continue;
    }
    ASSERT_FALSE(got);
    // A core dump, if the host takes one, only adds " (core dumped)".
    EXPECT_EQ(got.error().Message().substr(0, c.want_err.size()), c.want_err);
    const auto* run = got.error().As<exec::RunError>();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->output.exit_status, c.exit_status);
    EXPECT_EQ(run->output.signal, c.signal);
    // Standard output written before the failure is kept in the RunError, although the message
    // quotes only standard error. The script with exit 3 therefore still yields "out\n" here.
    EXPECT_EQ(run->output.stdout_data, c.script.starts_with("echo out") ? "out\n" : "");
  }
}

TEST_F(Exec, CancelKillsAtOnceAndReaps) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  pid_t child = 0;
  auto canceller = CancelOnceStarted(cancel, child);
  auto got = vek::cmdexec::Executor().Execute(ctx, "sleep", {"30"});
  // Joined first, so that child is set before the checks below read it.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(context::Canceled));
  EXPECT_EQ(got.error().Message(), "command failed: context canceled, stderr: ");
  const auto* run = got.error().As<exec::RunError>();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->output.signal, SIGKILL) << "killed, not left to finish its 30 s";
  // A killed child that nobody has waited for keeps its /proc entry, so a missing entry proves
  // that it was reaped.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child))) << "no zombie left";
  EXPECT_TRUE(Children().empty());
}

TEST_F(Exec, CancelKillsTheWholeGroupAndDoesNotWaitForEscapees) {
  // One descendant stays in the group, one escapes into a session of its
  // own still holding both pipes.
  auto pids = dir_ + "/pids";
  // Each descendant's pid goes to a file of its own. The background setsid is not a group leader,
  // so it becomes the sleep without forking and $! is the pid of the escapee. The final exec turns
  // the script itself into the direct child that Run waits for.
  auto script = Write("group", "#!/bin/sh\nsleep 30 & echo $! > " + pids + ".in\nsetsid sleep 30 & echo $! > " + pids +
                                   ".out\nexec sleep 30\n");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Waits for both pid files, since a cancel before the descendants exist would test nothing.
  std::thread canceller([&, cancel = cancel] {
    while (Slurp(pids + ".in").empty() || Slurp(pids + ".out").empty()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto got = exec::Run(ctx, script, {});
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(context::Canceled));
  pid_t in_group = std::stoi(Slurp(pids + ".in"));
  pid_t escaped = std::stoi(Slurp(pids + ".out"));
  // The group member was sent SIGKILL before Run returned; it is gone once
  // its new parent has reaped it.
  bool gone = false;
  // At most 1000 rounds of 5 ms, about five seconds.
  for (int i = 0; i < 1000 && !gone; ++i) {
    std::ifstream st("/proc/" + std::to_string(in_group) + "/stat");
    std::string s;
    // Gone means that stat can no longer be read or that the state is Z, a zombie. The state
    // letter stands two characters after the last ')', past the blank.
    gone = !std::getline(st, s) || s.substr(s.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone) << "a descendant in the child's group outlived the cancel";
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(escaped, 0), 0) << "the escapee still runs, yet Run returned";
  ::kill(escaped, SIGKILL);
  // Skipped once the process is gone, because its pid may by then belong to another one.
  if (!gone) ::kill(in_group, SIGKILL);
}

TEST_F(Exec, AlreadyCancelledContextStartsNothing) {
  auto marker = dir_ + "/ran";
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto got = exec::Run(ctx, "touch", {marker});
  ASSERT_FALSE(got);
  // Compared directly and not through Is: the context's error comes back without any wrapping.
  EXPECT_TRUE(got.error() == context::Canceled);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Exec, TimeLimitKills) {
  exec::Options o;
  o.timeout = 100ms;
  auto got = exec::Run(context::Background(), "sleep", {"30"}, o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(context::DeadlineExceeded));
  // A limit from the options names its length in the message, while a deadline set on the context
  // keeps the plain context text, as the next test shows. Both count as DeadlineExceeded.
  EXPECT_EQ(got.error().Message(), "timed out after 100ms: context deadline exceeded");
  ASSERT_NE(got.error().As<exec::RunError>(), nullptr);
  EXPECT_EQ(got.error().As<exec::RunError>()->output.signal, SIGKILL);
  EXPECT_TRUE(Children().empty());
}

TEST_F(Exec, ContextDeadlineKeepsItsError) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 100ms);
  auto got = exec::Run(ctx, "sleep", {"30"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(context::DeadlineExceeded));
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
}

TEST(ExecBounds, OutputLimits) {
  struct Case {
    std::string script;
    bool combined;
    bool overflow;
    // Sizes of what is kept. An overflowing standard output is cut at the bound, so 1001 bytes
    // leave 1000 and an error. Standard error is cut without an error: of 200000 bytes 100 remain,
    // and the run succeeds with the three bytes of "ok\n".
    size_t out_size, err_size;
  } cases[] = {
      {"head -c 1000 /dev/zero", false, false, 1000, 0},          // exactly the bound
      {"head -c 1001 /dev/zero", false, true, 1000, 0},           // one past it
      {"yes", false, true, 1000, 0},                              // endless: must be killed
      {"yes >&2", true, true, 1000, 0},                           // combined counts both streams
      {"head -c 200000 /dev/zero >&2; echo ok", false, false, 3, 100},  // standard error: a prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    exec::Options o;
    o.max_output = 1000;
    o.max_stderr = 100;
    o.combined_output = c.combined;
    auto got = exec::Run(context::Background(), "sh", {"-c", c.script}, o);
    // The output lies in the result on success and in the RunError on failure. Either way it
    // belongs to got, which must outlive this pointer.
    const exec::Output* out = got ? &*got : nullptr;
    if (c.overflow) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(exec::ErrOutputLimit));
      EXPECT_EQ(got.error().Message(), "output limit exceeded: more than 1000 bytes");
      ASSERT_NE(got.error().As<exec::RunError>(), nullptr);
      out = &got.error().As<exec::RunError>()->output;
    } else {
      ASSERT_TRUE(got) << got.error().Message();
    }
    EXPECT_EQ(out->stdout_data.size(), c.out_size);
    EXPECT_EQ(out->stderr_data.size(), c.err_size);
  }
}

TEST(ExecPipes, OneMegabyteOnBothPipes) {
  exec::Options o;
  // 2 << 20 is 2097152, twice what the script writes, so standard error is not cut and can be
  // compared in full.
  o.max_stderr = 2 << 20;
  // A pipe holds far less than a megabyte. Reading one stream to its end before the other would
  // leave tee blocked on the full pipe, and neither side would finish.
  auto got = exec::Run(context::Background(), "sh", {"-c", "head -c 1048576 /dev/urandom | tee /dev/stderr"}, o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->stdout_data.size(), 1048576u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of random bytes.
  EXPECT_TRUE(got->stdout_data == got->stderr_data);
}

TEST(ExecPipes, CombinedOutputKeepsOrder) {
  exec::Options o;
  // Both streams land in stdout_data in the order written, and stderr_data stays empty.
  o.combined_output = true;
  auto got = exec::Run(context::Background(), "sh", {"-c", "echo a; echo b >&2; echo c"}, o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->stdout_data, "a\nb\nc\n");
  EXPECT_EQ(got->stderr_data, "");
}

TEST(ExecChild, InheritsNoDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec off, so the child
  // would inherit this one too. It shows that high descriptors are closed as well as low ones.
  int high = ::fcntl(fd, F_DUPFD, 100);
  ASSERT_GE(high, 100);
  auto got = exec::Run(context::Background(), "ls", {"-1", "/proc/self/fd"});
  ::close(fd);
  ::close(high);
  ASSERT_TRUE(got) << got.error().Message();
  // 0-2 and the descriptor ls opens to read the directory.
  EXPECT_EQ(got->stdout_data, "0\n1\n2\n3\n");
}

TEST(ExecChild, StartsCleanButInheritsTheEnvironment) {
  ::setenv("VEK_EXEC_TEST", "inherited value", 1);
  // Ignored signals and the blocked mask both pass through exec. Setting one of each here means
  // that a clean child must have had them reset.
  auto old_term = ::signal(SIGTERM, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  struct Case {
    // The cat row ends at once with no output because its standard input is /dev/null.
    std::string script, want;
  } cases[] = {
      {"readlink /proc/self/fd/0", "/dev/null\n"},
      {"cat", ""},
      {"printf %s \"$VEK_EXEC_TEST\"", "inherited value"},
      {"grep '^SigBlk' /proc/self/status", "SigBlk:\t0000000000000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = exec::Run(context::Background(), "sh", {"-c", c.script});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->stdout_data, c.want);
  }
  // No standard signal ignored (glibc's spawn leaves its own two internal
  // real-time signals ignored; every glibc program resets them).
  auto ign = exec::Run(context::Background(), "sed", {"-n", "s/^SigIgn:\t//p", "/proc/self/status"});
  ASSERT_TRUE(ign) << ign.error().Message();
  // Signal n is bit n - 1, so the mask covers signals 1 to 31. An inherited SIGTERM, number 15,
  // would show up as 0x4000.
  EXPECT_EQ(std::stoull(ign->stdout_data, nullptr, 16) & 0x7fffffffu, 0u) << ign->stdout_data;

  // Fields 1 and 5 of stat are the pid and the process group: the child
  // leads a group of its own.
  auto got = exec::Run(context::Background(), "sh", {"-c", "exec cut -d' ' -f1,5 /proc/self/stat"});
  ASSERT_TRUE(got) << got.error().Message();
  std::istringstream ids(got->stdout_data);
  pid_t pid = 0, pgrp = 0;
  ids >> pid >> pgrp;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, pgrp);
  // A kill aimed at the child's group must not reach the test process.
  EXPECT_NE(pgrp, ::getpgrp());

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGTERM, old_term);
  ::unsetenv("VEK_EXEC_TEST");
}

}  // namespace

// Started children: their end as Wait reports it, a new session apart from
// ours, no descriptor of ours, and no child left behind by the handle.
TEST_F(Exec, StartedChildrenAreWatchedThroughTheirHandle) {
  struct Case {
    std::string script;
    int exit_status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"exit 0", 0, "exit status 0"},
                                         {"exit 3", 3, "exit status 3"},
                                         {"kill -9 $$", -1, "signal: killed"}}) {
    SCOPED_TRACE(c.script);
    auto p = exec::Start("sh", {"-c", c.script});
    ASSERT_TRUE(p) << p.error().Message();
    auto st = (*p)->Wait();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->exit_status, c.exit_status);
    EXPECT_EQ(st->text, c.text);
    // A second Wait repeats the stored end, as the child can be reaped just once.
    auto again = (*p)->Wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, c.text);
    // The result of Signal is true when the signal could not be sent and false when it was; the
    // SIGKILL further down expects false.
    EXPECT_TRUE((*p)->Signal(SIGTERM));  // already reaped: nothing to signal
  }

  auto missing = exec::Start(dir_ + "/nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("exec: \"" + dir_ + "/nothing-here\""), std::string::npos);

  // The child's descriptors and session, read from /proc once it runs the
  // program itself (a shell in between keeps descriptors of its own).
  int leak = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  auto p = exec::Start("sleep", {"30"}, {.new_session = true});
  ::close(leak);
  ASSERT_TRUE(p) << p.error().Message();
  const pid_t pid = (*p)->Pid();
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // Until the child has executed sleep, its exe link names another program. The error_code form
  // keeps a failed read from throwing, so the poll simply tries again.
  ASSERT_TRUE(vek::testutil::Eventually([&] {
    std::error_code ec;
    return fs::read_symlink(proc / "exe", ec).filename() == "sleep";
  }));
  // The program may hold a descriptor of its own for a moment while it starts
  // (its locale files); an inherited one would stay.
  std::set<std::string> got;
  // The set is declared outside the lambda, so the comparison after the poll prints the last
  // listing if time runs out.
  EXPECT_TRUE(vek::testutil::Eventually([&] {
    got.clear();
    for (const auto& e : fs::directory_iterator(proc / "fd")) got.insert(e.path().filename());
    return got == std::set<std::string>{"0", "1", "2"};
  }));
  EXPECT_EQ(got, (std::set<std::string>{"0", "1", "2"}));
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(proc / "fd" / fd), "/dev/null") << fd;
  // pid (comm) state ppid pgrp session ...
  std::string stat = Slurp((proc / "stat").string());
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  char state;
  pid_t ppid, pgrp, sid;
  ASSERT_TRUE(rest >> state >> ppid >> pgrp >> sid) << stat;
  EXPECT_EQ(sid, pid) << "the child leads a session of its own";
  EXPECT_EQ(pgrp, pid);
  EXPECT_FALSE((*p)->Signal(SIGKILL));
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text, "signal: killed");

  // Dropping the handle of a running child kills and reaps it.
  auto q = exec::Start("sleep", {"30"});
  ASSERT_TRUE(q);
  const pid_t qpid = (*q)->Pid();
  // Children() counts zombies too and the check follows without polling, so the kill and the
  // reaping must both be over when reset returns.
  q->reset();
  EXPECT_EQ(Children().count(qpid), 0u);
}

// One thread waits for a started child while others signal it, as a
// supervisor's exit monitor and its link task do: the signal reaches the
// child, the waiter sees how it ended, and a signal after the end reaches
// nothing.
TEST_F(Exec, StartedChildCanBeSignalledWhileAnotherThreadWaits) {
  auto p = exec::Start("sleep", {"30"}, {.new_session = true});
  ASSERT_TRUE(p) << p.error().Message();
  exec::Process& proc = **p;
  // Starts as an error, so a Wait that delivered nothing would fail the check below. The waiter
  // thread writes it, and it is read after the join.
  Result<exec::Process::State> st = Fail(errors::New("not waited"));
  std::thread waiter([&] { st = proc.Wait(); });
  std::vector<std::thread> signallers;
  // The results are dropped because the first SIGTERM may end the child before the other threads
  // get to send theirs.
  for (int i = 0; i < 4; ++i) signallers.emplace_back([&] { (void)proc.Signal(SIGTERM); });
  for (auto& t : signallers) t.join();
  waiter.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->exit_status, -1);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->text, "signal: terminated");
  EXPECT_TRUE(proc.Signal(SIGKILL));
  // The handle still gives the pid after the child is reaped; a zombie would be counted here.
  EXPECT_EQ(Children().count(proc.Pid()), 0u);
}
