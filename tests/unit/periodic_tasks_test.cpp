/*
 * Runs the periodic tasks of the admin service against recording fakes: the features report, the
 * trust tick, the inbox poll and the organisation configuration check. Most tests call a task
 * function directly on the test thread, so one call is one complete run and its effects can be
 * checked at once. The fakes note what they were asked before returning a preset error, which
 * separates a step that failed from one that was not reached. Decisions that leave no call behind
 * are checked through captured log lines. The last test starts real schedulers on threads and
 * checks their names, intervals and shutdown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "cmd/common/customerror/customerror.h"
#include "cmd/vek-admind/scheduler/tasks.h"
#include "tests/unit/eventually.h"
#include "tests/unit/log_capture.h"

namespace {

namespace sc = vek::scheduler;
namespace cache = vek::cache;
namespace velmora = vek::velmora;
namespace itp = vek::itp;
using namespace std::chrono_literals;
using vek::testutil::Eventually;

const context::Context kCtx = context::Background();

// ---- fakes of the services the tasks call ----

class FakeTokens final : public vek::config::TokenManager {
 public:
  vek::config::Tokens tokens{"reporting-token", "access-token"};
  // Independent of the token text, so a test can pair a present token with an invalid state, or an
  // empty token with a valid one. The tasks differ in which of the two they look at.
  bool valid = true;
  vek::config::Tokens GetTokens() const override { return tokens; }
  bool IsReportingTokenValid() const override { return valid; }
  errors::Error Load() override { return {}; }
  void OnReportingTokenChanged(vek::config::TokenChangeCallback) override {}
  errors::Error SetAccessToken(const context::Context&, const std::string&) override { return {}; }
  errors::Error SetReportingToken(const context::Context&, const std::string&) override { return {}; }
};

class FakeAdminConfig final : public vek::config::AdminConfigManager {
 public:
  vek::config::AdminConfig cfg;
  // Not empty by default, since the features report and the trust tick skip their work without
  // this URL.
  FakeAdminConfig() { cfg.helmDeckUrl = "https://helm.example.test"; }
  vek::config::AdminConfig Get() override { return cfg; }
  errors::Error Load() override { return {}; }
  std::string RegistrationTrustProviderURL() override { return ""; }
  std::string ResourceBin() override { return ""; }
  errors::Error SetConfig(vek::config::AdminConfig) override { return {}; }
  void SetProxy(const context::Context&, const std::string&) override {}
  void SetRegistrationTrustProviderURL(const std::string&) override {}
  void SetResourceBin(const std::string&) override {}
  errors::Error SetSnFallback(vek::config::FetchMethod) override { return {}; }
  errors::Error SetURLFilteringCertificates(std::vector<vek::config::CertificateConfig>) override { return {}; }
  errors::Error SetVersion(const std::string&) override { return {}; }
};

class FakeMDM final : public vek::config::MDMConfigManager {
 public:
  vek::config::mdmConfig Get() override { return {}; }
  // The features scheduler takes its interval from here; the last test expects these 60 minutes
  // back.
  int64_t GetReportingIntervalMinutes() override { return 60; }
  errors::Error Load() override { return {}; }
};

// The OS version is the one variable part. Changing it from "12" to "13" gives features with
// another checksum, which the trust tick treats as a change.
cache::Features SomeFeatures(std::string os = "12") {
  cache::Features f;
  f.os_name = "Debian GNU/Linux";
  f.os_version = std::move(os);
  f.firewall_enabled = "true";
  return f;
}

class FakeFeatures final : public vek::features::Service {
 public:
  cache::Features features = SomeFeatures();
  // Separate errors, so a test can fail the refresh and the collection independently and see at
  // which step the tick stops.
  errors::Error getErr, refreshErr, syncErr;
  // One entry per call, holding the force flag. An empty vector means the method was not called,
  // and a single false means one call without force.
  std::vector<bool> getForce, refreshForce;
  std::atomic<int> syncs{0};

  Result<cache::Features> Get(const context::Context&, bool force) override {
    getForce.push_back(force);
    if (getErr) return Fail(getErr);
    return features;
  }
  errors::Error RefreshCache(const context::Context&, bool force) override {
    refreshForce.push_back(force);
    return refreshErr;
  }
  errors::Error Sync(const context::Context&) override {
    syncs++;
    return syncErr;
  }
};

class FakeFeaturesAPI final : public velmora::FeaturesAPI {
 public:
  errors::Error sendErr;
  std::vector<cache::Features> sent;
  Result<cache::ExtendedFactorResponse> GetExtendedFactors(const context::Context&) override { return {}; }
  Result<std::vector<cache::IntegrationResponse>> GetIntegrations(const context::Context&) override {
    return std::vector<cache::IntegrationResponse>{};
  }
  Result<std::vector<cache::PreferredAppResponse>> GetPreferredApps(const context::Context&) override {
    return std::vector<cache::PreferredAppResponse>{};
  }
  errors::Error SendAppVersion(const context::Context&, const std::string&) override { return {}; }
  errors::Error SendFeatures(const context::Context&, const cache::Features& f) override {
    // Recorded before sendErr is returned, so sent counts attempts, not successes. A failed send
    // followed by a good one leaves two entries.
    sent.push_back(f);
    return sendErr;
  }
};

class FakeInbox final : public velmora::InboxAPI {
 public:
  // Held as a Result so that a test can assign either a value or a Fail without a separate error
  // member.
  Result<velmora::InboxRes> inbox = velmora::InboxRes{};
  Result<velmora::GetScriptRes> script = velmora::GetScriptRes{"https://upload.example.test/x", ""};
  errors::Error postErr;
  int gets = 0;
  std::vector<std::string> scriptEndpoints;
  std::vector<velmora::InboxResponse> posted;
  Result<velmora::InboxRes> GetInbox(const context::Context&) override {
    gets++;
    return inbox;
  }
  Result<velmora::GetScriptRes> GetScript(const context::Context&, const std::string& endpoint) override {
    scriptEndpoints.push_back(endpoint);
    return script;
  }
  errors::Error PostResponse(const context::Context&, const velmora::InboxResponse& r) override {
    // Recorded even when postErr is set: an answer that could not be delivered still shows up in
    // posted.
    posted.push_back(r);
    return postErr;
  }
};

class FakeITP final : public itp::Service {
 public:
  errors::Error configureErr;
  std::vector<itp::ConfigureRequest> configured;
  // Atomic because a scheduler's own thread raises it in the last test while the test thread reads
  // it.
  std::atomic<int> forwards{0};
  Result<itp::ConfigureResponse> Configure(const context::Context&, const itp::ConfigureRequest& req) override {
    // A rejected request is kept as well, so tests that fail a configuration clear this list
    // before counting the next run.
    configured.push_back(req);
    if (configureErr) return Fail(configureErr);
    return itp::ConfigureResponse{};
  }
  Result<itp::VEKProxyStatusResponse> ConfigureVEKProxy(const context::Context&, const itp::VEKProxyConfig&) override {
    return itp::VEKProxyStatusResponse{};
  }
  errors::Error EnableVEKProxy(const context::Context&) override { return {}; }
  void ForwardVantorsAndExcludeDomains(const context::Context&) override { forwards++; }
  errors::Error Remove(const context::Context&, const itp::RemoveRequest&) override { return {}; }
  errors::Error RemoveITP(const context::Context&, const itp::RemoveRequest&) override { return {}; }
  errors::Error RemoveVEKProxy(const context::Context&) override { return {}; }
};

class FakeDiagnostics final : public vek::diagnostics::Service {
 public:
  errors::Error err;
  int runs = 0;
  errors::Error Run(const context::Context&) override {
    runs++;
    return err;
  }
};

class FakeArchive final : public vek::archive::Service {
 public:
  errors::Error err;
  std::vector<std::string> urls;
  errors::Error Upload(const context::Context&, const std::string& url) override {
    urls.push_back(url);
    return err;
  }
};

// Behaves like a small store: a successful Update becomes what Get returns, so the next check
// compares against it. With updateErr set, the attempt is noted but the old details stay, and a
// later check would find the same difference again.
class FakeOrgStore final : public vek::config::ITpOrgConfigManager {
 public:
  cache::OrgConfigDetails stored;
  errors::Error updateErr;
  std::vector<cache::OrgConfigDetails> updates;
  cache::OrgConfigDetails Get() override { return stored; }
  errors::Error Load() override { return {}; }
  errors::Error Update(const cache::OrgConfigDetails& d) override {
    updates.push_back(d);
    if (updateErr) return updateErr;
    stored = d;
    return {};
  }
};

// Hands out details whatever the flag says and notes the flag, so a test can prove that the task
// asked for a forced fetch.
class FakeOrgService final : public vek::org::Service {
 public:
  Result<cache::OrgConfigDetails> details = cache::OrgConfigDetails{};
  std::vector<bool> force;
  Result<cache::OrgConfigDetails> GetConfigDetails(const context::Context&, bool f) override {
    force.push_back(f);
    return details;
  }
};

class FakeVersion final : public vek::version::Service {
 public:
  bool isNew = false;
  errors::Error syncErr;
  int syncs = 0;
  std::string Get(const context::Context&) override { return "4.5.0"; }
  bool IsNewVersion(const context::Context&) override { return isNew; }
  void Send(const context::Context&) override {}
  errors::Error Sync(const context::Context&) override {
    syncs++;
    // A successful sync ends the upgrade state, so the next IsNewVersion is false. A failed one
    // leaves it set and the upgrade would be seen again.
    if (!syncErr) isNew = false;
    return syncErr;
  }
};

class FakeScheduler final : public sc::Scheduler {
 public:
  std::vector<std::chrono::nanoseconds> intervals;
  void Start(const context::Context&) override {}
  void Stop(const context::Context&) override {}
  // Records the requested interval instead of applying it. The inbox task gets this object as the
  // scheduler it runs under.
  void UpdateInterval(const context::Context&, std::chrono::nanoseconds d) override { intervals.push_back(d); }
};

// ---- features report and trust tick ----

class FeaturesTaskTest : public ::testing::Test {
 protected:
  // A real cache on its default clock. The tests don't wait for entries to expire; they delete or
  // flush them to reach the same state.
  FeaturesTaskTest() : app_(cache::NewAppCache(std::make_shared<cache::MemoryCache>(cache::kDefaultLifetime, 1h))) {}

  // Makes the three inputs count as cached. Their values are empty, but what the tick looks for is
  // whether an entry is present. With one of them absent it refreshes first.
  void FillInputs() {
    app_.Integration->Set({});
    app_.ExtendedFactor->Set({});
    app_.PreferredApp->Set({});
  }
  void Tick() { sc::trustTickTask(kCtx, tokens_, admin_, app_, features_, api_); }

  vek::testutil::LogCapture logs_;
  FakeTokens tokens_;
  FakeAdminConfig admin_;
  FakeFeatures features_;
  FakeFeaturesAPI api_;
  cache::AppCache app_;
};

TEST_F(FeaturesTaskTest, ReportsOnlyWithATokenAndAManagementURL) {
  struct Case {
    const char* name;
    bool valid;
    std::string url;
    bool reports;
  };
  // The first case must report, and the other two each lack one condition. Both tasks are run for
  // each case, since they check token and URL separately.
  for (const Case& c : {Case{"ok", true, "https://helm.example.test", true}, Case{"no token", false, "https://h", false},
                        Case{"no url", true, "", false}}) {
    SCOPED_TRACE(c.name);
    features_.syncs = 0;
    api_.sent.clear();
    // Removes the checksum and the rate-limit mark left by a reporting case. Without this, a later
    // case could send nothing merely because the features were unchanged. The flush also drops the
    // inputs, so they are filled again afterwards.
    app_.Cache->Flush();
    FillInputs();
    tokens_.valid = c.valid;
    admin_.cfg.helmDeckUrl = c.url;
    sc::featuresTask(kCtx, tokens_, admin_, features_);
    EXPECT_EQ(features_.syncs, c.reports ? 1 : 0);
    Tick();
    EXPECT_EQ(api_.sent.size(), c.reports ? 1u : 0u);
  }
  // Two of the three cases may not report, and logs_ collects over the whole loop, hence 2. The
  // message names only the token but is also logged when the URL is the part that is absent.
  EXPECT_EQ(logs_.With("No reporting token, failed to recalculate features. If this issue persists, ensure the "
                       "device is actively registered.")
                .size(),
            2u);
  EXPECT_EQ(logs_.With("No reporting token or helm deck URL, skipping trust tick.").size(), 2u);

  // The loop ended with an empty URL, so URL and token are restored first; otherwise the task
  // would stop before it reached the failing sync.
  features_.syncErr = errors::New("cloud down");
  admin_.cfg.helmDeckUrl = "https://helm.example.test";
  tokens_.valid = true;
  sc::featuresTask(kCtx, tokens_, admin_, features_);
  auto err = logs_.With("error sending features");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["error"], "cloud down");
}

TEST_F(FeaturesTaskTest, TrustTickSendsOnlyChangedFeaturesOutsideTheWindow) {
  FillInputs();
  // The cache holds neither a checksum nor a rate-limit mark, so the first tick sends. Success
  // then stores both, as the checks on Factor and API show.
  Tick();
  ASSERT_EQ(api_.sent.size(), 1u);
  EXPECT_EQ(features_.getForce, std::vector<bool>{false}) << "cached posture values may be used";
  EXPECT_TRUE(features_.refreshForce.empty()) << "every input was cached";
  EXPECT_EQ(app_.Factor->Get(), SomeFeatures().Checksum(kCtx));
  EXPECT_TRUE(app_.API->Get().has_value());
  EXPECT_TRUE(logs_.Has("Trust tick features sent successfully."));

  // Same features again: nothing is sent, whatever the window says.
  app_.API->Delete();
  // The window was opened by hand, so the unchanged checksum alone is what holds this send back.
  Tick();
  EXPECT_EQ(api_.sent.size(), 1u);
  EXPECT_TRUE(logs_.Has("Features have not changed, skipping send."));

  // Changed features within five minutes of a report: the window holds them back.
  features_.features = SomeFeatures("13");
  // An entry in API marks the window as active.
  app_.API->Set(1);
  Tick();
  EXPECT_EQ(api_.sent.size(), 1u);
  EXPECT_TRUE(logs_.Has("Device features have changed, score will update soon."));
  EXPECT_TRUE(logs_.Has("API rate-limit window active, skipping send."));

  // The window over: they go, and the new checksum is kept.
  app_.API->Delete();
  // Sending now also proves that the held-back tick did not store the checksum of version "13".
  // Had it done so, the change would look already reported and would be lost.
  Tick();
  ASSERT_EQ(api_.sent.size(), 2u);
  EXPECT_EQ(api_.sent[1].os_version, "13");
  EXPECT_EQ(app_.Factor->Get(), SomeFeatures("13").Checksum(kCtx));

  // The checksum item expired (61 minutes): the same features count as changed.
  app_.Factor->Delete();
  // The send just before set the window again, so it has to be removed too; otherwise this tick
  // would stop there and prove nothing about the missing checksum.
  app_.API->Delete();
  Tick();
  EXPECT_EQ(api_.sent.size(), 3u);
}

// A checksum or window mark kept after a failed send would block the retry: the first makes the
// features look unchanged, the second looks like a recent report.
TEST_F(FeaturesTaskTest, TrustTickFailuresRecordNothing) {
  struct Case {
    const char* name;
    errors::Error sendErr;
    const char* msg;
    const char* level;
  };
  // The 429 is wrapped in another error, so the task has to find it by walking the chain rather
  // than by comparing the outer error. It is logged as a warning, while a 500 is logged as an
  // error.
  for (const Case& c :
       {Case{"429 through the binding's wrapping", errors::Errorf("send features: {}", vek::customerror::ErrTooManyRequests),
             "SendFeatures rate-limited (429), will retry after cache window.", "warn"},
        Case{"other failure", vek::customerror::NewAPIError("https://h/features", 500, "{}"), "error sending features",
             "error"}}) {
    SCOPED_TRACE(c.name);
    // A capture of its own for each case, so that exactly one matching line can be required
    // without counting those of the case before.
    vek::testutil::LogCapture logs;
    app_.Cache->Flush();
    FillInputs();
    api_.sendErr = c.sendErr;
    api_.sent.clear();
    Tick();
    ASSERT_EQ(api_.sent.size(), 1u);
    auto line = logs.With(c.msg);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["level"], c.level);
    EXPECT_FALSE(app_.Factor->Get().has_value());
    EXPECT_FALSE(app_.API->Get().has_value());
    // The next tick tries again.
    api_.sendErr = {};
    Tick();
    // The failed attempt plus the retry make two. The retry goes out without any cache entry being
    // deleted, so the failure left nothing that holds it back.
    EXPECT_EQ(api_.sent.size(), 2u);
  }
}

TEST_F(FeaturesTaskTest, TrustTickRefreshesMissingInputsFirst) {
  // One input missing: a refresh without force, then the tick goes on.
  app_.Integration->Set({});
  // PreferredApp is left out on purpose. The fake refresh reports success without filling it, so
  // the send that follows shows that the tick relies on the result of the refresh and does not
  // check the inputs a second time.
  app_.ExtendedFactor->Set({});
  Tick();
  EXPECT_TRUE(logs_.Has("Missing features in cache, refreshing from API."));
  EXPECT_EQ(features_.refreshForce, std::vector<bool>{false});
  EXPECT_EQ(api_.sent.size(), 1u);

  // A failed refresh or collection stops the tick before any send.
  app_.Cache->Flush();
  features_.refreshErr = errors::New("no route");
  Tick();
  EXPECT_TRUE(logs_.Has("error refreshing features cache"));
  features_.refreshErr = {};
  // With the inputs present the refresh is not needed, so the tick gets as far as the collection,
  // which is the step meant to fail here.
  FillInputs();
  features_.getErr = errors::New("collector failed");
  Tick();
  EXPECT_TRUE(logs_.Has("error collecting features"));
  // Still the one send from the start. The flush removed the checksum and the window mark, so
  // neither could have held a send back: the two errors did.
  EXPECT_EQ(api_.sent.size(), 1u);
}

// ---- inbox ----

velmora::InboxResMessage Msg(std::string id, std::string type, std::string endpoint = "") {
  velmora::InboxResMessage m{std::move(id), std::move(type), std::nullopt};
  if (!endpoint.empty()) m.payload = velmora::InboxScriptPayload{std::move(endpoint)};
  return m;
}

class InboxTaskTest : public ::testing::Test {
 protected:
  // deps_ shares ownership of the same fakes the fixture keeps, so a test can change a fake after
  // this point and the next poll sees it.
  InboxTaskTest() {
    deps_.tokenManager = tokens_;
    deps_.inboxAPI = inbox_;
    deps_.itpService = itp_;
    deps_.pingState = ping_;
    deps_.diagnosticsService = diag_;
    deps_.archiveService = archive_;
  }
  // The default interval of 0 asks for no change, so tests about messages leave the polling
  // interval alone.
  void Inbox(std::vector<velmora::InboxResMessage> msgs, int64_t interval = 0) {
    inbox_->inbox = velmora::InboxRes{interval, std::move(msgs)};
  }
  void Poll() { sc::messageTask(kCtx, self_, deps_); }

  vek::testutil::LogCapture logs_;
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  std::shared_ptr<FakeInbox> inbox_ = std::make_shared<FakeInbox>();
  std::shared_ptr<FakeITP> itp_ = std::make_shared<FakeITP>();
  // Never pinged at this point, which the inbox task takes as the application being away.
  // Diagnostics may therefore run unless a test calls MarkPing.
  std::shared_ptr<vek::state::PingState> ping_ = vek::state::NewPingState(1h);
  std::shared_ptr<FakeDiagnostics> diag_ = std::make_shared<FakeDiagnostics>();
  std::shared_ptr<FakeArchive> archive_ = std::make_shared<FakeArchive>();
  sc::MessageTaskDeps deps_;
  FakeScheduler self_;
};

TEST_F(InboxTaskTest, PollingIntervalFromTheCloud) {
  struct Case {
    int64_t seconds;
    std::optional<std::chrono::nanoseconds> applied;
    bool floored;
  };
  // A positive value is applied but raised to at least 30 seconds: 60 stays 60s, 1 becomes 30s
  // with a warning, and exactly 30 passes without one. 0 and -5 count as no value given; they
  // neither change the interval nor warn.
  for (const Case& c : {Case{60, 60s, false}, Case{0, std::nullopt, false}, Case{-5, std::nullopt, false},
                        Case{1, 30s, true}, Case{30, 30s, false}}) {
    SCOPED_TRACE(c.seconds);
    vek::testutil::LogCapture logs;
    self_.intervals.clear();
    Inbox({}, c.seconds);
    Poll();
    if (c.applied) {
      EXPECT_EQ(self_.intervals, std::vector<std::chrono::nanoseconds>{*c.applied});
    } else {
      EXPECT_TRUE(self_.intervals.empty());
    }
    auto warn = logs.With("inbox polling interval too short, using the minimum");
    ASSERT_EQ(warn.size(), c.floored ? 1u : 0u);
    if (c.floored) {
      EXPECT_EQ(warn[0]["level"], "warn");
      // Both numbers are logged in seconds: 1 received, 30 applied.
      EXPECT_DOUBLE_EQ(warn[0]["received"].get<double>(), 1.0);
      EXPECT_DOUBLE_EQ(warn[0]["applied"].get<double>(), 30.0);
    }
    // The inbox is empty in each case, so the interval is handled even when there is no message to
    // process.
    EXPECT_TRUE(logs.Has("no messages found"));
  }
}

TEST_F(InboxTaskTest, NoTokenOrNoInboxStopsTheRun) {
  tokens_->tokens.reporting.clear();
  // Validity is set to true while the text is empty, which shows that the emptiness stops the poll
  // before GetInbox.
  tokens_->valid = true;
  Poll();
  EXPECT_EQ(inbox_->gets, 0);
  EXPECT_TRUE(logs_.Has("reporting token is not set"));

  // An expired token still polls: only an empty one stops.
  tokens_->tokens.reporting = "expired";
  tokens_->valid = false;
  // The poll gets as far as the inbox with an invalid token and then fails. No interval is
  // applied, since there is no answer to take one from.
  inbox_->inbox = Fail(errors::New("timeout"));
  Poll();
  EXPECT_EQ(inbox_->gets, 1);
  auto warn = logs_.With("failed to get inbox");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "timeout");
  EXPECT_TRUE(self_.intervals.empty());
}

TEST_F(InboxTaskTest, ThreatProfileIsConfiguredAndAnsweredOnce) {
  // Two messages of the same type and one that differs in upper case. Only the first exact match
  // is handled, so t1 is configured and answered, while t2 and x get no answer in this run.
  Inbox({Msg("t1", "threat_profile"), Msg("t2", "threat_profile"), Msg("x", "Threat_Profile")});
  Poll();
  ASSERT_EQ(itp_->configured.size(), 1u);
  EXPECT_EQ(itp_->configured[0], (itp::ConfigureRequest{false, false}));
  ASSERT_EQ(inbox_->posted.size(), 1u);
  EXPECT_EQ(inbox_->posted[0].message_id, "t1");
  // Just the third member is set; the two optional ones stay unset, so the answer makes no
  // statement about a diagnostics upload.
  EXPECT_EQ(inbox_->posted[0].message_response, (velmora::MessageResponse{std::nullopt, std::nullopt, true}));
  EXPECT_TRUE(logs_.Has("inbox response posted successfully"));
  // After a successful threat profile the same run goes on to look for a diagnostic. Finding none
  // is logged and is not a failure of the run.
  EXPECT_TRUE(logs_.Has("failed to get device diagnostics message"));
}

TEST_F(InboxTaskTest, AFailedThreatProfileLeavesTheDiagnosticForLater) {
  // The diagnostic comes first in the inbox, yet the threat profile is handled before it: the
  // order follows the type, not the position. The application is away here, so only the failure
  // can explain why no diagnostic runs.
  Inbox({Msg("d1", "device_diagnostic"), Msg("t1", "threat_profile")});
  for (const char* step : {"configure", "post"}) {
    SCOPED_TRACE(step);
    vek::testutil::LogCapture logs;
    itp_->configureErr = std::string(step) == "configure" ? errors::New("wgs down") : errors::Error{};
    inbox_->postErr = std::string(step) == "post" ? errors::New("cloud down") : errors::Error{};
    inbox_->posted.clear();
    Poll();
    EXPECT_TRUE(logs.Has(std::string(step) == "configure" ? "failed to configure itp" : "failed to post response"));
    EXPECT_EQ(diag_->runs, 0) << "diagnostics skipped this run";
    // A failed configuration must not be answered, so nothing is posted. In the second step the
    // answer was attempted and refused, which the fake still counts as one.
    EXPECT_EQ(inbox_->posted.size(), std::string(step) == "configure" ? 0u : 1u);
  }
}

TEST_F(InboxTaskTest, DiagnosticWaitsUntilTheApplicationIsAway) {
  Inbox({Msg("d1", "device_diagnostic", "/scripts/7")});
  // A fresh ping means the application is in use. The diagnostic is then neither run nor answered.
  ping_->MarkPing();
  Poll();
  EXPECT_TRUE(logs_.Has("failed to get threat profile message"));
  EXPECT_EQ(diag_->runs, 0);
  EXPECT_TRUE(inbox_->posted.empty());

  // The application silent for over an hour (a fresh state was never pinged).
  deps_.pingState = vek::state::NewPingState(1h);
  Poll();
  EXPECT_EQ(diag_->runs, 1);
  // The path of the data: the endpoint in the message goes to GetScript, the URL that returns goes
  // to the archive, and the upload's outcome goes into the answer for d1.
  EXPECT_EQ(inbox_->scriptEndpoints, std::vector<std::string>{"/scripts/7"});
  EXPECT_EQ(archive_->urls, std::vector<std::string>{"https://upload.example.test/x"});
  ASSERT_EQ(inbox_->posted.size(), 1u);
  EXPECT_EQ(inbox_->posted[0].message_id, "d1");
  EXPECT_EQ(inbox_->posted[0].message_response.diagnostics_upload_success, true);
  EXPECT_EQ(inbox_->posted[0].message_response.dns_filter_applied, std::nullopt);
}

TEST_F(InboxTaskTest, DiagnosticFailuresStillAnswer) {
  struct Case {
    const char* name;
    std::string endpoint;
    bool diagFails, scriptFails, uploadFails;
    std::string url;
    std::vector<const char*> errors;
  };
  // Whatever fails, the handler carries on to the upload and posts one answer. Without a payload,
  // or when the script call fails, the upload gets an empty URL; failed diagnostics still upload
  // to the script's URL. Just the last case reports false, because the flag follows the upload
  // alone.
  for (const Case& c : {
           Case{"no payload", "", false, false, false, "", {}},
           Case{"diagnostics fail", "/s", true, false, false, "https://upload.example.test/x", {"failed to run diagnostics"}},
           Case{"script fails", "/s", false, true, false, "", {"failed to get script"}},
           Case{"upload fails", "/s", false, false, true, "https://upload.example.test/x", {"failed to upload script"}},
       }) {
    SCOPED_TRACE(c.name);
    vek::testutil::LogCapture logs;
    FakeInbox inbox;
    FakeDiagnostics diag;
    FakeArchive archive;
    diag.err = c.diagFails ? errors::New("tool missing") : errors::Error{};
    if (c.scriptFails) inbox.script = Fail(errors::New("404"));
    archive.err = c.uploadFails ? errors::New("upload archive: 403") : errors::Error{};
    // Called directly rather than through a poll, so neither the token nor the ping state plays a
    // part.
    sc::handleDeviceDiagnosticsMessage(kCtx, Msg("d", "device_diagnostic", c.endpoint), inbox, diag, archive);
    EXPECT_EQ(diag.runs, 1);
    EXPECT_EQ(archive.urls, std::vector<std::string>{c.url}) << "an empty URL lets the archive ask the cloud";
    ASSERT_EQ(inbox.posted.size(), 1u);
    EXPECT_EQ(inbox.posted[0].message_response.diagnostics_upload_success, !c.uploadFails);
    for (const char* e : c.errors) EXPECT_TRUE(logs.Has(e)) << e;
  }
}

TEST(GetMessageByType, FirstExactMatch) {
  // The first entry has the wanted type as its prefix, which guards against a prefix or substring
  // match. Of the two exact ones, the earlier, "b", wins.
  velmora::InboxRes inbox{0, std::vector{Msg("a", "threat_profilex"), Msg("b", "threat_profile"),
                                         Msg("c", "threat_profile")}};
  auto m = sc::getMessageByType("threat_profile", inbox);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id, "b");
  auto none = sc::getMessageByType("device_diagnostic", inbox);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "message not found");
  EXPECT_FALSE(sc::getMessageByType("threat_profile", velmora::InboxRes{}));
}

// ---- organisation configuration ----

cache::OrgConfigDetails OrgConfig(bool dnsFilter, std::optional<bool> reverse = std::nullopt) {
  cache::OrgConfigDetails d;
  d.dns_filter_config.is_dnsfilter_enabled = dnsFilter;
  d.reverse_dtv = reverse;
  return d;
}

class OrgConfigTaskTest : public ::testing::Test {
 protected:
  // Passes no tunnel service, so these checks configure without a readiness probe. The test that
  // needs one calls the task itself.
  void Check() { sc::checkForConfigChanges(kCtx, store_, version_, org_, tokens_, itp_); }

  vek::testutil::LogCapture logs_;
  FakeOrgStore store_;
  FakeVersion version_;
  FakeOrgService org_;
  FakeTokens tokens_;
  FakeITP itp_;
};

TEST_F(OrgConfigTaskTest, ChangesConfigureITP) {
  struct Case {
    const char* name;
    cache::OrgConfigDetails stored, fetched;
    bool newVersion;
    std::optional<itp::ConfigureRequest> configured;
  };
  // The first request member repeats newVersion. The second is true only when DNS filtering goes
  // from off to on: off to on gives {false, true}, on to off gives {false, false}. An upgrade
  // configures even if the details are equal, and on to on then gives {true, false}. An unset
  // optional turning into false is a change as well, but not a switch-on.
  for (const Case& c : {
           Case{"unchanged", OrgConfig(true), OrgConfig(true), false, std::nullopt},
           Case{"dns filtering switched on", OrgConfig(false), OrgConfig(true), false, itp::ConfigureRequest{false, true}},
           Case{"dns filtering switched off", OrgConfig(true), OrgConfig(false), false, itp::ConfigureRequest{false, false}},
           Case{"optional member appears", OrgConfig(false), OrgConfig(false, false), false,
                itp::ConfigureRequest{false, false}},
           Case{"upgrade, unchanged", OrgConfig(true), OrgConfig(true), true, itp::ConfigureRequest{true, false}},
           Case{"upgrade with dns filtering switched on", OrgConfig(false), OrgConfig(true), true,
                itp::ConfigureRequest{true, true}},
       }) {
    SCOPED_TRACE(c.name);
    vek::testutil::LogCapture logs;
    // A new store drops the updates of the previous case, so the count below belongs to this one.
    store_ = FakeOrgStore{};
    store_.stored = c.stored;
    org_.details = c.fetched;
    org_.force.clear();
    version_.isNew = c.newVersion;
    version_.syncs = 0;
    itp_.configured.clear();
    Check();
    // The check asks past the cached copy; a cached answer could hide a change for as long as it
    // lives.
    EXPECT_EQ(org_.force, std::vector<bool>{true});
    if (!c.configured) {
      EXPECT_TRUE(itp_.configured.empty());
      EXPECT_TRUE(store_.updates.empty());
      EXPECT_TRUE(logs.Entries().empty()) << "an unchanged configuration logs nothing";
      continue;
    }
    ASSERT_EQ(itp_.configured.size(), 1u);
    EXPECT_EQ(itp_.configured[0], *c.configured);
    ASSERT_EQ(store_.updates.size(), 1u);
    // The fetched details replace the stored ones, so the same configuration is not seen as a
    // change on the next check.
    EXPECT_TRUE(store_.stored == c.fetched);
    // The version is synced only for an upgrade. A plain configuration change leaves it alone.
    EXPECT_EQ(version_.syncs, c.newVersion ? 1 : 0);
    EXPECT_TRUE(logs.Has(c.newVersion ? "new version detected, running ITP config"
                                      : "config change detected, running ITP config"));
  }
}

TEST_F(OrgConfigTaskTest, AFailedConfigurationStoresNothing) {
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade);
    // The new store has DNS filtering off and the fetch has it on, so both passes contain a
    // change; the second adds an upgrade.
    store_ = FakeOrgStore{};
    org_.details = OrgConfig(true);
    version_.isNew = upgrade;
    version_.syncs = 0;
    itp_.configureErr = errors::New("wgs down");
    Check();
    EXPECT_TRUE(store_.updates.empty());
    // Storing the details or syncing the version now would make the next check see nothing to do,
    // and the configuration would never be tried again.
    EXPECT_EQ(version_.syncs, 0);
    // The next run sees the same change again and applies it.
    itp_.configureErr = {};
    itp_.configured.clear();
    Check();
    ASSERT_EQ(itp_.configured.size(), 1u);
    EXPECT_EQ(itp_.configured[0].IsAppUpgrade, upgrade);
    EXPECT_EQ(store_.updates.size(), 1u);
  }
  // One failed check in each of the two passes; the retries add none.
  EXPECT_EQ(logs_.With("error configuring ITP").size(), 2u);
}

// The tunnel service answering the readiness probe, or not; each probe is
// recorded with the number of ITP configurations made before it.
class FakeWgsReadiness final : public vek::wgs::ConfigureAPI {
 public:
  // Both arguments are held by reference, so the vectors must outlive this object. It reads
  // configured at the time of the probe, not a copy taken at construction.
  FakeWgsReadiness(std::vector<std::string>& order, const std::vector<itp::ConfigureRequest>& configured)
      : order_(order), configured_(configured) {}
  errors::Error readyErr;
  errors::Error Configure(const context::Context&, const vek::wgs::BaseConfig&) override { return {}; }
  Result<vek::wgs::BaseConfig> Get(const context::Context&) override { return vek::wgs::BaseConfig{}; }
  errors::Error SendVantors(const context::Context&, const std::vector<std::string>&) override { return {}; }
  errors::Error SendExcludeDomains(const context::Context&, const velmora::ExcludeDomainsResponse&) override {
    return {};
  }
  errors::Error WaitUntilReady(const context::Context&) override {
    order_.push_back(configured_.empty() ? "wait" : "wait after configuring");
    return readyErr;
  }

 private:
  std::vector<std::string>& order_;
  const std::vector<itp::ConfigureRequest>& configured_;
};

TEST_F(OrgConfigTaskTest, ConfiguringWaitsForTheTunnelServiceFirst) {
  struct Case {
    const char* name;
    bool upgrade, changed, ready;
    std::vector<std::string> order;
  };
  // A configuration is preceded by one probe, and a probe that fails does not prevent it. When
  // nothing changed, neither happens and the order stays empty.
  for (const Case& c : {
           Case{"upgrade", true, false, true, {"wait", "configure"}},
           Case{"change", false, true, true, {"wait", "configure"}},
           Case{"tunnel service still down: tried all the same", false, true, false, {"wait", "configure"}},
           Case{"unchanged: nothing to wait for", false, false, true, {}},
       }) {
    SCOPED_TRACE(c.name);
    vek::testutil::LogCapture logs;
    std::vector<std::string> order;
    FakeWgsReadiness wgs(order, itp_.configured);
    if (!c.ready) wgs.readyErr = errors::New("connection refused");
    store_ = FakeOrgStore{};
    store_.stored = OrgConfig(false);
    org_.details = OrgConfig(c.changed);
    version_.isNew = c.upgrade;
    // Must be empty before the run: an entry left from the last case would make the fake record
    // "wait after configuring" even though the probe came first.
    itp_.configured.clear();
    sc::checkForConfigChanges(kCtx, store_, version_, org_, tokens_, itp_, &wgs);
    // These entries are added after the run, so their place in the vector proves nothing by
    // itself. The proof of the order is the text "wait", which the fake uses only while no
    // configuration has been made.
    for (size_t i = 0; i < itp_.configured.size(); i++) order.push_back("configure");
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(logs.Has("tunnel service not ready for the ITP config"), !c.ready);
  }
}

TEST_F(OrgConfigTaskTest, FailuresBeforeAndAfterConfiguring) {
  tokens_.valid = false;
  Check();
  EXPECT_TRUE(logs_.Has("reporting token is not valid"));
  // The token is checked before the fetch, so an invalid one causes no request to the organisation
  // service.
  EXPECT_TRUE(org_.force.empty());

  tokens_.valid = true;
  org_.details = Fail(errors::New("no route"));
  Check();
  EXPECT_TRUE(logs_.Has("error getting org config details"));
  EXPECT_TRUE(itp_.configured.empty());

  // Storing fails after an upgrade: both failures are logged, ITP stays applied.
  org_.details = OrgConfig(true);
  version_.isNew = true;
  // Both steps after the configuration fail here. Finding both messages shows that the first
  // failure does not keep the second step from being tried.
  version_.syncErr = errors::New("disk full");
  store_.updateErr = errors::New("disk full");
  Check();
  EXPECT_EQ(itp_.configured.size(), 1u);
  EXPECT_TRUE(logs_.Has("error syncing version"));
  EXPECT_TRUE(logs_.Has("error updating ITP org config"));
}

// ---- the schedulers the service starts ----

TEST(PeriodicSchedulers, RunAtStartUnderTheirNames) {
  // Taken before any scheduler exists, as the measure for the thread check after shutdown.
  size_t baseline = vek::testutil::ThreadCount();
  vek::testutil::LogCapture logs;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto itpService = std::make_shared<FakeITP>();
  auto tokens = std::make_shared<FakeTokens>();
  // The text is empty but the token stays valid, so the inbox poll ends early while the tasks that
  // ask for validity still go through.
  tokens->tokens.reporting.clear();
  auto platform = vek::system::NewService();
  sc::Options opts;
  // Passed to the trust tick alone, which fits the single "scheduler will start" line expected
  // below. The delay is short so that the first run arrives within the wait.
  opts.startDelay = 10ms;
  std::vector<std::shared_ptr<sc::Scheduler>> all = {
      sc::NewFeaturesScheduler(tokens, std::make_shared<FakeAdminConfig>(), std::make_shared<FakeMDM>(),
                               std::make_shared<FakeFeatures>(), platform),
      sc::NewTrustTickScheduler(tokens, std::make_shared<FakeAdminConfig>(),
                                cache::NewAppCache(std::make_shared<cache::MemoryCache>(cache::kDefaultLifetime, 1h)),
                                std::make_shared<FakeFeatures>(), std::make_shared<FakeFeaturesAPI>(), platform, opts),
      sc::NewMessageScheduler(tokens, std::make_shared<FakeInbox>(), itpService, vek::state::NewPingState(1h),
                              std::make_shared<FakeDiagnostics>(), std::make_shared<FakeArchive>(), platform),
      sc::NewITPOrgConfigScheduler(std::make_shared<FakeOrgStore>(), std::make_shared<FakeVersion>(),
                                   std::make_shared<FakeOrgService>(), tokens, itpService, nullptr, platform),
      sc::NewVantorScheduler(itpService, platform),
  };
  for (auto& s : all) s->Start(ctx);
  // Five schedulers, so five completed runs. The shortest interval is 5 minutes, so these are the
  // runs at start and not repeats.
  ASSERT_TRUE(Eventually([&] { return logs.With("scheduler completed").size() >= 5; }));
  cancel();
  // Releases the test's hold on the schedulers after the cancel, so that their threads can be gone
  // when the count is compared.
  all.clear();
  ASSERT_TRUE(Eventually([&] { return logs.With("stopping scheduler").size() >= 10; }));
  // The count may lag behind the log lines while threads finish, so it is polled rather than read
  // once.
  EXPECT_TRUE(Eventually([&] { return vek::testutil::ThreadCount() <= baseline; }));
  std::set<std::string> names;
  // A set, so the check is about which names occur and not about the order in which the threads
  // logged them.
  for (auto& e : logs.With("starting scheduler")) names.insert(e["scheduler"]);
  EXPECT_EQ(names, (std::set<std::string>{"features", "trustTick", "Inbox", "ITPOrgConfig", "Vantors"}));
  EXPECT_EQ(logs.With("scheduler will start").size(), 1u);
  // The Vantors scheduler ran once at start. The inbox and configuration schedulers share this
  // fake but do not forward.
  EXPECT_EQ(itpService->forwards, 1);
  for (auto& e : logs.With("starting scheduler")) {
    // The interval is logged in seconds: 3600 / 60 gives the 60 minutes of features, which come
    // from the fake MDM configuration. ITPOrgConfig is daily, 24 * 60 = 1440 minutes, and the
    // remaining two, Inbox and Vantors, fall to the final 15.
    double minutes = e["interval"].get<double>() / 60;
    std::string n = e["scheduler"];
    EXPECT_DOUBLE_EQ(minutes, n == "features"       ? 60
                              : n == "trustTick"    ? 5
                              : n == "ITPOrgConfig" ? 24 * 60
                                                    : 15)
        << n;
  }
}

}  // namespace
