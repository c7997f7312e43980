// The vek-admind program's command line, run as the real binary in
// development mode (its product directory then lies under the working
// directory), the deploy-key file check and the user-agent read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "cmd/vek-admind/cmd/cmd.h"
#include "cmd/vek-admind/cmdexec/installstate/installstate.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;

// An exit of -1 means the program gave no exit status: it could not be started or waited for, or a
// signal ended it.
struct ProgramResult {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs vek-admind with args in dir, in development mode.
ProgramResult RunProgram(const fs::path& dir, const std::vector<std::string>& args) {
  // Both capture files lie in the run's own working directory. A second run in the same directory
  // truncates them, so a caller that needs earlier output must keep the strings from the earlier
  // result.
  const fs::path outPath = dir / ".stdout", errPath = dir / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    // The files are opened before the chdir below, so a relative dir still resolves against the
    // caller's working directory.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    // Leaving through _exit skips the exit handlers and stdio buffers that the child copied from
    // the test process. Status 127 matches no expected exit in these tests, so a failed set-up
    // shows up as a mismatch.
    if (out < 0 || err < 0 || in < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("IS_DEV", "1", 1);
    // execv wants non-const pointers, hence the casts. The pointers borrow from args, which stays
    // alive until the new program replaces this process image.
    std::vector<char*> argv{const_cast<char*>(VEK_ADMIND_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    ::execv(VEK_ADMIND_PROGRAM, argv.data());
    // Reached only if execv fails, since on success it does not return.
    _exit(127);
  }
  ProgramResult r;
  int status = 0;
  // When fork fails, the short-circuit keeps waitpid from being called with -1, which would wait
  // for any child. Either failure marks the test as failed and returns the default result.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "cannot run " << VEK_ADMIND_PROGRAM;
    return r;
  }
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The output is read only after waitpid has returned, when the program has finished writing.
  r.out = testutil::ReadAll(outPath);
  r.err = testutil::ReadAll(errPath);
  return r;
}

// A missing file reads as empty text. A search for text that must be absent then passes without a
// log, while a search for text that must be present fails.
std::string ReadIfExists(const fs::path& p) { return fs::exists(p) ? testutil::ReadAll(p) : ""; }

// Compared byte for byte with the program's output, so spacing and the final newline count. The
// unknown-command case reuses the part from "Usage:" onwards.
const std::string kRootHelp =
    "Korvath VEK Admin CLI\n"
    "\n"
    "Usage:\n"
    "  korvath-vek-admin [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  stage       Stage this device\n"
    "  start       Starts Velmora Admin Service. Must be run as root.\n"
    "  unstage     Remove staged files from this device\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for korvath-vek-admin\n"
    "  -v, --version   version for korvath-vek-admin\n"
    "\n"
    "Use \"korvath-vek-admin [command] --help\" for more information about a command.\n";

// Ends in a single newline. The help cases use it as it stands; the error cases append one more,
// for the blank line that closes standard error.
const std::string kStageUsage =
    "Usage:\n"
    "  korvath-vek-admin stage [key] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help         help for stage\n"
    "      --key string   Stage key\n";

struct ArgvCase {
  std::vector<std::string> args;
  int exit;
  std::string out;  // the whole standard output (exit 0) or a part of it (exit 1, the console log copy)
  std::string err;  // the whole standard error
};

// Runs each argument list and compares exit code, standard error and either standard output or the
// log. A failing case's out is searched for in the raw JSON log, so its quotes carry JSON escapes
// there (\"bogus\"), while err holds plain quotes.
TEST(AdmindCmdTest, ArgvTable) {
  // Some rows fix less obvious rules: an empty positional key counts as missing even when --key
  // has a value, and -v is known to the root command but not to stage.
  const std::vector<ArgvCase> cases = {
      {{}, 0, kRootHelp, ""},
      {{"--help"}, 0, kRootHelp, ""},
      {{"-h"}, 0, kRootHelp, ""},
      {{"help"}, 0, kRootHelp, ""},
      {{"--version"}, 0, "korvath-vek-admin version 4.5.0\n", ""},
      {{"-v"}, 0, "korvath-vek-admin version 4.5.0\n", ""},
      {{"stage", "--help"}, 0, "Stage this device\n\n" + kStageUsage, ""},
      {{"help", "stage"}, 0, "Stage this device\n\n" + kStageUsage, ""},
      {{"unstage", "-h"},
       0,
       "Remove staged files from this device\n\nUsage:\n  korvath-vek-admin unstage [flags]\n\nFlags:\n"
       "  -h, --help   help for unstage\n",
       ""},
      {{"stage"}, 1, "start server: required flag --key or positional argument [key] is missing",
       "Error: required flag --key or positional argument [key] is missing\n" + kStageUsage + "\n"},
      {{"stage", "--key", "A", ""}, 1, "start server: required flag --key or positional argument [key] is missing",
       "Error: required flag --key or positional argument [key] is missing\n" + kStageUsage + "\n"},
      {{"stage", "--key="}, 1, "start server: required flag --key or positional argument [key] is missing",
       "Error: required flag --key or positional argument [key] is missing\n" + kStageUsage + "\n"},
      {{"stage", "A", "B"}, 1, "start server: accepts at most 1 arg(s), received 2",
       "Error: accepts at most 1 arg(s), received 2\n" + kStageUsage + "\n"},
      {{"stage", "--key"}, 1, "start server: flag needs an argument: --key",
       "Error: flag needs an argument: --key\n" + kStageUsage + "\n"},
      {{"stage", "-v", "A"}, 1, "start server: unknown shorthand flag: 'v' in -v",
       "Error: unknown shorthand flag: 'v' in -v\n" + kStageUsage + "\n"},
      {{"unstage", "--force"}, 1, "start server: unknown flag: --force",
       "Error: unknown flag: --force\nUsage:\n  korvath-vek-admin unstage [flags]\n\nFlags:\n"
       "  -h, --help   help for unstage\n\n"},
      {{"bogus"}, 1, "start server: unknown command \\\"bogus\\\" for \\\"korvath-vek-admin\\\"",
       "Error: unknown command \"bogus\" for \"korvath-vek-admin\"\n" +
           kRootHelp.substr(kRootHelp.find("Usage:")) + "\n"},
  };
  for (const auto& c : cases) {
    std::string name = "vek-admind";
    // The quotes make an empty argument visible in the trace, as ''.
    for (const auto& a : c.args) name += " '" + a + "'";
    SCOPED_TRACE(name);
    // A new directory for each case keeps one case's log from satisfying the search of the next.
    testutil::TempDir dir("admind-cmd");
    ProgramResult r = RunProgram(dir.path(), c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.err, c.err);
    const fs::path product = dir.path() / "local_vek_admind" / "korvathvek";
    const std::string log = ReadIfExists(product / "vek-admind.log");
    if (c.exit == 0) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(log.find("failed to start admin server"), std::string::npos) << log;
    } else {
      // Message and error are searched for separately, so the order of fields within the log line
      // is left open.
      EXPECT_NE(log.find("\"msg\":\"failed to start admin server\""), std::string::npos) << log;
      EXPECT_NE(log.find("\"error\":\"" + c.out + "\""), std::string::npos) << log;
    }
    // The logs were set up before any command, and nothing else was read or made.
    EXPECT_TRUE(fs::is_directory(product));
    EXPECT_FALSE(fs::exists(product / "hardware-id"));
  }
}

// Runs the generated script in a real bash, which must be on the path. The driver sets COMP_WORDS
// and COMP_CWORD by hand, as bash does on a Tab press; index 2 selects "--k", the word being
// completed.
TEST(AdmindCmdTest, CompletionScriptsParse) {
  testutil::TempDir dir("admind-cmd");
  ProgramResult r = RunProgram(dir.path(), {"completion", "bash"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before bash sources it.
  std::ofstream(dir.path() / "c.bash") << r.out;
  // Completing "stage --k" offers --key.
  std::ofstream(dir.path() / "drive.bash")
      << "source c.bash\nCOMP_WORDS=(korvath-vek-admin stage --k)\nCOMP_CWORD=2\n_korvath_vek_admin\n"
         "echo \"${COMPREPLY[@]}\" > reply\n";
  // The status is that of the driver's last command, the echo, so the reply compared next is what
  // shows that completion worked.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && bash drive.bash").c_str()), 0);
  EXPECT_EQ(testutil::ReadAll(dir.path() / "reply"), "--key\n");

  ProgramResult none = RunProgram(dir.path(), {"completion", "tcsh"});
  EXPECT_EQ(none.exit, 1);
  EXPECT_TRUE(none.err.starts_with("Error: unknown command \"tcsh\" for \"korvath-vek-admin completion\"\n"))
      << none.err;
}

// The logger set-up runs before any command: a product directory that
// cannot be made fails even the help, with the message on standard output.
TEST(AdmindCmdTest, LoggerSetupFailureEndsEveryCommand) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"unstage"}}) {
    SCOPED_TRACE(args.front());
    testutil::TempDir dir("admind-cmd");
    // A plain file where a parent directory is needed makes the creation fail even for root, which
    // removed permissions would not do.
    std::ofstream(dir.path() / "local_vek_admind") << "not a directory";
    ProgramResult r = RunProgram(dir.path(), args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.out.starts_with("error while setting logger: ")) << r.out;
    // Only the two ends of the message are fixed, including the space before the newline; the
    // error text between them is left open.
    EXPECT_TRUE(r.out.ends_with(" \n")) << r.out;
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.out.find("version 4.5.0"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

// Checks the ownership rule on real files: a regular file owned by root that neither group nor
// others can write is accepted. Giving a file to another user needs root, hence the skip.
TEST(InstallStateTest, IsTrustedOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as root and as another user";
  testutil::TempDir dir("installstate");
  const fs::path p = dir.path();
  // The mode is set by chmod because the one the stream creates the file with depends on the
  // umask.
  auto file = [&](const char* name, mode_t mode, uid_t uid) {
    std::ofstream(p / name) << "key";
    EXPECT_EQ(::chmod((p / name).c_str(), mode), 0);
    EXPECT_EQ(::lchown((p / name).c_str(), uid, 0), 0);
  };
  file("root", 0600, 0);
  file("root-readable", 0644, 0);
  file("other", 0600, 65534);
  file("group-writable", 0620, 0);
  file("world-writable", 0606, 0);
  fs::create_symlink(p / "root", p / "link");
  fs::create_directory(p / "dir");
  ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);

  // Rejected rows differ from "root" in owner, write bits or file type. For example, 0620 adds
  // group write, whereas 0644 adds only read bits and is still accepted.
  struct Case {
    const char* name;
    bool trusted;
  } cases[] = {{"root", true},          {"root-readable", true}, {"other", false}, {"group-writable", false},
               {"world-writable", false}, {"link", false},        {"dir", false},   {"fifo", false}};
  auto m = vek::cmdexec::installstate::NewManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    // lstat describes the link itself. With stat, "link" would report its target "root", which is
    // accepted, and the row would fail.
    ASSERT_EQ(::lstat((p / c.name).c_str(), &st), 0);
    EXPECT_EQ(m->IsTrustedOwner(st), c.trusted);
  }
  // The same answer from fstat on a descriptor opened without following links.
  int fd = ::open((p / "root").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_TRUE(m->IsTrustedOwner(st));
}

TEST(AdmindCmdTest, ReadUserAgentID) {
  testutil::TempDir dir("admind-cmd");
  auto ctx = context::Background();
  auto good = vek::config::NewHardwareIDConfigManager((dir.path() / "hardware-id").string());
  // A false result is the success case: no file exists at this path beforehand, yet a record with
  // a non-empty ID can be read afterwards.
  ASSERT_FALSE(good->Load());
  auto record = good->Get(ctx);
  ASSERT_TRUE(record.has_value());
  ASSERT_FALSE(record->UserAgentID.empty());
  EXPECT_EQ(vek::cmd::readUserAgentID(ctx, *good), record->UserAgentID);

  std::ofstream(dir.path() / "broken") << "{not json";
  auto broken = vek::config::NewHardwareIDConfigManager((dir.path() / "broken").string());
  // A record that cannot be parsed yields an empty string, so callers get no separate error from
  // this function.
  EXPECT_EQ(vek::cmd::readUserAgentID(ctx, *broken), "");
}

}  // namespace
