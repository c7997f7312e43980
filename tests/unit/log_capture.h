// The service's main log, captured for one test: the process-wide loggers are
// pointed at fresh files (at debug level) and the entries read back as JSON.
#pragma once

#include <atomic>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace vek::testutil {

class LogCapture {
 public:
  LogCapture() {
    // The directory outlives every test: loggers still running when a test
    // ends must not write into a removed directory.
    static ::testutil::TempDir dir("main-log");
    static std::atomic<int> n{0};
    std::string base = (dir.path() / std::to_string(n.fetch_add(1))).string();
    path_ = base + "-vek-admind.log";
    networkPath_ = base + "-network.log";
    featuresPath_ = base + "-features.log";
    auto err = logger::SetupLogger(false, path_, networkPath_, featuresPath_, base + "-api.log");
    EXPECT_FALSE(err) << err.Message();
    logger::SetAllLoggersLevel(context::Background(), logger::Level::kDebug);
  }

  // Every entry written so far.
  std::vector<json::Value> Entries() const { return Read(path_); }
  // The same of the network diagnostics log and the features log.
  std::vector<json::Value> NetworkEntries() const { return Read(networkPath_); }
  std::vector<json::Value> FeatureEntries() const { return Read(featuresPath_); }
  const std::string& NetworkPath() const { return networkPath_; }

  static std::vector<json::Value> Read(const std::string& path) {
    std::vector<json::Value> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (v) out.push_back(*v);
    }
    return out;
  }

  // The entries with this message.
  std::vector<json::Value> With(std::string_view msg) const {
    std::vector<json::Value> out;
    for (auto& e : Entries()) {
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }

  bool Has(std::string_view msg) const { return !With(msg).empty(); }

  // The messages in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& e : Entries()) out.push_back(e.value("msg", ""));
    return out;
  }

 private:
  std::string path_, networkPath_, featuresPath_;
};

}  // namespace vek::testutil
