/*
 * Writes small chunks through a rotating log file in a temporary directory and checks which files
 * are left, what they hold and their modes. Time is set by hand: the options' clock reads the
 * fixture's now_, so moving it between writes decides both the names of backups and their age. A
 * rotation happens inside the write that would pass the size limit, so a backup carries the time
 * of that write, not of the data in it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/rotatefile/rotatefile.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;
using testutil::Mode;

class RotateFile : public ::testing::Test {
 protected:
  rotatefile::Options Opts(int64_t max_size, int backups, int days) {
    rotatefile::Options o;
    o.path = (dir_ / "vekwgs.log").string();
    // Zero for backups or days sets no limit: with both at zero, the test with the standing clock
    // keeps all its backups.
    o.max_size = max_size;
    o.max_backups = backups;
    o.max_age_days = days;
    // Reads now_ afresh at each call, so a test can move the time after the file is open. It
    // captures the fixture, which must outlive the file.
    o.now = [this] { return now_; };
    return o;
  }

  // File names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorted, backups come before the live file, since '-' sorts
    // before '.'.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Read(const std::string& name) const { return testutil::ReadAll(dir_ / name); }

  // Backup names are UTC whatever the local zone.
  testutil::ScopedTZ tz_{"Europe/Berlin"};
  testutil::TempDir tmp_{"rotatefile"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
  SysClock::time_point now_ = testutil::UTCTime(2024, 3, 5, 7, 8, 9, 123);
};

TEST_F(RotateFile, RotatesWhenAWriteWouldPassTheSize) {
  rotatefile::RotatingFile f(Opts(10, 0, 0));
  ASSERT_EQ(f.Write("12345").value(), 5u);
  ASSERT_EQ(f.Write("67890").value(), 5u);  // exactly full: no rotation yet
  EXPECT_EQ(Names(), (std::vector<std::string>{"vekwgs.log"}));
  ASSERT_TRUE(f.Write("x").has_value());
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"vekwgs-2024-03-05T07-08-09.123.log", "vekwgs.log"}));
  EXPECT_EQ(Read("vekwgs-2024-03-05T07-08-09.123.log"), "1234567890");
  EXPECT_EQ(Read("vekwgs.log"), "x");
  // The time goes before the last extension only: "a.b.txt" keeps the dot in "a.b".
  EXPECT_EQ(rotatefile::BackupName("/var/log/a.b.txt", now_), "/var/log/a.b-2024-03-05T07-08-09.123.txt");
}

TEST_F(RotateFile, SingleWriteOverTheLimitIsRefused) {
  rotatefile::RotatingFile f(Opts(10, 0, 0));
  ASSERT_TRUE(f.Write("abc").has_value());
  // 11 bytes could not fit even in an empty file of 10. The refusal comes before any rotation, so
  // "abc" stays in the live file and no backup appears.
  auto r = f.Write("0123456789A");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write length 11 exceeds maximum file size 10");
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"vekwgs.log"}));
  EXPECT_EQ(Read("vekwgs.log"), "abc");
}

TEST_F(RotateFile, ThirdRotationLeavesTwoBackups) {
  rotatefile::RotatingFile f(Opts(4, 2, 28));
  for (const char* chunk : {"aaaa", "bbbb", "cccc", "dddd"}) {
    ASSERT_TRUE(f.Write(chunk).has_value());
    // Moves on after the write, so "aaaa", written at 09.123, is backed up under 10.123, when
    // "bbbb" pushes it out.
    now_ += 1s;
  }
  ASSERT_TRUE(f.Close().ok());
  // Rotations at 10.123 ("aaaa"), 11.123 ("bbbb"), 12.123 ("cccc"); the oldest went.
  EXPECT_EQ(Names(), (std::vector<std::string>{"vekwgs-2024-03-05T07-08-11.123.log",
                                               "vekwgs-2024-03-05T07-08-12.123.log", "vekwgs.log"}));
  EXPECT_EQ(Read("vekwgs-2024-03-05T07-08-11.123.log"), "bbbb");
  EXPECT_EQ(Read("vekwgs-2024-03-05T07-08-12.123.log"), "cccc");
  EXPECT_EQ(Read("vekwgs.log"), "dddd");
}

TEST_F(RotateFile, RotationsWithinOneMillisecondKeepEveryBackup) {
  rotatefile::RotatingFile f(Opts(4, 0, 0));  // the clock stands still
  // The second rotation finds the .123 name taken and moves on to .124 rather than overwrite
  // "aaaa".
  for (const char* chunk : {"aaaa", "bbbb", "cccc"}) ASSERT_TRUE(f.Write(chunk).has_value());
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"vekwgs-2024-03-05T07-08-09.123.log",
                                               "vekwgs-2024-03-05T07-08-09.124.log", "vekwgs.log"}));
  EXPECT_EQ(Read("vekwgs-2024-03-05T07-08-09.123.log"), "aaaa");
  EXPECT_EQ(Read("vekwgs-2024-03-05T07-08-09.124.log"), "bbbb");
}

TEST_F(RotateFile, BackupsOlderThanTheAgeLimitAreRemoved) {
  rotatefile::RotatingFile f(Opts(4, 0, 28));
  auto t0 = now_;
  ASSERT_TRUE(f.Write("aaaa").has_value());
  ASSERT_TRUE(f.Write("bbbb").has_value());  // backup at t0
  now_ = t0 + 24h * 10;
  ASSERT_TRUE(f.Write("cccc").has_value());  // backup at t0 + 10 days
  EXPECT_EQ(Names().size(), 3u);
  now_ = t0 + 24h * 29;
  // The backup from t0 + 10 days is now 19 days old and stays. The 29 days cross Berlin's change
  // to summer time, yet the name still reads 07-08-09.
  ASSERT_TRUE(f.Write("dddd").has_value());  // backup at t0 + 29 days; t0's is past 28 days
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"vekwgs-2024-03-15T07-08-09.123.log",
                                               "vekwgs-2024-04-03T07-08-09.123.log", "vekwgs.log"}));
  EXPECT_EQ(Read("vekwgs-2024-03-15T07-08-09.123.log"), "bbbb");
}

TEST_F(RotateFile, ExistingFileIsAppendedOrRotatedKeepingItsMode) {
  auto path = dir_ / "vekwgs.log";
  { std::ofstream(path) << "12345678"; }
  // Differs from the 0644 of a new file, so the last check can tell a copied mode from the
  // default.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  {
    rotatefile::RotatingFile f(Opts(10, 0, 0));
    ASSERT_TRUE(f.Write("9").has_value());  // fits: appended
    ASSERT_TRUE(f.Close().ok());
  }
  EXPECT_EQ(Read("vekwgs.log"), "123456789");
  {
    rotatefile::RotatingFile f(Opts(10, 0, 0));
    ASSERT_TRUE(f.Write("abc").has_value());  // would pass: the old file becomes a backup
    ASSERT_TRUE(f.Close().ok());
  }
  EXPECT_EQ(Read("vekwgs-2024-03-05T07-08-09.123.log"), "123456789");
  EXPECT_EQ(Read("vekwgs.log"), "abc");
  EXPECT_EQ(Mode(path), 0640u) << "the new file takes the old file's mode";
}

TEST_F(RotateFile, NewFileHasTheConfiguredModeWhateverTheUmask) {
  for (mode_t mask : {mode_t(077), mode_t(0)}) {
    {
      testutil::ScopedUmask um(mask);
      // An existing file would keep its mode, so the second pass must start without one.
      fs::remove(dir_ / "vekwgs.log");
      rotatefile::RotatingFile f(Opts(10, 0, 0));
      ASSERT_TRUE(f.Write("x").has_value());
    }
    EXPECT_EQ(Mode(dir_ / "vekwgs.log"), 0644u) << "umask " << mask;
  }
}

}  // namespace
