#include "cmd/vek-admind/internal/transfer/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>

#include "base/context/context.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::Mode;
using testutil::ReadAll;
using testutil::TempDir;

void Write(const fs::path& p, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(vek::logger::SetupLogger(false, log_.string(), (tmp_.path() / "n.log").string(),
                                          (tmp_.path() / "f.log").string(), (tmp_.path() / "a.log").string()));
    vek::logger::SetAllLoggersLevel(ctx_, vek::logger::Level::kDebug);
  }
  void TearDown() override { vek::logger::SetAllLoggersLevel(ctx_, vek::logger::Level::kWarn); }

  // Runs the transfer on a task of its own and gives up after a bound, so a
  // copy that blocks on a FIFO fails the test instead of hanging it; the
  // FIFOs are then opened for writing until it ends, which releases a
  // blocked reader.
  errors::Error Run(std::initializer_list<fs::path> fifos = {}) {
    auto svc = vek::transfer::NewService(src_.string(), dst_.string());
    auto done = std::async(std::launch::async, [&] { return svc->DoTransfer(ctx_); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the transfer hangs";
      while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const auto& f : fifos) {
          int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        }
      }
    }
    return done.get();
  }
  bool Logged(std::initializer_list<std::string_view> parts) { return testutil::HasLineWith(log_, parts); }

  context::Context ctx_ = context::Background();
  TempDir tmp_{"transfer"};
  fs::path log_ = tmp_.path() / "vek-admind.log";
  fs::path src_ = tmp_.path() / "velmoraapp";
  fs::path dst_ = tmp_.path() / "korvathvek";
  fs::path marker_ = src_ / ".migrated";
};

TEST_F(TransferTest, NothingToDo) {
  // No older installation: nothing made, no marker.
  ASSERT_FALSE(Run());
  EXPECT_FALSE(fs::exists(dst_));
  EXPECT_FALSE(fs::exists(src_));
  EXPECT_TRUE(Logged({"v3Transfer: source directory does not exist", src_.string()}));

  // Migrated before: nothing copied, the marker as it was.
  Write(src_ / "a.json", "{}");
  Write(marker_, "migrated: 2020-01-01T00:00:00Z");
  ASSERT_FALSE(Run());
  EXPECT_FALSE(fs::exists(dst_));
  EXPECT_EQ(ReadAll(marker_), "migrated: 2020-01-01T00:00:00Z");
  EXPECT_TRUE(Logged({"v3Transfer: migration already completed", marker_.string()}));
  EXPECT_TRUE(Logged({"v3Transfer: transfer not required or already completed"}));
}

TEST_F(TransferTest, CopiesTheTreeWithItsModesExceptTopLevelScratch) {
  testutil::ScopedUmask mask(077);  // modes come from the source, not the umask
  Write(src_ / "a.json", R"({"a":1})", 0600);
  Write(src_ / "run.sh", "#!/bin/sh\n", 0755);
  Write(src_ / "shared.txt", "shared", 0644);
  Write(src_ / "d" / "b.txt", "b", 0640);
  Write(src_ / "d" / "tmp" / "nested.txt", "nested");
  Write(src_ / "tmp" / "scratch.txt", "x");
  Write(src_ / "velmorawgs" / "vwgsconfig", "{}");
  fs::create_symlink("a.json", src_ / "rel-link");
  fs::create_symlink("/nonexistent/target", src_ / "d" / "abs-link");

  ASSERT_FALSE(Run());

  EXPECT_EQ(ReadAll(dst_ / "a.json"), R"({"a":1})");
  EXPECT_EQ(Mode(dst_ / "a.json"), 0600);
  EXPECT_EQ(Mode(dst_ / "run.sh"), 0755);
  EXPECT_EQ(Mode(dst_ / "shared.txt"), 0644);
  EXPECT_EQ(Mode(dst_ / "d" / "b.txt"), 0640);
  EXPECT_EQ(Mode(dst_ / "d"), 0755);
  EXPECT_EQ(Mode(dst_ / "d" / "tmp"), 0755);
  EXPECT_EQ(ReadAll(dst_ / "d" / "tmp" / "nested.txt"), "nested");
  EXPECT_EQ(fs::read_symlink(dst_ / "rel-link"), "a.json");
  EXPECT_EQ(fs::read_symlink(dst_ / "d" / "abs-link"), "/nonexistent/target");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "tmp")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "velmorawgs")));
  EXPECT_FALSE(fs::exists(dst_ / ".migrated"));  // the marker stays in the old directory
  EXPECT_TRUE(fs::exists(src_ / "tmp" / "scratch.txt"));  // the old tree is left as it was
  EXPECT_TRUE(Logged({"v3Transfer: skipping directory", "\"name\":\"tmp\""}));
  EXPECT_TRUE(Logged({"v3Transfer: global config copied successfully"}));
}

TEST_F(TransferTest, MarkerHoldsTheLocalTime) {
  struct Case {
    const char* tz;
    std::string zone;  // pattern of the zone part
  };
  const Case cases[] = {{"UTC", "Z"}, {"Asia/Kolkata", "\\+05:30"}, {"America/St_Johns", "-0[23]:30"}};
  Write(src_ / "a.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    testutil::ScopedTZ tz(c.tz);
    testutil::ScopedUmask mask(022);
    fs::remove(marker_);
    ASSERT_FALSE(Run());
    EXPECT_EQ(Mode(marker_), 0666);  // whatever the umask
    std::string text = ReadAll(marker_);
    EXPECT_TRUE(std::regex_match(text, std::regex("migrated: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d" + c.zone)))
        << text;
  }
  EXPECT_TRUE(Logged({"v3Transfer: migration marker written", marker_.string()}));
}

TEST_F(TransferTest, ExistingFileIsOverwrittenAndKeepsItsMode) {
  Write(src_ / "a.json", "new", 0600);
  Write(dst_ / "a.json", "a much longer old content", 0644);
  ASSERT_FALSE(Run());
  EXPECT_EQ(ReadAll(dst_ / "a.json"), "new");
  EXPECT_EQ(Mode(dst_ / "a.json"), 0644);
}

TEST_F(TransferTest, RunAfterAnInterruptedOneFinishes) {
  Write(src_ / "a.json", "{}");
  Write(src_ / "d" / "b.txt", "b");
  fs::create_symlink("a.json", src_ / "link");
  fs::create_symlink("../a.json", src_ / "d" / "link");
  ASSERT_FALSE(Run());
  fs::remove(marker_);  // as if the first run had stopped before the marker
  ASSERT_FALSE(Run());
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_EQ(fs::read_symlink(dst_ / "d" / "link"), "../a.json");
}

TEST_F(TransferTest, EntriesInTheWayAreLeftAloneAndFailTheTransfer) {
  fs::path outside = tmp_.path() / "outside";
  struct Case {
    std::string name;
    std::function<void()> plant;  // what is in the way at the destination
    std::string error;            // the whole error but for the path of the entry in the way
  };
  const Case cases[] = {
      {"link to a file where a file goes",
       [&] {
         Write(src_ / "a.json", "new");
         fs::create_symlink(outside / "victim", dst_ / "a.json");
       },
       "v3Transfer: failed to copy file \"a.json\": create destination file: {dst}/a.json is a symbolic link; "
       "left as it is, not followed"},
      {"link to a directory where a directory goes",
       [&] {
         Write(src_ / "d" / "b.txt", "new");
         fs::create_symlink(outside, dst_ / "d");
       },
       "v3Transfer: failed to copy directory \"d\": create destination directory: {dst}/d is a symbolic link; "
       "left as it is, not followed"},
      {"link to a file below the top level",
       [&] {
         Write(src_ / "d" / "victim", "new");
         fs::create_directories(dst_ / "d");
         fs::create_symlink(outside / "victim", dst_ / "d" / "victim");
       },
       "v3Transfer: failed to copy directory \"d\": create destination file: {dst}/d/victim is a symbolic link; "
       "left as it is, not followed"},
      {"another link where a link goes",
       [&] {
         fs::create_symlink("a.json", src_ / "link");
         fs::create_symlink("b.json", dst_ / "link");
       },
       "v3Transfer: failed to copy symlink \"link\": create symlink: symlink a.json {dst}/link: File exists"},
      {"a file where a link goes",
       [&] {
         fs::create_symlink("a.json", src_ / "link");
         Write(dst_ / "link", "file");
       },
       "v3Transfer: failed to copy symlink \"link\": create symlink: symlink a.json {dst}/link: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src_);
    fs::remove_all(dst_);
    fs::remove_all(outside);
    fs::create_directories(src_);
    fs::create_directories(dst_);
    Write(outside / "victim", "untouched");
    c.plant();

    errors::Error err = Run();
    ASSERT_TRUE(err);
    std::string want = std::regex_replace(c.error, std::regex("\\{dst\\}"), dst_.string());
    EXPECT_EQ(err.Message(), want);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_EQ(ReadAll(outside / "victim"), "untouched");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

TEST_F(TransferTest, SpecialFilesAreSkippedWithoutOpeningThem) {
  Write(src_ / "a.json", "{}");
  fs::create_directories(src_ / "d");
  fs::path top = src_ / "pipe";
  fs::path nested = src_ / "d" / "pipe";
  ASSERT_EQ(mkfifo(top.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(nested.c_str(), 0600), 0);

  ASSERT_FALSE(Run({top, nested}));
  EXPECT_EQ(ReadAll(dst_ / "a.json"), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "d" / "pipe")));
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_TRUE(Logged({"v3Transfer: skipping special file", top.string()}));
  EXPECT_TRUE(Logged({"v3Transfer: skipping special file", nested.string()}));
}

TEST_F(TransferTest, DestinationThatCannotBeMadeFails) {
  Write(src_ / "a.json", "{}");
  Write(dst_, "a file where the directory goes");
  errors::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("v3Transfer: failed to create destination directory: ")) << err.Message();
  EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
