/*
 * Checks the log set-up and the guard that keeps an escaping exception from ending the caller.
 * setupLogging makes missing directories, sets modes, opens the file and adds a file filter to the
 * given logger; on failure it returns the error and adds no such filter. panicCrash runs a
 * function and logs what it throws, with a stack, through the global logger. Loggers are closed
 * before their output is read, so that everything written has arrived.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/textlog/textlog.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/panic_crash.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::Mode;
using testutil::ReadAll;
using textlog::Level;

// Member order matters: dir_ is initialised from tmp_, so tmp_ has to be declared before it. The
// time zone is pinned because log lines print it.
class WgsLogging : public ::testing::Test {
 protected:
  testutil::ScopedTZ tz_{"UTC"};
  testutil::TempDir tmp_{"wgslog"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(WgsLogging, ExistingDirectoryIsMadeWorldReadableAndExistingFileKeepsItsMode) {
  fs::path logdir = dir_ / "vekwgs";
  fs::path file = logdir / "vekwgs-port-8119.log";
  ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
  // The umask may have narrowed the mode given to mkdir; chmod sets it exactly, so a later 0755
  // can only come from setupLogging.
  ASSERT_EQ(chmod(logdir.c_str(), 0700), 0);
  { std::ofstream(file) << "earlier\n"; }
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);

  textlog::Logger logger;
  ASSERT_TRUE(vek::wgs::setupLogging(file.string(), logger).ok());
  logger.Close();
  EXPECT_EQ(Mode(logdir), 0755u);
  EXPECT_EQ(Mode(file), 0600u);
  // Opening must not truncate: a restart keeps the earlier log.
  EXPECT_EQ(ReadAll(file), "earlier\n");
}

TEST_F(WgsLogging, NewDirectoriesAndFileGetExactModesWhateverTheUmask) {
  // 077 would take away the group and other bits, and 0 would let too wide a creation mode
  // through. The directory name uses the decimal value, so 077 gives "umask-63".
  for (mode_t mask : {mode_t(077), mode_t(0)}) {
    fs::path top = dir_ / ("umask-" + std::to_string(mask));
    fs::path file = top / "korvathvek" / "vekwgs" / "vekwgs-port-8119.log";
    textlog::Logger logger;
    {
      // Only the set-up runs under this mask; it is put back at the end of the block.
      testutil::ScopedUmask um(mask);
      ASSERT_TRUE(vek::wgs::setupLogging(file.string(), logger).ok()) << "umask " << mask;
    }
    logger.Close();
    EXPECT_EQ(Mode(top), 0755u) << "umask " << mask;
    EXPECT_EQ(Mode(top / "korvathvek"), 0755u) << "umask " << mask;
    EXPECT_EQ(Mode(file.parent_path()), 0755u) << "umask " << mask;
    EXPECT_EQ(Mode(file), 0644u) << "umask " << mask;
  }
}

}  // namespace

namespace wgs_probe {
// The log call and __LINE__ share a line, so the returned number is the one the log must show. The
// named namespace gives the function a predictable printed name.
int logHello(textlog::Logger& l) {
  l.Debug("below the file level"); l.Info("hello %d", 5); return __LINE__;  // one line on purpose
}
}  // namespace wgs_probe

namespace {

TEST_F(WgsLogging, FileLinesUseTheFileFormatFromInfoUp) {
  fs::path file = dir_ / "vekwgs.log";
  auto t = testutil::UTCTime(2024, 1, 15, 8, 5, 9);
  textlog::Options opts;
  // A fixed clock makes the whole line comparable, time stamp included.
  opts.now = [t] { return t; };
  textlog::Logger logger(opts);
  ASSERT_TRUE(vek::wgs::setupLogging(file.string(), logger).ok());
  int line = wgs_probe::logHello(logger);
  logger.Close();
  EXPECT_EQ(ReadAll(file), "[2024/01/15 08:05:09 UTC] [INFO] (wgs_probe::logHello:" + std::to_string(line) + ") hello 5\n");
}

TEST_F(WgsLogging, DirectoryThatCannotBeMadeIsReturnedWithoutFileFilter) {
  // A regular file stands where a directory is needed, so mkdir fails, and the message names this
  // path and not the deeper one.
  fs::path blocker = dir_ / "not-a-dir";
  { std::ofstream(blocker) << "x"; }
  textlog::Logger logger;
  auto err = vek::wgs::setupLogging((blocker / "vekwgs" / "x.log").string(), logger);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + blocker.string() + ": Not a directory");
  // A file filter at INFO would have made this level enabled, so a disabled one shows that none
  // was added.
  EXPECT_FALSE(logger.Enabled(Level::EROR)) << "only the console filter at CRIT";
  EXPECT_TRUE(logger.Enabled(Level::CRIT));
  logger.Close();
}

TEST_F(WgsLogging, UnopenableFileIsReturnedWithoutFileFilter) {
  fs::path file = dir_ / "is-a-dir.log";
  // A directory at the log file's own path lets the directory step succeed and makes the open
  // fail.
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
  textlog::Logger logger;
  auto err = vek::wgs::setupLogging(file.string(), logger);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + file.string() + ": Is a directory");
  EXPECT_FALSE(logger.Enabled(Level::EROR));
  logger.Close();
}

// Collects what the global logger writes.
class Collect : public textlog::LogWriter {
 public:
  explicit Collect(std::shared_ptr<std::vector<textlog::Record>> out) : out_(std::move(out)) {}
  void LogWrite(const textlog::Record& rec) override { out_->push_back(rec); }
  void Close() override {}

 private:
  // Shared with the test, because the logger owns the writer and the records have to outlive it.
  std::shared_ptr<std::vector<textlog::Record>> out_;
};

TEST(WgsPanicCrash, EscapingFailureIsLoggedWithStackAndTheCallerGoesOn) {
  // An int has no message of its own, so it is described by its type. A body that returns normally
  // must leave no record.
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* description;  // nullptr: nothing is logged
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("index out of range"); }, "index out of range"},
      {"other type", [] { throw 42; }, "exception of type int"},
      {"no failure", [] {}, nullptr},
  };
  for (const auto& c : cases) {
    auto records = std::make_shared<std::vector<textlog::Record>>();
    textlog::Global().AddFilter("test", Level::INFO, std::make_unique<Collect>(records));
    EXPECT_NO_THROW(vek::wgs::panicCrash(c.body)) << c.name;
    // Closing first makes sure that every record has reached the list before it is examined.
    textlog::Global().Close();

    if (!c.description) {
      EXPECT_TRUE(records->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(records->size(), 1u) << c.name;
    const auto& rec = records->front();
    EXPECT_EQ(rec.level, Level::EROR) << c.name;
    std::string head = std::string("panic detected: ") + c.description + ": stack trace: ";
    ASSERT_TRUE(rec.message.starts_with(head)) << rec.message;
    // The stack of the current thread, through the guard.
    std::string stack = rec.message.substr(head.size());
    EXPECT_NE(stack.find("vek::wgs::panicCrash"), std::string::npos) << stack;
    // More than two line ends mean several frames were written, not just a heading.
    EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 2) << stack;
  }
}

}  // namespace
