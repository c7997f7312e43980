#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/rotatefile/rotatefile.h"
#include "gopkg/logwriter/logwriter.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using textlog::Level;
using vek::logwriter::IOWriterLogger;

class LogWriter : public ::testing::Test {
 protected:
  std::unique_ptr<rotatefile::RotatingFile> File(const std::string& name, int64_t max_size) {
    rotatefile::Options o;
    o.path = (dir_ / name).string();
    o.max_size = max_size;
    return std::make_unique<rotatefile::RotatingFile>(std::move(o));
  }
  // Descriptors of this process open on the file.
  int OpenDescriptors(const std::string& name) const {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == dir_ / name) ++n;
    }
    return n;
  }
  std::string Read(const std::string& name) const { return testutil::ReadAll(dir_ / name); }

  static textlog::Record Rec(std::string message) {
    return {Level::INFO, testutil::UTCTime(2024, 1, 15, 8, 5, 9), "vek::proxy::run:12", std::move(message)};
  }

  testutil::ScopedTZ tz_{"UTC"};
  testutil::TempDir tmp_{"logwriter"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(LogWriter, LogWriteFormatsEachRecordAsOneLine) {
  IOWriterLogger w(File("a.log", 1 << 20), "[%D %T %z] [%L] (%S) %M");
  w.LogWrite(Rec("first"));
  w.SetFormat("[%D %T] [%L] (%S) %M");
  w.LogWrite(Rec("second"));
  w.SetOutput(File("b.log", 1 << 20));  // the old output is dropped (and so closed)
  w.LogWrite(Rec("third"));
  w.Close();
  EXPECT_EQ(Read("a.log"),
            "[2024/01/15 08:05:09 UTC] [INFO] (vek::proxy::run:12) first\n"
            "[2024/01/15 08:05:09] [INFO] (vek::proxy::run:12) second\n");
  EXPECT_EQ(Read("b.log"), "[2024/01/15 08:05:09] [INFO] (vek::proxy::run:12) third\n");
}

TEST_F(LogWriter, WritePassesBytesAndResultThroughWhileLogWriteDropsErrors) {
  IOWriterLogger w(File("c.log", 64), "%M");
  io::Writer& bytes = w;
  auto n = bytes.Write("raw bytes, no line feed");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 23u);

  auto refused = bytes.Write(std::string(65, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "write length 65 exceeds maximum file size 64");

  textlog::LogWriter& lw = w;
  lw.LogWrite(Rec(std::string(100, 'y')));  // refused by the file: dropped, nothing thrown
  lw.LogWrite(Rec("ok"));
  EXPECT_EQ(OpenDescriptors("c.log"), 1);
  lw.Close();
  EXPECT_EQ(OpenDescriptors("c.log"), 0) << "Close closes the file";
  EXPECT_EQ(Read("c.log"), "raw bytes, no line feedok\n");
}

TEST_F(LogWriter, ServesAsALoggerFilter) {
  textlog::Logger logger;
  logger.AddFilter("file", Level::INFO, std::make_unique<IOWriterLogger>(File("d.log", 1 << 20), "[%L] %M"));
  logger.Debug("not this");
  logger.Info("user %s logged in", "alice");
  logger.Close();
  EXPECT_EQ(Read("d.log"), "[INFO] user alice logged in\n");
}

TEST_F(LogWriter, WithoutOutputWriteFailsAndLogWriteDoesNothing) {
  IOWriterLogger w(nullptr, "%M");
  EXPECT_FALSE(w.Write("x").has_value());
  w.LogWrite(Rec("x"));
  w.Close();
}

}  // namespace
