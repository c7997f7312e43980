// vek-admind's commands at the product directory /etc/korvathvek: the real
// program for the exit statuses and signals, and the staging commands in
// process with a stand-in behind the zero-touch interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "cmd/common/path/path.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmd/cmd.h"
#include "cmd/vek-admind/internal/zerotouch/zerotouch.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/sandbox/harness/command.h"

namespace {

namespace fs = std::filesystem;

// The real directory, shared by the tests, the spawned program and the in-process commands, so
// files left by one run are seen by the next. The checks that hardware-id is absent hold only
// where nothing earlier has made it here.
const fs::path kProduct = "/etc/korvathvek";

// A missing or unreadable file reads as an empty string, so a check that some text is absent from
// the log also passes when there is no log.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ASSERT_TRUE needs a void function, and its failure leaves only this helper: the calling test
// carries on, marked as failed.
void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// True once the process has a handler for sig (so the signal no longer ends it by default).
bool Catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel prints the caught signals as a hexadecimal mask in which signal n is bit n-1:
    // SIGTERM (15) is bit 14, 0x4000, and SIGINT (2) is bit 1, 0x2. The tab after the colon is
    // skipped by stoull.
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  // Reached also when the process is gone and its status file can't be opened, so callers check
  // Status() to tell an ended process from one that has no handler yet.
  return false;
}

// ---- the real program ----

TEST(AdmindProgram, RefusedStageIsLoggedAndReadsNothing) {
  // No key at all, two positional keys, and an empty positional key beside a usable --key. In the
  // last the empty word must be refused and not replaced by "A".
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"stage"}, {"stage", "A", "B"}, {"stage", "--key", "A", ""}}) {
    SCOPED_TRACE(sandbox::JoinCommand(args));
    // Each case starts without a log, so the lines found below can't come from the case before it.
    fs::remove_all(kProduct / "vek-admind.log");
    std::vector<std::string> argv{VEK_ADMIND_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::RunOptions ro;
    ro.env = {"IS_DEV=0"};
    auto r = sandbox::Run(argv, ro);
    // The result is an error only when the run itself failed; a nonzero exit is still a value, and
    // the next check looks at it.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Describe(), "exit status 1");
    EXPECT_TRUE(r->err.starts_with("Error: ")) << r->err;
    EXPECT_EQ(r->out, "");
    const std::string log = ReadFile(kProduct / "vek-admind.log");
    EXPECT_TRUE(Contains(log, "\"msg\":\"failed to start admin server\"")) << log;
    EXPECT_TRUE(Contains(log, "\"error\":\"start server: ")) << log;
    // Neither the hardware identity nor the token store may be created, which shows that the
    // arguments are refused before the preparation touches the directory.
    EXPECT_FALSE(fs::exists(kProduct / "hardware-id"));
    EXPECT_FALSE(fs::exists(kProduct / "tokens.json"));
  }
}

// The first SIGTERM or SIGINT ends "start" normally; words after "start" are ignored.
TEST(AdmindProgram, StartEndsWithStatusZeroOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto p = sandbox::Process::Start({VEK_ADMIND_PROGRAM, "start", "further", "words"}, {"IS_DEV=0"});
    ASSERT_TRUE(p) << p.error().Message();
    // One deadline covers both waits: time spent waiting for the handler is taken from the 20
    // seconds left for the exit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The signal must not be sent before the handler is in place: the default action would kill
    // the process, and WIFEXITED below would be false. The loop also stops when the program ends
    // early, so that the next check can show its output.
    while (!Catches(p->Pid(), sig) && !p->Status() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(p->Status()) << "ended early: " << p->Output();
    ASSERT_TRUE(Catches(p->Pid(), sig)) << p->Output();
    ASSERT_EQ(::kill(p->Pid(), sig), 0);
    std::optional<int> status;
    // The assignment inside the condition keeps the wait status for the checks after the loop; it
    // stays empty when the deadline passes first.
    while (!(status = p->Status()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status) << "still running after the signal";
    // A raw wait status: WEXITSTATUS means something only after WIFEXITED, which is false for a
    // process killed by a signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << ": " << p->Output();
    EXPECT_FALSE(Contains(ReadFile(kProduct / "vek-admind.log"), "failed to start admin server"));
  }
}

// ---- the staging commands with a stand-in zero-touch service ----

struct Call {
  std::string op;
  std::string key;
  std::string home;
  // skipRestart for a "Stage" call, deleteMDMConfig for an "UnStage" call.
  bool flag = false;
};

// Records each call and returns whatever result holds, doing no staging work, so a test sees
// exactly what the command passed on and chooses how it ends.
class StandInZeroTouch : public vek::zerotouch::Service {
 public:
  errors::Error Stage(const context::Context&, const std::string& key, const std::string& home,
                      bool skipRestart) override {
    calls.push_back({"Stage", key, home, skipRestart});
    return result;
  }
  errors::Error UnStage(const context::Context&, bool deleteMDMConfig) override {
    calls.push_back({"UnStage", "", "", deleteMDMConfig});
    return result;
  }

  std::vector<Call> calls;
  // A default-constructed error means success. The value stays set until a test assigns another,
  // so a loop over cases sets it each time.
  errors::Error result;
};

// Runs the commands in process through StartServer. Only the zero-touch service is replaced; the
// logger, the paths and the configuration managers are the real ones and work on the product
// directory.
class AdmindStaging : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("IS_DEV");
    // Copied at once, since the pointer from getenv may not survive a later setenv. The optional
    // keeps an unset HOME apart from an empty one, so TearDown can restore either.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    auto platform = vek::system::NewService();
    auto paths = vek::path::NewPaths(*platform);
    // SetupLogger returns an error, so ASSERT_FALSE means that it succeeded.
    ASSERT_FALSE(vek::logger::SetupLogger(false, paths.VekAdmindLog, paths.NetworkDiagnosticsLog, paths.FeaturesLog,
                                          paths.APILog));
    // The command calls this factory once its preparation is done. Keeping the dependencies lets a
    // test inspect the managers afterwards, and a deps_ that is still empty proves that the
    // command never got this far.
    actions_.zeroTouch = [this](const context::Context&, const vek::cmd::StagingDeps& deps) {
      deps_ = deps;
      return standIn_;
    };
  }
  // The environment belongs to the whole test process, so a changed HOME would otherwise leak into
  // later tests.
  void TearDown() override {
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Both streams are emptied first, so out_ and err_ hold the output of the latest run only.
  errors::Error Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return vek::cmd::StartServer(context::Background(), args, actions_, out_, err_);
  }
  // What the service log gained since the last Mark (the logger keeps the file open).
  void Mark() { mark_ = ReadFile(kProduct / "vek-admind.log").size(); }
  // Without a Mark the offset is 0 and the whole log is returned. The file must not shrink after a
  // Mark, because substr throws when the offset lies beyond the end.
  std::string Log() { return ReadFile(kProduct / "vek-admind.log").substr(mark_); }
  size_t mark_ = 0;

  // Shared with the command, so the recorded calls can still be read after the command has dropped
  // its own pointer.
  std::shared_ptr<StandInZeroTouch> standIn_ = std::make_shared<StandInZeroTouch>();
  std::optional<vek::cmd::StagingDeps> deps_;
  vek::cmd::Actions actions_;
  std::ostringstream out_, err_;
  std::optional<std::string> oldHome_;
};

TEST_F(AdmindStaging, StageUsesTheKeyAsGiven) {
  // A positional key beats --key in either order, so "--key A B" and "B --key A" both give "B".
  // Surrounding spaces and the newline are kept, and "--" ends the flags, which lets a key begin
  // with a dash.
  struct Case {
    std::vector<std::string> args;
    std::string key;
  } cases[] = {
      {{"stage", "--key", "A", "B"}, "B"},
      {{"stage", "B", "--key", "A"}, "B"},
      {{"stage", "--key", "A"}, "A"},
      {{"stage", "--key=A"}, "A"},
      {{"stage", "  spaced key \n"}, "  spaced key \n"},
      {{"stage", "--", "-dash"}, "-dash"},
  };
  ::setenv("HOME", "/home/tester", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(sandbox::JoinCommand(c.args));
    standIn_->calls.clear();
    EXPECT_FALSE(Run(c.args));
    // Fatal, because the lines after it index the first call.
    ASSERT_EQ(standIn_->calls.size(), 1u);
    EXPECT_EQ(standIn_->calls[0].op, "Stage");
    EXPECT_EQ(standIn_->calls[0].key, c.key);
    EXPECT_EQ(standIn_->calls[0].home, "/home/tester");
    EXPECT_FALSE(standIn_->calls[0].flag) << "the command restarts the service";
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(AdmindStaging, StageWithoutHomeGivesAnEmptyHome) {
  ::unsetenv("HOME");
  // An unset HOME is no error for the command: it succeeds and hands on an empty string.
  EXPECT_FALSE(Run({"stage", "K"}));
  ASSERT_EQ(standIn_->calls.size(), 1u);
  EXPECT_EQ(standIn_->calls[0].home, "");
}

TEST_F(AdmindStaging, RefusedArgumentsBuildNothing) {
  auto err = Run({"stage", "A", "B"});
  EXPECT_EQ(err.Message(), "start server: accepts at most 1 arg(s), received 2");
  // The factory was not called, so the refusal came before the dependencies were handed over, not
  // merely before Stage.
  EXPECT_FALSE(deps_.has_value());
  EXPECT_TRUE(standIn_->calls.empty());
  EXPECT_FALSE(fs::exists(kProduct / "hardware-id"));
}

// The preparation builds and loads the managers from the product directory
// before the zero-touch service is made; a broken file is logged and skipped.
TEST_F(AdmindStaging, PreparationLoadsTheProductDirectory) {
  WriteFile(kProduct / "vek-admind.json", R"({"helmDeckUrl":"https://deck.example","userHome":"/home/old"})");
  WriteFile(kProduct / "mdm-config.json", R"({"mdm_reporting_interval":30,"mdm_invite_code":"INV-1"})");
  // Not valid JSON on purpose: the loading error must be logged while the command still succeeds
  // and the other managers keep their values.
  WriteFile(kProduct / "enforce-proxy.json", "{broken");
  WriteFile(kProduct / "proxy.pac", "function FindProxyForURL(u, h) { return \"DIRECT\"; }");

  EXPECT_FALSE(Run({"unstage"}));
  ASSERT_TRUE(deps_.has_value());
  EXPECT_EQ(deps_->adminConfigManager->Get().helmDeckUrl, "https://deck.example");
  EXPECT_EQ(deps_->mdmConfigManager->Get().mdm_invite_code, "INV-1");
  EXPECT_EQ(deps_->mdmConfigManager->GetReportingIntervalMinutes(), 30);
  EXPECT_EQ(deps_->pacConfigManager->Get(), "function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  // The manager whose file could not be parsed is still usable and answers as not disabled.
  EXPECT_FALSE(deps_->enforceProxyConfigManager->IsDisabledByUser());
  EXPECT_EQ(deps_->paths.StagedP12, "/etc/korvathvek/client.p12");

  // The hardware identity is made (0600) and its user-agent id handed on.
  struct stat st {};
  ASSERT_EQ(::stat((kProduct / "hardware-id").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  auto record = deps_->hardwareIDConfigManager->Get(context::Background());
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(deps_->userAgentID.empty());
  EXPECT_EQ(deps_->userAgentID, record->UserAgentID);

  // Mark is not called in this test, so this is the log from its beginning.
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "\"msg\":\"error loading enforce proxy config\"")) << log;
  EXPECT_FALSE(Contains(log, "error loading mdm config")) << log;
  EXPECT_FALSE(Contains(log, "error loading admin config")) << log;
}

TEST_F(AdmindStaging, UnstageOutcomes) {
  const errors::Error itpDown = errors::New("error removing ITP configuration: connection refused");
  struct Case {
    const char* name;
    bool debug;
    errors::Error result;
    std::string message;                // of StartServer's error; empty for success
    std::vector<std::string> logged;    // messages in the log
    std::vector<std::string> notLogged;
  } cases[] = {
      {"success at warn", false, {}, "", {}, {"Removing staged files", "Unstage operation completed"}},
      {"success at debug", true, {}, "", {"Removing staged files", "Unstage operation completed"}, {}},
      {"failure", true, itpDown,
       "start server: error unstaging device: error removing ITP configuration: connection refused",
       {"Removing staged files", "error unstaging device"}, {"Unstage operation completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    // The log level follows this file on each run: "{}" leaves the debug messages out. It is
    // rewritten for each case because the setting would otherwise carry over.
    WriteFile(kProduct / "vek-admind.json", c.debug ? R"({"enableDebugLogging":true})" : "{}");
    standIn_->calls.clear();
    standIn_->result = c.result;
    // Extra words are ignored here, whereas stage refuses a second argument.
    auto err = Run({"unstage", "extra", "words"});
    EXPECT_EQ(err.Message(), c.message);
    if (c.result) {
      // The added prefixes must wrap the error and not just copy its text, so that callers can
      // still recognise the cause.
      EXPECT_TRUE(err.Is(c.result));
      // The printed error lacks the outer prefix. Cutting the 14 characters of "start server: "
      // from the expected message leaves "error unstaging device: ...", which is followed by the
      // usage text.
      EXPECT_TRUE(err_.str().starts_with("Error: " + c.message.substr(std::string("start server: ").size()) +
                                         "\nUsage:\n  korvath-vek-admin unstage [flags]\n"))
          << err_.str();
    } else {
      EXPECT_EQ(err_.str(), "");
    }
    ASSERT_EQ(standIn_->calls.size(), 1u);
    EXPECT_EQ(standIn_->calls[0].op, "UnStage");
    EXPECT_TRUE(standIn_->calls[0].flag) << "unstage also deletes mdm-config.json";
    const std::string log = Log();
    // The quotes on both sides make the text match a complete msg field, not a part of a longer
    // message.
    for (const auto& m : c.logged) EXPECT_TRUE(Contains(log, "\"msg\":\"" + m + "\"")) << m << "\n" << log;
    for (const auto& m : c.notLogged) EXPECT_FALSE(Contains(log, "\"msg\":\"" + m + "\"")) << m << "\n" << log;
  }
}

TEST_F(AdmindStaging, StageFailureIsWrappedAndLogged) {
  const errors::Error noInvite = errors::New("invite code is required");
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "warn");
    Mark();
    WriteFile(kProduct / "vek-admind.json", debug ? R"({"enableDebugLogging":true})" : "{}");
    standIn_->result = noInvite;
    auto err = Run({"stage", "--key", "K"});
    EXPECT_EQ(err.Message(), "start server: error staging device: invite code is required");
    EXPECT_TRUE(err.Is(noInvite));
    EXPECT_TRUE(err_.str().starts_with("Error: error staging device: invite code is required\nUsage:\n")) << err_.str();
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "\"msg\":\"error staging device\",\"error\":\"invite code is required\"")) << log;
    // Compares in both directions: the message must be there at debug and absent at warn, while
    // the error line above is required at both levels.
    EXPECT_EQ(Contains(log, "\"msg\":\"Staging Device\""), debug) << log;
  }
}

}  // namespace
