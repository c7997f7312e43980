/*
 * Drives the features service through its public calls and checks what it sends, caches,
 * broadcasts and logs. In most tests one fake object plays all five posture services and a fake
 * cloud supplies the input lists, so a report is determined by values the test sets. Sync fetches
 * those lists into the cache, builds a record from them and the posture answers, sends it, and
 * broadcasts when its checksum differs from the cached one; RefreshCache and Get are the fetching
 * and building steps called alone. The fixture's cache runs on a clock that tests can move, and it
 * outlives any one service, so state carries over between services built in the same test. The
 * last tests swap the fake for the real posture services on top of a command runner that fails.
 */
#include "cmd/vek-admind/internal/features/features.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "cmd/common/customerror/customerror.h"
#include "cmd/common/path/path.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/cmdexec/autoupdate/autoupdate.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/cmdexec/encryption/encryption.h"
#include "cmd/vek-admind/cmdexec/firewall/firewall.h"
#include "cmd/vek-admind/cmdexec/integrations/integrations.h"
#include "cmd/vek-admind/cmdexec/preference/preference.h"
#include "cmd/vek-admind/cmdexec/process/process.h"
#include "cmd/vek-admind/cmdexec/systeminfo/systeminfo.h"
#include "cmd/vek-admind/internal/appdetector/appdetector.h"
#include "cmd/vek-admind/internal/devicefeatures/devicefeatures.h"
#include "cmd/vek-admind/internal/filecheck/filecheck.h"
#include "cmd/vek-admind/internal/integrations/integrations.h"
#include "cmd/vek-admind/internal/preference/preference.h"
#include "cmd/vek-admind/internal/systeminfo/systeminfo.h"
#include "tests/unit/cloud_test_util.h"
#include "tests/unit/recording_broadcaster.h"
#include "tests/unit/test_util.h"

namespace {

namespace c = vek::cache;
using namespace std::chrono_literals;

// The five posture services in one object: answers what the test set and
// records which checks ran with which inputs.
class FakePosture : public vek::devicefeatures::Service,
                    public vek::appdetector::Service,
                    public vek::filecheck::Service,
                    public vek::integrations::Service,
                    public vek::preference::Service {
 public:
  // Two bases declare a Get, told apart by the second parameter: a bool here, a list of
  // integrations further down. The recorded text differs with force, so a test can see which value
  // the service passed on.
  vek::devicefeatures::DeviceFeatures Get(const context::Context&, bool force) override {
    std::lock_guard lk(mu);
    calls.push_back(force ? "device force" : "device");
    return device;
  }
  Result<std::vector<c::FeaturesRunningApps>> ListRunningPreferredApps(
      const context::Context&, const std::vector<c::PreferredAppResponse>& in) override {
    std::lock_guard lk(mu);
    // The input is kept as JSON text, so one string comparison covers the check's name, its list
    // and the order of the calls. It is recorded before the error is looked at, so a failing check
    // still shows up in the calls.
    calls.push_back("apps " + json::Dump(json::ToValue(in)));
    if (appsErr) return Fail(appsErr);
    return apps;
  }
  Result<std::vector<c::FileCheck>> CheckFiles(const context::Context&,
                                               const std::vector<c::FileCheckResponse>& in) override {
    std::lock_guard lk(mu);
    calls.push_back("files " + json::Dump(json::ToValue(in)));
    if (filesErr) return Fail(filesErr);
    return files;
  }
  std::vector<c::FeaturesIntegration> Get(const context::Context&,
                                          const std::vector<c::IntegrationResponse>& in) override {
    std::lock_guard lk(mu);
    calls.push_back("integrations " + json::Dump(json::ToValue(in)));
    return identities;
  }
  Result<std::vector<c::PlistCheck>> CheckPlist(const context::Context&,
                                                const std::vector<c::PlistResponse>& in) override {
    std::lock_guard lk(mu);
    calls.push_back("plist " + json::Dump(json::ToValue(in)));
    if (plistErr) return Fail(plistErr);
    return plist;
  }
  Result<std::vector<c::RegistryKey>> CheckRegistry(const context::Context&,
                                                    const std::vector<c::RegistryResponse>& in) override {
    std::lock_guard lk(mu);
    calls.push_back("registry " + json::Dump(json::ToValue(in)));
    if (registryErr) return Fail(registryErr);
    return registry;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  // Held by the checks and by Calls, because ConcurrentSyncs enters them from several threads.
  // Tests write the answer fields without it, which is sound only while no Sync or Get is running.
  std::mutex mu;
  std::vector<std::string> calls;
  // Filled by position, and the seven flags do not follow the report's order: here they read true,
  // false, true, true, false, false, true, while the sent record reads true, true, false, false,
  // true, false, true. Changing one flag therefore means finding its key in the expected JSON, not
  // counting along.
  vek::devicefeatures::DeviceFeatures device{"Debian GNU/Linux", "12", "bookworm", "true",  "false",
                                             "true",             "true", "false",    "false", "true"};
  std::vector<c::FeaturesRunningApps> apps{{"Editor", "1.2", "2026-12-01T10:00:00Z", true}};
  std::vector<c::FileCheck> files{{"f1", "ab12"}};
  std::vector<c::FeaturesIntegration> identities{{"int-1", "agent-42"}};
  // The key was looked up but has no value, which differs from an empty list of checks.
  std::vector<c::PlistCheck> plist{{"p1", std::nullopt}};
  std::vector<c::RegistryKey> registry{{"r1", "1"}};
  // A default error tests as false, so a check succeeds until a test sets its error.
  errors::Error appsErr, filesErr, plistErr, registryErr;
};

// Holds the collaborators a service is built from. Tests may replace a member, such as the posture
// or the tokens, but the change reaches only services built afterwards.
class FeaturesService : public testing::Test {
 protected:
  void SetUp() override {
    // The ids match those in the posture's default answers (int-1, f1, p1, r1), so a healthy
    // record reads as a reply to these lists.
    api_->integrations = {{"int-1", "crowdstrike"}};
    api_->extendedFactors.file_check = {{"f1", "~", "bin/tool"}};
    api_->extendedFactors.plist = {{"p1", "/", "Library/x.plist", "Key"}};
    api_->extendedFactors.registry_key = {{"r1", "HKLM", "Software", "Val"}};
    api_->preferredApps = {{"Editor", "editor", "linux"}};
  }

  // Passes on the members as they are now, the same posture object in all five places. Repeated
  // calls give separate services that share the cache, as long as the test leaves appCache_ alone.
  std::shared_ptr<vek::features::Service> NewService() {
    return vek::features::NewService(api_, tokens_, appCache_, broadcaster_,
                                     {posture_, posture_, posture_, posture_, posture_});
  }

  // Moves the cache's clock forward.
  void Advance(std::chrono::nanoseconds d) { *offset_ += d.count(); }

  // An index past the end gives a marker text, so a report that never went out shows as a failed
  // comparison and not as an out-of-range read.
  std::string SentJSON(size_t i) {
    std::lock_guard lk(api_->mu);
    if (i >= api_->featuresSent.size()) return "<not sent>";
    return json::Dump(json::ToValue(api_->featuresSent[i]));
  }
  size_t Sends() {
    std::lock_guard lk(api_->mu);
    return api_->featuresSent.size();
  }

  // Members are built in the order of declaration, and some initializers use earlier ones: tokens_
  // needs dir_, and appCache_ needs offset_. Keep that order when adding or moving members.
  testutil::TempLogs logs_;
  testutil::TempDir dir_{"features"};
  context::Context ctx_ = context::Background();
  std::shared_ptr<vek::config::TokenManager> tokens_ =
      testutil::NewTokenStore(dir_.path(), testutil::ReportingToken(std::chrono::hours(1)));
  std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
  // The cache reads the steady clock plus the offset, so Advance can expire entries without
  // sleeping. The lambda owns a share of the offset, which therefore stays valid for as long as
  // the cache keeps the clock.
  c::AppCache appCache_ = c::NewAppCache(std::make_shared<c::MemoryCache>(
      c::kDefaultLifetime, c::kCleanupInterval,
      [o = offset_] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(o->load()); }));
  std::shared_ptr<testutil::FakeFeaturesAPI> api_ = std::make_shared<testutil::FakeFeaturesAPI>();
  std::shared_ptr<testutil::RecordingBroadcaster> broadcaster_ = std::make_shared<testutil::RecordingBroadcaster>();
  std::shared_ptr<FakePosture> posture_ = std::make_shared<FakePosture>();
};

// The record handed to the binding, key by key in the report's order; a list
// that a check found nothing for is null, one whose check failed is [].
TEST_F(FeaturesService, SentRecordKeysInOrder) {
  // These two lines set up both kinds of nothing: plist is checked and finds nothing, so null is
  // expected, while the file check fails, so [] is expected.
  posture_->plist.clear();
  posture_->filesErr = errors::New("hash failed");
  // Sync returns an error that tests as true on failure, so ASSERT_FALSE here means success. Get
  // returns a Result with the opposite sense: true means it holds a record.
  ASSERT_FALSE(NewService()->Sync(ctx_));
  // Compared as text and not as a parsed value, so the order of the keys counts as well as their
  // values.
  EXPECT_EQ(SentJSON(0),
            R"({"running_applications":[{"name":"Editor","version":"1.2","last_opened_at":"2026-12-01T10:00:00Z",)"
            R"("is_detected":true}],"os_name":"Debian GNU/Linux","os_version":"12","os_build":"bookworm",)"
            R"("updates_check_enabled":"true","updates_download_enabled":"true","updates_install_enabled":"false",)"
            R"("updates_install_system_enabled":"false","updates_install_critical_enabled":"true",)"
            R"("firewall_enabled":"false","disk_encryption_enabled":"true",)"
            R"("integration_identities":[{"integration_id":"int-1","device_identity":"agent-42"}],)"
            R"("file_check":[],"plist":null,"registry_key":[{"id":"r1","value":"1"}]})");

  // The posture services got the cloud's lists as cached, and force.
  EXPECT_EQ(posture_->Calls(),
            (std::vector<std::string>{
                "device force",
                R"(apps [{"app_name":"Editor","process_name":"editor","platform":"linux"}])",
                R"(files [{"id":"f1","prefix":"~","path":"bin/tool"}])",
                R"(plist [{"id":"p1","prefix":"/","path":"Library/x.plist","key":"Key"}])",
                R"(registry [{"id":"r1","prefix":"HKLM","path":"Software","key":"Val"}])",
                R"(integrations [{"integration_id":"int-1","partner":"crowdstrike"}])",
            }));
}

// One failing posture check empties its own list only, with its log line.
TEST_F(FeaturesService, FailingCheckGivesEmptyListForThatCheckOnly) {
  struct Case {
    std::string key;
    std::string log;
    std::function<void(FakePosture&)> fail;
  } cases[] = {
      {"running_applications", "error getting running applications",
       [](FakePosture& p) { p.appsErr = errors::New("ps failed"); }},
      {"file_check", "error checking files", [](FakePosture& p) { p.filesErr = errors::New("ps failed"); }},
      {"plist", "error checking plist", [](FakePosture& p) { p.plistErr = errors::New("ps failed"); }},
      {"registry_key", "error checking registry", [](FakePosture& p) { p.registryErr = errors::New("ps failed"); }},
  };
  // Get reads the cloud's lists from the cache, so they must be there first. The services built in
  // the loop below use the same cache and need no refresh of their own.
  ASSERT_FALSE(NewService()->RefreshCache(ctx_, false));
  auto healthy = NewService()->Get(ctx_, false);
  ASSERT_TRUE(healthy) << healthy.error().Message();
  const json::Value want = json::ToValue(*healthy);

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    // A new fake for each case, so the error set by the case before does not carry over.
    posture_ = std::make_shared<FakePosture>();
    tc.fail(*posture_);
    auto got = NewService()->Get(ctx_, false);
    ASSERT_TRUE(got) << got.error().Message();
    json::Value g = json::ToValue(*got);
    // Walks the keys of the healthy record: the failing check's key must have become [], and the
    // others must be unchanged.
    for (auto& [k, v] : want.items()) {
      if (k == tc.key) {
        EXPECT_EQ(json::Dump(g[k]), "[]");
      } else {
        EXPECT_EQ(g[k], v) << k;
      }
    }
    json::Value e = logs_.Find("vek-admind.log", tc.log);
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["error"], "ps failed");
  }
}

// The first report after start is broadcast; an identical one is sent again
// but not broadcast; a changed one is broadcast again.
TEST_F(FeaturesService, SyncBroadcastsOnlyWhenRecordChanged) {
  auto svc = NewService();
  // Taken before the report so that the cached send time can be bracketed between this moment and
  // the one after Sync.
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(svc->Sync(ctx_));
  ASSERT_EQ(Sends(), 1u);
  EXPECT_EQ(broadcaster_->Events(), std::vector<std::string>{R"(app.refresh {"data":"features_changed"})"});
  // What is kept for the next comparison is the checksum of the record that was sent, not the
  // record itself.
  EXPECT_EQ(appCache_.Factor->Get(), api_->featuresSent[0].Checksum(ctx_));
  // The time of the last report is cached as nanoseconds since the system clock's epoch, hence the
  // casts in the bounds below.
  auto sentAt = appCache_.API->Get();
  ASSERT_TRUE(sentAt);
  EXPECT_GE(*sentAt, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_LE(*sentAt, std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  EXPECT_FALSE(logs_.Find("vek-admind.log", "features sent successfully").is_null());
  EXPECT_FALSE(logs_.Find("vek-admind.log", "features changed, broadcasting app_refresh").is_null());
  json::Value newFeatures = logs_.Find("features.log", "new features");
  ASSERT_FALSE(newFeatures.is_null());
  EXPECT_EQ(newFeatures["features"], json::ToValue(api_->featuresSent[0]));

  ASSERT_FALSE(svc->Sync(ctx_));
  EXPECT_EQ(Sends(), 2u);
  EXPECT_EQ(SentJSON(1), SentJSON(0));
  // Still the one event from the first report, although two reports have gone out.
  EXPECT_EQ(broadcaster_->Events().size(), 1u);
  EXPECT_FALSE(logs_.Find("vek-admind.log", "features have not changed, skip broadcasting app_refresh").is_null());

  // Only the order of a list differs: another checksum, so a broadcast.
  posture_->files = {{"f2", "cd"}, {"f1", "ab12"}};
  // The list goes from f1 alone to f2, f1, and then to f1, f2. Each step changes the checksum, so
  // sends go from 2 to 4 and broadcasts from 1 to 3.
  ASSERT_FALSE(svc->Sync(ctx_));
  posture_->files = {{"f1", "ab12"}, {"f2", "cd"}};
  ASSERT_FALSE(svc->Sync(ctx_));
  EXPECT_EQ(Sends(), 4u);
  EXPECT_EQ(broadcaster_->Events().size(), 3u);

  // A restart loses the cache: the next report counts as changed.
  appCache_.FlushAll();
  // With no checksum in the cache there is nothing to match, so an unchanged record is broadcast
  // too: the fourth event.
  ASSERT_FALSE(svc->Sync(ctx_));
  EXPECT_EQ(broadcaster_->Events().size(), 4u);
}

// A too-many-requests answer to a fetch keeps what the cache holds; once
// that has expired the report fails with the sentinel and is not sent.
TEST_F(FeaturesService, TooManyRequestsWhileRefreshing) {
  auto svc = NewService();
  ASSERT_FALSE(svc->Sync(ctx_));
  // The sentinel is wrapped in another message, so the service has to find it through the chain of
  // causes and not by comparing the outer error.
  api_->integrationsErr = errors::Wrap("error getting integrations", vek::customerror::ErrTooManyRequests);
  api_->integrations = {{"int-2", "sentinelone"}};

  // Still cached: the old list is used, the other inputs are still fetched.
  ASSERT_FALSE(svc->Sync(ctx_));
  // The fake now offers int-2, so int-1 in the cache shows that the refused fetch neither
  // overwrote nor removed the entry.
  EXPECT_EQ(appCache_.Integration->Get(), (std::vector<c::IntegrationResponse>{{"int-1", "crowdstrike"}}));
  // Two calls after two reports: Sync fetches again even when the input is still cached. The
  // refused integrations fetch did not stop the fetches after it.
  EXPECT_EQ(api_->extendedFactorCalls, 2);
  EXPECT_EQ(api_->preferredAppCalls, 2);
  EXPECT_EQ(Sends(), 2u);

  // One second past the lifetime of the cloud's lists. The refresh again tolerates the refusal,
  // but this time there is no old integrations list to fall back on.
  Advance(c::kCloudLifetime + 1s);
  auto err = svc->Sync(ctx_);
  ASSERT_TRUE(err);
  // The prefix tells the stage: "checking" means the record could not be built from the cache,
  // whereas a failed fetch gives "error fetching features".
  EXPECT_EQ(err.Message(), "error checking features, err: integrations: feature inputs not cached yet");
  EXPECT_TRUE(err.Is(vek::features::ErrFeatureInputsNotCached));
  EXPECT_EQ(Sends(), 2u);
  EXPECT_FALSE(appCache_.Integration->Get());
  // The extended factors and preferred apps were fetched afresh.
  EXPECT_EQ(api_->extendedFactorCalls, 3);
  EXPECT_TRUE(appCache_.ExtendedFactor->Get());
}

// A too-many-requests answer to the report is success with nothing recorded.
TEST_F(FeaturesService, TooManyRequestsToTheReport) {
  api_->sendFeaturesErr = errors::Wrap("error sending features", vek::customerror::ErrTooManyRequests);
  ASSERT_FALSE(NewService()->Sync(ctx_));
  // The fake counts the attempt even though it answers with an error, so one send does not mean
  // one accepted report.
  EXPECT_EQ(Sends(), 1u);
  // Neither checksum nor send time is stored, so the refused record is not taken as the last one
  // reported, and the next accepted report still counts as changed.
  EXPECT_FALSE(appCache_.Factor->Get());
  EXPECT_FALSE(appCache_.API->Get());
  EXPECT_TRUE(broadcaster_->Events().empty());
  EXPECT_TRUE(logs_.Find("vek-admind.log", "features sent successfully").is_null());

  // Any other failure is reported, also with nothing recorded.
  api_->sendFeaturesErr = vek::customerror::NewAPIError("https://cloud/features", 500, "boom");
  auto err = NewService()->Sync(ctx_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error sending features, err: ")) << err.Message();
  // The typed error must remain reachable under the added prefix, so that callers can still get at
  // the API error.
  EXPECT_TRUE(err.As<vek::customerror::APIError>());
  EXPECT_FALSE(appCache_.Factor->Get());
  EXPECT_TRUE(broadcaster_->Events().empty());
}

// A failed fetch names its input, keeps its cause and stops the refresh.
TEST_F(FeaturesService, FetchFailureNamesInputAndStops) {
  // The three counts pin the order of fetching: integrations, extended factors, preferred apps. A
  // failure at the second input gives 1, 1, 0, because the third is then never asked for.
  struct Case {
    std::string want;
    std::function<void(testutil::FakeFeaturesAPI&)> fail;
    int integrationCalls, extendedCalls, preferredCalls;
  } cases[] = {
      {"error fetching integrations: ", [](auto& a) { a.integrationsErr = vek::customerror::NewAPIError("u", 500, "x"); },
       1, 0, 0},
      {"error fetching extended factors: ",
       [](auto& a) { a.extendedFactorsErr = vek::customerror::NewAPIError("u", 500, "x"); }, 1, 1, 0},
      {"error fetching preferred apps: ",
       [](auto& a) { a.preferredAppsErr = vek::customerror::NewAPIError("u", 500, "x"); }, 1, 1, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    // A new fake starts its counters at zero. The cache is kept from case to case, yet
    // integrations is still fetched once in each, because Sync does not settle for the cached
    // value.
    api_ = std::make_shared<testutil::FakeFeaturesAPI>();
    tc.fail(*api_);
    auto err = NewService()->Sync(ctx_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("error fetching features, err: " + tc.want)) << err.Message();
    EXPECT_TRUE(err.As<vek::customerror::APIError>());
    // A failed fetch must not look like a missing input, which has its own sentinel.
    EXPECT_FALSE(err.Is(vek::features::ErrFeatureInputsNotCached));
    EXPECT_EQ(api_->integrationCalls, tc.integrationCalls);
    EXPECT_EQ(api_->extendedFactorCalls, tc.extendedCalls);
    EXPECT_EQ(api_->preferredAppCalls, tc.preferredCalls);
    EXPECT_EQ(Sends(), 0u);
  }
}

// Without force a cached input is not fetched again; each fetch is logged on
// the main log (with force) and on the features log (with the value).
TEST_F(FeaturesService, RefreshFetchesMissingOrForced) {
  auto svc = NewService();
  ASSERT_FALSE(svc->RefreshCache(ctx_, false));
  // The second call finds all three inputs cached, so the counts below stay at 1.
  ASSERT_FALSE(svc->RefreshCache(ctx_, false));
  EXPECT_EQ(api_->integrationCalls, 1);
  EXPECT_EQ(api_->extendedFactorCalls, 1);
  EXPECT_EQ(api_->preferredAppCalls, 1);
  EXPECT_EQ(appCache_.ExtendedFactor->Get(), api_->extendedFactors);
  EXPECT_EQ(appCache_.PreferredApp->Get(), api_->preferredApps);

  // Dropping one input shows that each is judged by itself: preferred apps is fetched a second
  // time while integrations stays at 1.
  appCache_.PreferredApp->Delete();
  ASSERT_FALSE(svc->RefreshCache(ctx_, false));
  EXPECT_EQ(api_->integrationCalls, 1);
  EXPECT_EQ(api_->preferredAppCalls, 2);

  // With force the cached inputs are fetched again as well, taking integrations and extended
  // factors from 1 to 2.
  ASSERT_FALSE(svc->RefreshCache(ctx_, true));
  EXPECT_EQ(api_->integrationCalls, 2);
  EXPECT_EQ(api_->extendedFactorCalls, 2);

  // Pairs the two log messages of one fetch with the value the features log must carry.
  struct Line {
    std::string main, features;
    json::Value result;
  } lines[] = {
      {"fetched integrations from API and populated cache.", "fetched trust integrations",
       json::ToValue(api_->integrations)},
      {"fetched extended factors from API and populated cache.", "fetched extended factors",
       json::ToValue(api_->extendedFactors)},
      {"fetched preferred apps from API and populated cache.", "fetched preferred apps",
       json::ToValue(api_->preferredApps)},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.main);
    json::Value m = logs_.Find("vek-admind.log", l.main);
    EXPECT_EQ(m["level"], "debug");
    // Both unforced and forced fetches have been logged by now; false belongs to an entry from an
    // unforced one.
    EXPECT_EQ(m["force"], false);
    json::Value f = logs_.Find("features.log", l.features);
    EXPECT_EQ(f["level"], "debug");
    EXPECT_EQ(f["result"], l.result);
  }
}

// Get reads only the cache: a missing input fails with the sentinel, naming
// the first one missing, and the cloud is never asked.
TEST_F(FeaturesService, GetWithMissingInput) {
  auto svc = NewService();
  ASSERT_FALSE(svc->RefreshCache(ctx_, false));
  // The drops add up, since nothing is refilled between cases. By the third case all three inputs
  // are missing and integrations is the one named, so the cases run against the order of the
  // lookups: integrations, extended factors, preferred apps.
  struct Case {
    std::string want;
    std::function<void()> drop;
  } cases[] = {
      {"preferred app factors: feature inputs not cached yet", [&] { appCache_.PreferredApp->Delete(); }},
      {"extended factors: feature inputs not cached yet", [&] { appCache_.ExtendedFactor->Delete(); }},
      {"integrations: feature inputs not cached yet", [&] { appCache_.Integration->Delete(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    tc.drop();
    auto r = svc->Get(ctx_, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.want);
    EXPECT_TRUE(r.error().Is(vek::features::ErrFeatureInputsNotCached));
  }
  // The three calls are the ones made by the single refresh at the start, one for each input; none
  // of the failed Gets added to them.
  EXPECT_EQ(api_->integrationCalls + api_->extendedFactorCalls + api_->preferredAppCalls, 3);
}

// Without a valid reporting token Get fails before any posture check and Sync
// succeeds without asking the cloud.
TEST_F(FeaturesService, WithoutValidReportingToken) {
  for (const auto& tc : testutil::InvalidReportingTokens()) {
    SCOPED_TRACE(tc.name);
    testutil::TempDir d("features-token");
    tokens_ = testutil::NewTokenStore(d.path(), tc.token);
    posture_ = std::make_shared<FakePosture>();
    auto svc = NewService();
    // Refreshing does not need a reporting token. It is done first so that the failure of Get
    // below can come only from the token and not from a missing input.
    ASSERT_FALSE(svc->RefreshCache(ctx_, false));

    auto r = svc->Get(ctx_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no reporting token, skip checking features");
    EXPECT_TRUE(posture_->Calls().empty());
    EXPECT_EQ(logs_.Find("vek-admind.log", "no reporting token, skip checking features")["level"], "warn");

    // The fake cloud is shared by all the cases, so the count is compared with its value just
    // before Sync and not with zero.
    int fetches = api_->integrationCalls;
    EXPECT_FALSE(svc->Sync(ctx_));
    EXPECT_EQ(api_->integrationCalls, fetches);
    EXPECT_EQ(Sends(), 0u);
    EXPECT_TRUE(posture_->Calls().empty());
    EXPECT_EQ(logs_.Find("vek-admind.log", "no reporting token, skip sending features")["level"], "warn");
  }
}

// Asked for a report again and again without a reporting token (as any local
// user's application can through "features.send"), the service writes its
// warning once for the run and the count once the run is over, so that the
// earlier entries stay in the log; each request still succeeds.
TEST_F(FeaturesService, WithoutReportingTokenARunOfSyncsIsOneEntryAndItsCount) {
  // Puts the gap back to zero however the test ends, also when an ASSERT returns early. The gap is
  // set through a free function of the logger and not on this fixture, so it would otherwise stay
  // set for later tests.
  struct gapAtEnd {
    ~gapAtEnd() { vek::logger::SetEpisodeGap(std::chrono::nanoseconds::zero()); }
  } gapAtEnd;
  testutil::TempDir d("features-token");
  tokens_ = testutil::NewTokenStore(d.path(), "");
  auto svc = NewService();
  const std::string text = "no reporting token, skip sending features";
  // Matches the whole message, so the line with the repeat count, which begins with the same text,
  // is not counted as another warning.
  auto entries = [&](const std::string& msg) {
    std::vector<json::Value> out;
    for (auto& e : logs_.Entries("vek-admind.log"))
      if (e["msg"] == msg) out.push_back(e);
    return out;
  };

  // A gap much longer than the loop should take, so that the run is not ended by a pause between
  // two requests.
  vek::logger::SetEpisodeGap(std::chrono::minutes(1));
  // The first of the 2000 requests writes the warning and the other 1999 are only counted, which
  // is where the number in the count line comes from.
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(svc->Sync(ctx_)) << i;
  EXPECT_EQ(api_->integrationCalls, 0);
  EXPECT_EQ(Sends(), 0u);
  auto first = entries(text);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["level"], "warn");
  EXPECT_TRUE(first[0]["caller"].get<std::string>().starts_with("features/features.cpp:")) << first[0]["caller"];
  EXPECT_TRUE(entries(text + "; the last episode repeated 1999 more times").empty());

  // Closes the open run at once, so the count line is written without waiting out the minute.
  vek::logger::EndEpisodes();
  auto count = entries(text + "; the last episode repeated 1999 more times");
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0]["level"], "warn");
  EXPECT_EQ(count[0]["repeats"], 1999);
  // The count line must name the same place in the source as the warning it belongs to, although
  // it is written later.
  EXPECT_EQ(count[0]["caller"], first[0]["caller"]);

  // The next run begins with the entry again; with a short gap its count
  // follows by itself once no request came for the gap.
  vek::logger::SetEpisodeGap(std::chrono::seconds(1));
  // Two requests make one new warning and one repeat. Together with the warning of the first run
  // that gives two entries with the plain text.
  ASSERT_FALSE(svc->Sync(ctx_));
  ASSERT_FALSE(svc->Sync(ctx_));
  EXPECT_EQ(entries(text).size(), 2u);
  // Polls for up to 3000 times 10 ms, about 30 seconds, for a line due after a gap of one second.
  // The wide margin keeps a slow machine from failing the test, and the loop ends as soon as the
  // line appears.
  for (int i = 0; i < 3000 && entries(text + "; the last episode repeated 1 more times").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entries(text + "; the last episode repeated 1 more times").size(), 1u);
  EXPECT_EQ(entries(text).size(), 2u);
}

// Reports from several tasks at once share only the cache.
TEST_F(FeaturesService, ConcurrentSyncs) {
  auto svc = NewService();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        // The two tests look opposite but both count failures: Sync returns an error, Get a
        // Result. Threads add to an atomic counter and leave the assertion to the main thread.
        if (svc->Sync(ctx_)) ++failures;
        if (!svc->Get(ctx_, false)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with five reports each; unchanged records are sent too, so none of the 20 is left
  // out.
  EXPECT_EQ(Sends(), 20u);
  // The posture answers stay fixed, so the concurrent reports carry the same record and the first
  // one's checksum stands for whichever was stored last.
  EXPECT_EQ(appCache_.Factor->Get(), api_->featuresSent[0].Checksum(ctx_));
  // Only a lower bound: the cache starts without a checksum, so the first report counts as
  // changed, but the test does not fix how many others do so while the threads overlap.
  EXPECT_GE(broadcaster_->Events().size(), 1u);
}

// A command runner on which every tool fails to start.
class FailingExecutor final : public vek::cmdexec::CommandExecutor {
 public:
  Result<std::string> Execute(const context::Context&, const std::string& program,
                              const std::vector<std::string>&) const override {
    return Fail(errors::Errorf("command failed: exec: \"{}\": not found, stderr: ", program));
  }
};

// The real posture services over a host on which no tool runs.
vek::features::PostureServices PostureWithoutTools(vek::cache::AppCache appCache) {
  auto executor = std::make_shared<FailingExecutor>();
  auto platform = vek::system::NewService("/nonexistent/os-release");
  auto paths = vek::path::NewService("/nonexistent/home", platform);
  auto prefs = std::make_shared<vek::cmdexec::preference::preferenceManager>(executor, nullptr);
  return {
      vek::devicefeatures::NewService(
          vek::systeminfo::NewService(appCache, std::make_shared<vek::cmdexec::systeminfo::systemInfoManager>(executor)),
          std::make_shared<vek::cmdexec::autoupdate::autoUpdateManager>(executor, platform, prefs),
          std::make_shared<vek::cmdexec::encryption::encryptionManager>(executor),
          std::make_shared<vek::cmdexec::firewall::firewallManager>(executor, platform, prefs,
                                                                    "/nonexistent/ufw.conf")),
      vek::appdetector::NewService(platform, vek::cmdexec::process::NewManager(executor)),
      vek::filecheck::NewService(paths),
      vek::preference::NewService(platform, prefs, paths),
      vek::integrations::NewService(appCache, std::make_shared<vek::cmdexec::integrations::integrationsManager>(executor)),
  };
}

// The posture services when no tool runs: neutral answers; only the process
// list reports its failure.
TEST(PostureWithoutTools, NeutralAnswers) {
  auto ctx = context::Background();
  auto appCache = vek::cache::NewAppCache(std::make_shared<vek::cache::MemoryCache>(std::chrono::minutes(1), std::chrono::minutes(1)));
  auto posture = PostureWithoutTools(appCache);
  // An unknown system gives empty strings for its name, version and build, and the text "false"
  // for the seven flags; nothing in the answer tells that the tools failed.
  auto device = posture.deviceFeatures->Get(ctx, true);
  EXPECT_EQ(device, (vek::devicefeatures::DeviceFeatures{"", "", "", "false", "false", "false", "false", "false",
                                                         "false", "false"}));
  auto apps = posture.appDetector->ListRunningPreferredApps(ctx, {{"Editor", "editor", "linux"}});
  ASSERT_FALSE(apps);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message names the program, which the test leaves open.
  EXPECT_EQ(apps.error().Message().rfind("failed to list running processes: failed to list processes: command failed", 0), 0u)
      << apps.error().Message();
  auto files = posture.fileCheck->CheckFiles(ctx, {{"f1", "~", "x"}});
  ASSERT_TRUE(files);
  // A file that is not there keeps its entry, with an empty value and no error, so the id still
  // appears in the report.
  EXPECT_EQ(*files, (std::vector<vek::cache::FileCheck>{{"f1", ""}}));
  EXPECT_TRUE(posture.integrations->Get(ctx, {{"i", "crowdstrike"}}).empty());
  auto plist = posture.preference->CheckPlist(ctx, {{"p", "/", "x", "k"}});
  auto registry = posture.preference->CheckRegistry(ctx, {{"r", "HKLM", "x", "k"}});
  ASSERT_TRUE(plist);
  ASSERT_TRUE(registry);
  EXPECT_TRUE(plist->empty());
  EXPECT_TRUE(registry->empty());
}

// The report built when no tool runs: every yes/no value "false", no
// running application, the checked file without a digest.
TEST_F(FeaturesService, RecordWhenNoToolRuns) {
  auto svc = vek::features::NewService(api_, tokens_, appCache_, broadcaster_, PostureWithoutTools(appCache_));
  // The report still goes out: the failing process list costs its own entry and not the whole
  // record.
  ASSERT_FALSE(svc->Sync(ctx_));
  // Shows both kinds of nothing from real services: running_applications is [] because listing the
  // processes failed, while integrations, plist and registry are null because those checks
  // succeeded with nothing to give.
  EXPECT_EQ(SentJSON(0),
            R"({"running_applications":[],"os_name":"","os_version":"","os_build":"",)"
            R"("updates_check_enabled":"false","updates_download_enabled":"false","updates_install_enabled":"false",)"
            R"("updates_install_system_enabled":"false","updates_install_critical_enabled":"false",)"
            R"("firewall_enabled":"false","disk_encryption_enabled":"false","integration_identities":null,)"
            R"("file_check":[{"id":"f1","value":""}],"plist":null,"registry_key":null})");
}

}  // namespace
