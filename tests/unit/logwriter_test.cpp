#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/rotatefile/rotatefile.h"
#include "gopkg/logwriter/logwriter.h"

namespace {

namespace fs = std::filesystem;
using textlog::Level;
using vek::logwriter::IOWriterLogger;

class LogWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logwriter-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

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
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static textlog::Record Rec(std::string message) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 15;
    tm.tm_hour = 8;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    return {Level::INFO, std::chrono::system_clock::from_time_t(timegm(&tm)), "vek::proxy::run:12", std::move(message)};
  }

  fs::path dir_;
  std::optional<std::string> old_tz_;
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
