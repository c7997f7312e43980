#include "cmd/vek-admind/internal/version/version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "cmd/common/buildinfo/buildinfo.h"
#include "cmd/common/customerror/customerror.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "tests/unit/cloud_test_util.h"
#include "tests/unit/eventually.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VersionService : public testing::Test {
 protected:
  void SetUp() override {
    settings_ = vek::config::NewAdminConfigManager(SettingsPath(), vek::system::NewService());
    ASSERT_FALSE(settings_->Load());
  }

  std::string SettingsPath() const { return (dir_.path() / "etc" / "vek-admind.json").string(); }

  std::shared_ptr<vek::version::Service> NewService() {
    return vek::version::NewService(tokens_, settings_, api_);
  }

  testutil::TempLogs logs_;
  testutil::TempDir dir_{"version"};
  context::Context ctx_ = context::Background();
  std::shared_ptr<vek::config::TokenManager> tokens_ =
      testutil::NewTokenStore(dir_.path(), testutil::ReportingToken(1h));
  std::shared_ptr<vek::config::AdminConfigManager> settings_;
  std::shared_ptr<testutil::FakeFeaturesAPI> api_ = std::make_shared<testutil::FakeFeaturesAPI>();
};

TEST_F(VersionService, GetIsTheBuildVersion) {
  EXPECT_EQ(NewService()->Get(ctx_), std::string(vek::buildinfo::Version));
  EXPECT_FALSE(NewService()->Get(ctx_).empty());
}

// Only a recorded version equal to the build's is not new.
TEST_F(VersionService, IsNewVersionAgainstRecorded) {
  struct Case {
    std::string recorded;
    bool isNew;
  } cases[] = {
      {"", true},
      {"4.4.0", true},
      {std::string(vek::buildinfo::Version) + ".1", true},
      {std::string(vek::buildinfo::Version), false},
  };
  auto svc = NewService();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.recorded);
    ASSERT_FALSE(settings_->SetVersion(tc.recorded));
    EXPECT_EQ(svc->IsNewVersion(ctx_), tc.isNew);
  }
}

// Sync records the build version in the settings file; afterwards the version
// is no longer new, also for a manager that reads the file afresh.
TEST_F(VersionService, SyncRecordsBuildVersion) {
  ASSERT_FALSE(settings_->SetVersion("4.4.0"));
  auto svc = NewService();
  ASSERT_TRUE(svc->IsNewVersion(ctx_));
  ASSERT_FALSE(svc->Sync(ctx_));
  EXPECT_FALSE(svc->IsNewVersion(ctx_));

  auto onDisk = json::Parse(testutil::ReadAll(SettingsPath()));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ((*onDisk)["version"], std::string(vek::buildinfo::Version));
  auto reread = vek::config::NewAdminConfigManager(SettingsPath(), vek::system::NewService());
  ASSERT_FALSE(reread->Load());
  EXPECT_FALSE(vek::version::NewService(tokens_, reread, api_)->IsNewVersion(ctx_));
}

// A settings file that cannot be written: the error names the sync and keeps
// its cause; the recorded version stays as it was.
TEST_F(VersionService, SyncWriteFailure) {
  ASSERT_FALSE(settings_->SetVersion("4.4.0"));
  const fs::path dir = fs::path(SettingsPath()).parent_path();
  fs::remove_all(dir);
  std::ofstream(dir.string()) << "not a directory";

  auto svc = NewService();
  auto err = svc->Sync(ctx_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error syncing version: write version: ")) << err.Message();
  ASSERT_TRUE(err.Cause());
  EXPECT_TRUE(err.Cause().Message().starts_with("write version: ")) << err.Cause().Message();
  EXPECT_TRUE(svc->IsNewVersion(ctx_));
  EXPECT_EQ(settings_->Get().version, "4.4.0");
}

// With a valid token the build version goes out once; a failure is a warning.
TEST_F(VersionService, SendReportsBuildVersion) {
  auto svc = NewService();
  svc->Send(ctx_);
  EXPECT_EQ(api_->versionsSent, std::vector<std::string>{std::string(vek::buildinfo::Version)});
  EXPECT_TRUE(logs_.Find("vek-admind.log", "error while sending app version").is_null());

  api_->sendVersionErr = vek::customerror::NewAPIError("https://cloud/app_version", 503, "busy");
  svc->Send(ctx_);
  EXPECT_EQ(api_->versionsSent.size(), 2u);
  json::Value e = logs_.Find("vek-admind.log", "error while sending app version");
  ASSERT_FALSE(e.is_null());
  EXPECT_EQ(e["level"], "warn");
  EXPECT_EQ(e["error"], api_->sendVersionErr.Message());
}

// Without a valid reporting token nothing is sent and nothing is logged.
TEST_F(VersionService, SendWithoutValidTokenDoesNothing) {
  for (const auto& tc : testutil::InvalidReportingTokens()) {
    SCOPED_TRACE(tc.name);
    testutil::TempDir d("version-token");
    tokens_ = testutil::NewTokenStore(d.path(), tc.token);
    const size_t logged = logs_.Entries("vek-admind.log").size();
    NewService()->Send(ctx_);
    EXPECT_TRUE(api_->versionsSent.empty());
    EXPECT_EQ(logs_.Entries("vek-admind.log").size(), logged);
  }
}

// Registered as the token store's callback, Send runs on every stored
// reporting token, also an unchanged one, and not for an unchanged access
// token.
TEST_F(VersionService, SendOnTokenChanges) {
  // A store that has never run its callbacks.
  testutil::TempDir d("version-callback");
  tokens_ = testutil::NewTokenStore(d.path(), "");
  auto svc = NewService();
  tokens_->OnReportingTokenChanged(
      [weak = std::weak_ptr<vek::version::Service>(svc)](const context::Context& c) {
        if (auto s = weak.lock()) s->Send(c);
      });
  auto sent = [&] {
    std::lock_guard lk(api_->mu);
    return api_->versionsSent.size();
  };
  const std::string token = testutil::ReportingToken(1h);
  ASSERT_FALSE(tokens_->SetReportingToken(ctx_, token));
  ASSERT_FALSE(tokens_->SetReportingToken(ctx_, token));
  EXPECT_TRUE(vek::testutil::Eventually([&] { return sent() == 2; }));

  ASSERT_FALSE(tokens_->SetAccessToken(ctx_, "access-1"));
  EXPECT_TRUE(vek::testutil::Eventually([&] { return sent() == 3; }));
  ASSERT_FALSE(tokens_->SetAccessToken(ctx_, "access-1"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent(), 3u);

  // An expired token is stored: the attempt ends at once.
  ASSERT_FALSE(tokens_->SetReportingToken(ctx_, testutil::ReportingToken(-1s)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent(), 3u);
}

}  // namespace
