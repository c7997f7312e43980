// Helpers for the tests of the cloud-link services: the four loggers in a
// temporary directory with their entries read back, a real token store holding
// a reporting token of a chosen expiry, and a fake of the features binding.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/cache/types.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace testutil {

// The process-wide loggers, at debug level, writing under a temporary
// directory for as long as the object lives.
class TempLogs {
 public:
  TempLogs() : dir_("cloud-logs") {
    EXPECT_FALSE(vek::logger::SetupLogger(false, Path("vek-admind.log"), Path("network.log"), Path("features.log"),
                                          Path("api.log")));
    vek::logger::SetAllLoggersLevel(context::Background(), vek::logger::Level::kDebug);
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // The entries of one log file ("vek-admind.log", "features.log", ...).
  std::vector<json::Value> Entries(const std::string& name) const {
    std::vector<json::Value> out;
    if (!std::filesystem::exists(Path(name))) return out;
    std::istringstream in(ReadAll(Path(name)));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }

  // The first entry of the file with that message, or null.
  json::Value Find(const std::string& name, const std::string& msg) const {
    for (auto& e : Entries(name)) {
      if (e["msg"] == msg) return e;
    }
    return nullptr;
  }

 private:
  TempDir dir_;
};

// An unsigned JWT whose "exp" lies `in` from now (in the past when negative).
inline std::string ReportingToken(std::chrono::seconds in) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) + in;
  return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." +
         encoding::EncodeBase64(R"({"device_id":"dev-1","exp":)" + std::to_string(exp.count()) + "}",
                                encoding::Base64::kRawURL) +
         ".c2lnbmF0dXJl";
}

// Reporting tokens that are not valid: none, expired, not a JWT.
struct InvalidToken {
  std::string name, token;
};
inline std::vector<InvalidToken> InvalidReportingTokens() {
  return {{"none", ""}, {"expired", ReportingToken(std::chrono::seconds(-1))}, {"malformed", "a.b.c"}};
}

// A real token store over tokens.json in dir holding `reporting` (none when
// empty).
inline std::shared_ptr<vek::config::TokenManager> NewTokenStore(const std::filesystem::path& dir,
                                                                const std::string& reporting) {
  std::shared_ptr<vek::config::TokenManager> m =
      vek::config::NewTokenManager((dir / "tokens.json").string(), std::string(64, 'a'));
  EXPECT_FALSE(m->Load());
  if (!reporting.empty()) {
    EXPECT_FALSE(m->SetReportingToken(context::Background(), reporting));
  }
  return m;
}

// The features binding: answers what the test set, records what it was sent.
class FakeFeaturesAPI : public vek::velmora::FeaturesAPI {
 public:
  Result<vek::cache::ExtendedFactorResponse> GetExtendedFactors(const context::Context&) override {
    std::lock_guard lk(mu);
    ++extendedFactorCalls;
    if (extendedFactorsErr) return Fail(extendedFactorsErr);
    return extendedFactors;
  }
  Result<std::vector<vek::cache::IntegrationResponse>> GetIntegrations(const context::Context&) override {
    std::lock_guard lk(mu);
    ++integrationCalls;
    if (integrationsErr) return Fail(integrationsErr);
    return integrations;
  }
  Result<std::vector<vek::cache::PreferredAppResponse>> GetPreferredApps(const context::Context&) override {
    std::lock_guard lk(mu);
    ++preferredAppCalls;
    if (preferredAppsErr) return Fail(preferredAppsErr);
    return preferredApps;
  }
  errors::Error SendAppVersion(const context::Context&, const std::string& version) override {
    std::lock_guard lk(mu);
    versionsSent.push_back(version);
    return sendVersionErr;
  }
  errors::Error SendFeatures(const context::Context&, const vek::cache::Features& features) override {
    std::lock_guard lk(mu);
    featuresSent.push_back(features);
    return sendFeaturesErr;
  }

  std::mutex mu;
  vek::cache::ExtendedFactorResponse extendedFactors;
  std::vector<vek::cache::IntegrationResponse> integrations;
  std::vector<vek::cache::PreferredAppResponse> preferredApps;
  errors::Error extendedFactorsErr, integrationsErr, preferredAppsErr, sendVersionErr, sendFeaturesErr;
  int extendedFactorCalls = 0, integrationCalls = 0, preferredAppCalls = 0;
  std::vector<std::string> versionsSent;
  std::vector<vek::cache::Features> featuresSent;
};

}  // namespace testutil
