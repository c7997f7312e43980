// The ITP service and its hosted-website proxy settings over fakes of the
// tunnel service's control client, the cloud bindings and the certificate
// service, with the real settings managers on temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fileutil/fileutil.h"
#include "cmd/common/customerror/customerror.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "tests/unit/eventually.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_util.h"

namespace {

using namespace std::chrono_literals;
namespace itp = vek::itp;
namespace wgs = vek::wgs;
namespace velmora = vek::velmora;
namespace fs = std::filesystem;
using vek::cache::OrgConfigDetails;
using vek::cache::URLFilterConfig;
using vek::testutil::Eventually;
using Strings = std::vector<std::string>;
using context::Context;

// A gate that a fake waits at until the test opens it.
class Gate {
 public:
  // The gate starts open, so tests that don't care about timing run through it. Closing it holds
  // back later callers of Pass() and leaves those already past it alone.
  void Close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    // The notification comes after the inner scope has released the mutex, so a woken thread can
    // take it at once. All waiters go through, since the gate stays open until Close().
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock l(mu_);
    // The count goes up before the wait, so a test that sees Waiting() == 1 knows a caller is held
    // here. With the gate open, the count rises and falls under one lock and the visit can't be
    // seen from outside.
    waiting_++;
    cv_.wait(l, [this] { return open_; });
    waiting_--;
  }
  int Waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// The tunnel service: keeps what was posted last, as the real one does.
class FakeWGS final : public wgs::ConfigureAPI {
 public:
  errors::Error Configure(const Context&, const wgs::BaseConfig& cfg) override {
    // fetch_add returns the earlier value, so anything but 0 means another call is still inside.
    // This happens before the mutex is taken, otherwise the fake's own lock would queue the
    // callers and hide the overlap. With a 20 ms postDelay, a second caller arriving during the
    // sleep reads 1 and sets the flag.
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(postDelay);
    std::lock_guard l(mu);
    inFlight.fetch_sub(1);
    // A POST is recorded before postErr is looked at, so PostCount() counts attempts, failed ones
    // included.
    posts.push_back(cfg);
    // The serialised form is kept as well because it shows key order and which optional fields are
    // left out or null.
    postedJSON.push_back(json::Dump(json::ToValue(cfg)));
    // A refused POST leaves current alone, so a later Get() still returns the last accepted
    // configuration.
    if (postErr) return postErr;
    current = cfg;
    return {};
  }
  Result<wgs::BaseConfig> Get(const Context&) override {
    // The gate is passed before the mutex is taken, so a held Get() doesn't block PostCount() or
    // Last() in the test.
    getGate.Pass();
    std::lock_guard l(mu);
    if (getErr) return Fail(getErr);
    return current;
  }
  errors::Error SendVantors(const Context&, const Strings& v) override {
    std::lock_guard l(mu);
    vantors.push_back(v);
    return {};
  }
  errors::Error SendExcludeDomains(const Context&, const velmora::ExcludeDomainsResponse& d) override {
    std::lock_guard l(mu);
    excludes.push_back(d);
    return {};
  }
  errors::Error WaitUntilReady(const Context&) override {
    readyWaits++;
    return {};
  }

  size_t PostCount() {
    std::lock_guard l(mu);
    return posts.size();
  }
  wgs::BaseConfig Last() {
    std::lock_guard l(mu);
    // Before the first POST this returns a default configuration, because back() on an empty
    // vector is undefined. Tests that must tell the two apart check PostCount() first.
    return posts.empty() ? wgs::BaseConfig{} : posts.back();
  }

  std::mutex mu;
  wgs::BaseConfig current;
  std::vector<wgs::BaseConfig> posts;
  std::vector<std::string> postedJSON;
  std::vector<Strings> vantors;
  std::vector<velmora::ExcludeDomainsResponse> excludes;
  // An empty error means success, so the fake accepts everything until a test fills one of these
  // in.
  errors::Error postErr, getErr;
  std::chrono::milliseconds postDelay{0};
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> readyWaits{0};
  Gate getGate;
};

class FakeITPAPI final : public velmora::ITPAPI {
 public:
  Result<velmora::DeviceRegisterResponse> DeviceRegister(const Context&) override {
    // The attempt is counted even when registerErr then refuses it.
    registers++;
    if (registerErr) return Fail(registerErr);
    return velmora::DeviceRegisterResponse{};
  }
  Result<velmora::VantorsResponse> GetVantors(const Context&) override {
    if (vantorErr) return Fail(vantorErr);
    return velmora::VantorsResponse{.vantor_address = Strings{"v1.example.net"}, .count = 1};
  }
  Result<velmora::ExcludeDomainsResponse> GetExcludeDomains(const Context&) override {
    return velmora::ExcludeDomainsResponse{.global_exclude_domains = Strings{"g.example"},
                                           .org_exclude_domains = Strings{"o.example"}};
  }
  errors::Error SetITPStatus(const Context&, bool enabled, const std::string& code) override {
    // A call held at this gate has not taken mu and has not been recorded yet, so a test can keep
    // one caller in the middle of a change and still read Statuses().
    statusGate.Pass();
    std::lock_guard l(mu);
    // The report is stored even when statusErr is returned, so an entry here means the cloud was
    // asked, not that it agreed.
    statuses.emplace_back(enabled, code);
    return statusErr;
  }
  std::vector<std::pair<bool, std::string>> Statuses() {
    std::lock_guard l(mu);
    return statuses;
  }

  std::mutex mu;
  std::atomic<int> registers{0};
  errors::Error registerErr, vantorErr, statusErr;
  std::vector<std::pair<bool, std::string>> statuses;
  Gate statusGate;
};

class FakeOrg final : public vek::org::Service {
 public:
  Result<OrgConfigDetails> GetConfigDetails(const Context&, bool force) override {
    std::lock_guard l(mu);
    calls++;
    // The flag is sticky: a single call without force turns it false for good. It starts true, so
    // it says something only together with at least one call.
    forced = forced && force;
    if (err) return Fail(err);
    return cfg;
  }
  std::mutex mu;
  OrgConfigDetails cfg;
  errors::Error err;
  int calls = 0;
  bool forced = true;
};

class FakeCertificates final : public vek::certificate::Service {
 public:
  errors::Error InstallSWGCertificate(const Context&, const std::string& hd, const std::string& org) override {
    installs.emplace_back(hd, org);
    return {};
  }
  Result<std::vector<vek::certificate::Config>> InstallSystemCertificates(const Context&, const std::string&,
                                                                           const std::string&) override {
    return std::vector<vek::certificate::Config>{};
  }
  errors::Error RemoveSystemCertificate(const Context&, const vek::certificate::Config& c) override {
    // The name is noted before the failure is decided, so removed lists the attempts in order,
    // including the one that failed.
    removed.push_back(c.cn);
    if (c.cn == failingCN) return errors::New("trust store busy");
    return {};
  }
  errors::Error SetCertificateSuppression(const Context&,
                                          const std::vector<vek::certificate::SuppressionConfig>&) override {
    return {};
  }
  std::vector<std::pair<std::string, std::string>> installs;
  Strings removed;
  std::string failingCN;
};

class FakeServices final : public velmora::ServicesAPI {
 public:
  Result<Strings> ListHostedWebServicesWithCorsEnabled(const Context&) override {
    calls++;
    // The exception is checked ahead of err and stands for a dependency that throws instead of
    // returning an error.
    if (throwIt) throw std::runtime_error("services exploded");
    if (err) return Fail(err);
    return sites;
  }
  Strings sites{"https://wiki.corp.example:443"};
  errors::Error err;
  bool throwIt = false;
  std::atomic<int> calls{0};
};

class FakeTokens final : public vek::config::TokenManager {
 public:
  vek::config::Tokens GetTokens() const override { return {"reporting", "access"}; }
  bool IsReportingTokenValid() const override { return valid; }
  errors::Error Load() override { return {}; }
  void OnReportingTokenChanged(vek::config::TokenChangeCallback) override {}
  errors::Error SetAccessToken(const Context&, const std::string&) override { return {}; }
  errors::Error SetReportingToken(const Context&, const std::string&) override { return {}; }
  std::atomic<bool> valid{true};
};

// Leaving url out gives an organisation with no URL filter section at all, which the service
// treats differently from a section that is present but switched off: the first deletes the stored
// PAC, the second keeps it.
OrgConfigDetails Org(bool dnsOn, std::optional<URLFilterConfig> url = std::nullopt) {
  OrgConfigDetails o;
  o.dns_filter_config.is_dnsfilter_enabled = dnsOn;
  o.dns_filter_config.external_device_id = "ext-1";
  o.dns_filter_config.nameservers = Strings{"198.51.100.53"};
  o.url_filter_config = std::move(url);
  o.trusted_networks_config.ssids = Strings{"office"};
  o.nrpt_config = true;
  return o;
}

URLFilterConfig URL(bool on, std::string listen = "127.0.0.1:9090") {
  return URLFilterConfig{.fwd_agent_address = "127.0.0.1:7070",
                         .is_url_filtering_enabled = on,
                         .local_listen_address = std::move(listen),
                         .pac = "function FindProxyForURL(u, h) { return \"DIRECT\"; }"};
}

// Sites({}) holds a list that is present and empty, whereas a plain VEKProxyConfig{} holds no
// list. The two do not compare equal, and the refresh tests depend on that.
wgs::VEKProxyConfig Sites(Strings s) { return wgs::VEKProxyConfig{.hosted_web_sites = std::move(s)}; }

// The fixture holds the fakes and the real settings managers, and Make() hands over whichever of
// them are current at that moment. A test that replaces a fake must therefore do so before calling
// Make(). A second Make() in the same test acts as a restart, because the files in the temporary
// directory stay.
class ItpService : public ::testing::Test {
 protected:
  void SetUp() override {
    admin = vek::config::NewAdminConfigManager((dir.path() / "vek-admind.json").string(), vek::system::NewService());
    vek::config::AdminConfig a;
    a.helmDeckUrl = "https://deck.example";
    a.orgId = "org-7";
    a.orgName = "Example Org";
    ASSERT_FALSE(admin->SetConfig(a));
    // Two CAs are stored so that tests can see whether the removal loop goes on to the second when
    // the first fails.
    ASSERT_FALSE(admin->SetURLFilteringCertificates({{.cn = "Root CA", .fingerprint = std::string(40, 'a'), .expiry = 1, .type = "root"},
                                  {.cn = "Mid CA", .fingerprint = std::string(40, 'b'), .expiry = 2,
                                   .type = "intermediate"}}));
    pac = vek::config::NewPACConfigManager(pacPath());
    enforcePath = (dir.path() / "enforce-proxy.json").string();
    wgsConfig = vek::config::NewWGSConfigManager((dir.path() / "vwgsconfig").string());
    // The default organisation has both DNS and URL filtering on; tests that need another one
    // overwrite cfg, which the fake reads at each call.
    org->cfg = Org(true, URL(true));
  }

  // The default delay of 150 ms takes the place of the hour that the test names speak of. Tests
  // that must see no re-enable pass a long delay such as 1h, or sleep past a short one and count
  // the POSTs again.
  std::shared_ptr<itp::Service> Make(std::chrono::nanoseconds reenableAfter = 150ms) {
    // The manager is built anew from enforcePath at each call. A test must set the path before
    // Make() and touch enforce only after it, or it would be working on a null or replaced
    // manager.
    enforce = vek::config::NewEnforceProxyConfigManager(enforcePath);
    return itp::NewService(itp::Deps{
        .itpAPI = itpAPI,
        .certificateService = certs,
        .adminConfigManager = admin,
        .tokenManager = tokens,
        .orgService = org,
        .pacConfigManager = pac,
        .enforceProxyConfigManager = enforce,
        .wgsConfigManager = wgsConfig,
        .wgsConfigureAPI = wgsAPI,
        .servicesAPI = services,
        .reenableStatePath = statePath(),
        .reenableAfter = reenableAfter,
    });
  }

  std::string pacPath() const { return (dir.path() / "proxy.pac").string(); }
  std::string statePath() const { return (dir.path() / "itp-reenable.json").string(); }
  // This writes the saved tunnel configuration by hand, since the fake tunnel service keeps its
  // state in memory and never writes this file. The same manager object is reloaded, so it works
  // both before and after Make().
  void SavedURLFilter(bool on) {
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before Load() reads it.
    std::ofstream(dir.path() / "vwgsconfig")
        << R"({"bconfig":{"is_dnsfilter_enabled":true,"url_filter_cfg":{"is_url_filter_enabled":)"
        << (on ? "true" : "false") << "}}}";
    ASSERT_FALSE(wgsConfig->Load());
  }
  void WriteState(const std::string& text) { std::ofstream(statePath()) << text; }
  // The deadline is wall-clock time in Unix milliseconds, which keeps its meaning across a
  // restart, unlike a steady clock. A negative d gives a deadline already past: -5min yields now
  // minus 300000 ms.
  static std::string DeadlineIn(std::chrono::milliseconds d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  (std::chrono::system_clock::now() + d).time_since_epoch())
                  .count();
    return R"({"deadlineUnixMs": )" + std::to_string(ms) + "}";
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the managers
  // that keep files in it.
  testutil::TempDir dir{"itp"};
  vek::testutil::LogCapture logs;
  std::shared_ptr<FakeWGS> wgsAPI = std::make_shared<FakeWGS>();
  std::shared_ptr<FakeITPAPI> itpAPI = std::make_shared<FakeITPAPI>();
  std::shared_ptr<FakeOrg> org = std::make_shared<FakeOrg>();
  std::shared_ptr<FakeCertificates> certs = std::make_shared<FakeCertificates>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<vek::config::AdminConfigManager> admin;
  std::shared_ptr<vek::config::PACConfigManager> pac;
  std::shared_ptr<vek::config::EnforceProxyConfigManager> enforce;
  std::shared_ptr<vek::config::WGSConfigManager> wgsConfig;
  std::string enforcePath;
  const Context ctx = context::Background();
};

// A wrong kind of error is reported as a test failure and gives -1, a value that no case expects,
// so the caller can carry on without a null check.
int64_t CodeOf(const errors::Error& err) {
  auto* se = err.As<vek::customerror::StructuredError>();
  if (!se) {
    ADD_FAILURE() << "not a structured error: " << err.Message();
    return -1;
  }
  EXPECT_EQ(se->Message(), "");
  // find() must return 0, which means the serialised data has to begin with errorCode and not
  // merely contain it.
  EXPECT_EQ(json::Dump(se->Data).find("{\"errorCode\":"), 0u) << json::Dump(se->Data);
  return se->Data.value("errorCode", int64_t{-1});
}

// ---- Configure ----

TEST_F(ItpService, ConfigureTurnsTheOrganisationIntoTheBaseConfiguration) {
  // The tunnel service already has a hosted-website section. Configure must carry it over, because
  // the POST replaces the whole configuration and would otherwise drop the sites.
  wgsAPI->current.vek_proxy_cfg = Sites({"https://a.example:443"});
  // Vantors are forwarded only if the saved flag is on, so without this line the check on vantors
  // below would fail.
  SavedURLFilter(true);
  auto svc = Make();
  auto r = svc->Configure(ctx, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->errorCode, 0);
  ASSERT_EQ(wgsAPI->PostCount(), 1u);
  // The full text is compared, so a new, missing or reordered key fails here. It also fixes how
  // empty values look: unset mac_addresses are written as null, not left out.
  EXPECT_EQ(wgsAPI->postedJSON[0],
            R"({"is_dnsfilter_enabled":true,"external_device_id":"ext-1","nameservers":["198.51.100.53"],)"
            R"("nrpt_config":true,"org_name":"Example Org","url_filter_cfg":{"is_url_filter_enabled":true,)"
            R"("url_for_pac":"http://127.0.0.1:8118/proxy.pac","local_listen_address":"127.0.0.1:9090",)"
            R"("fwd_agent_address":"127.0.0.1:7070"},"trusted_networks_config":{"mac_addresses":null,)"
            R"("ssids":["office"],"disable_service_tunnel":false,"disable_itp":false},)"
            R"("vek_proxy_cfg":{"hosted_web_sites":["https://a.example:443"]}})");
  // The organisation must be fetched with force on every call, so that a run works from fresh data
  // and not from a cached copy.
  EXPECT_TRUE(org->forced);
  EXPECT_EQ(testutil::ReadAll(pacPath()), org->cfg.url_filter_config->pac);
  EXPECT_EQ(itpAPI->Statuses(), (std::vector<std::pair<bool, std::string>>{{true, ""}}));
  EXPECT_EQ(wgsAPI->vantors, (std::vector<Strings>{{"v1.example.net"}}));
  EXPECT_EQ(wgsAPI->excludes.size(), 1u);
}

// Which answer a run gives and what it leaves behind, by organisation.
TEST_F(ItpService, ConfigureAnswersWhetherFilteringIsActuallyOn) {
  struct Case {
    const char* name;
    OrgConfigDetails org;
    int64_t code;
    bool pacStored;  // else deleted
    std::string urlForPAC;
  };
  // An empty resolver list and a null one are separate cases because the field is optional; both
  // must count as DNS filtering that can't work and give code 1.
  auto noServers = Org(true);
  noServers.dns_filter_config.nameservers = Strings{};
  auto nullServers = Org(true);
  nullServers.dns_filter_config.nameservers.reset();
  auto noDevice = Org(true);
  noDevice.dns_filter_config.external_device_id.clear();
  const Case cases[] = {
      {"both off, section present", Org(false, URL(false)), 1, true, ""},
      {"both off, no section", Org(false), 1, false, ""},
      {"DNS on, URL section off", Org(true, URL(false)), 0, true, ""},
      {"DNS on without resolvers", noServers, 1, false, ""},
      {"DNS on with null resolvers", nullServers, 1, false, ""},
      {"DNS on without a device id", noDevice, 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case restart the POST and status counts at zero. They are swapped in
    // before Make() so that the new service uses them.
    wgsAPI = std::make_shared<FakeWGS>();
    itpAPI = std::make_shared<FakeITPAPI>();
    // A PAC file exists before each run, so its absence afterwards proves that the run deleted it.
    ASSERT_FALSE(pac->Set("old pac"));
    org->cfg = c.org;
    auto r = Make()->Configure(ctx, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->errorCode, c.code);
    ASSERT_EQ(wgsAPI->PostCount(), 1u);
    const auto posted = wgsAPI->Last();
    EXPECT_EQ(posted.url_filter_cfg.is_url_filter_enabled, false);
    EXPECT_EQ(posted.url_filter_cfg.url_for_pac, c.urlForPAC);
    // With filtering off the two addresses are still present in what is posted. This differs from
    // the reset done by Remove, which leaves them out.
    EXPECT_TRUE(posted.url_filter_cfg.local_listen_address.has_value());
    EXPECT_TRUE(posted.url_filter_cfg.fwd_agent_address.has_value());
    EXPECT_EQ(fs::exists(pacPath()), c.pacStored);
    // Code 1 means filtering is not on, and then neither the enabled status nor the exclude
    // domains may be sent. DNS filtering alone is enough for code 0.
    if (c.code == 1) {
      EXPECT_TRUE(itpAPI->Statuses().empty());
      EXPECT_TRUE(wgsAPI->excludes.empty());
    } else {
      EXPECT_EQ(itpAPI->Statuses().size(), 1u);
    }
  }
}

TEST_F(ItpService, URLFilteringWithoutDNSFilteringIsRefusedBeforeAnyChange) {
  org->cfg = Org(false, URL(true));
  ASSERT_FALSE(pac->Set("old pac"));
  // Both values of the flag are tried because an upgrade that fails elsewhere posts a reset, and
  // this refusal must come before that too.
  for (bool upgrade : {false, true}) {
    auto r = Make()->Configure(ctx, {.IsAppUpgrade = upgrade});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(itp::ErrInvalidITPConfiguration));
    EXPECT_EQ(r.error().Message(), "Invalid ITP configuration from server");
  }
  EXPECT_EQ(wgsAPI->PostCount(), 0u);  // not even the upgrade reset
  EXPECT_EQ(testutil::ReadAll(pacPath()), "old pac");
  EXPECT_TRUE(logs.Has("bad ITP configuration"));
}

// Each failure must come back as a structured error whose code the caller can show. A tunnel
// service code such as 3004 is passed on; a code of 0, or a failure that carries no code, becomes
// 1000.
TEST_F(ItpService, FailuresCarryTheTunnelServiceCodeOr1000) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int64_t code;
    size_t posts;
  };
  const Case cases[] = {
      {"tunnel service code",
       [this] { wgsAPI->postErr = errors::Make<wgs::Error>(500, "/tun/baseconfig", wgs::JSONErrResponse{3004, "dns", {}}); },
       3004, 1},
      {"tunnel service code 0",
       [this] { wgsAPI->postErr = errors::Make<wgs::Error>(500, "/tun/baseconfig", wgs::JSONErrResponse{0, "", {}}); },
       1000, 1},
      {"transport", [this] { wgsAPI->postErr = errors::New("connection refused"); }, 1000, 1},
      {"org config", [this] { org->err = errors::New("cloud down"); }, 1000, 0},
      {"current base config", [this] { wgsAPI->getErr = errors::New("connection refused"); }, 1000, 0},
      {"registration",
       [this] { itpAPI->registerErr = errors::New("register refused"); }, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new tunnel fake drops postErr and getErr from the case before, while the shared
    // organisation and cloud fakes have to be cleared by hand. This must precede arrange(), whose
    // lambdas reach the fake through the fixture when they run.
    wgsAPI = std::make_shared<FakeWGS>();
    org->err = {};
    itpAPI->registerErr = {};
    c.arrange();
    // Registration is requested in every case so that the last one can fail. Its expected count of
    // 0 POSTs shows that registering comes before the tunnel service is changed.
    auto r = Make()->Configure(ctx, {.IsRegistration = true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), c.code);
    EXPECT_EQ(wgsAPI->PostCount(), c.posts);
  }
  EXPECT_TRUE(logs.Has("could not configure WGS"));
  EXPECT_TRUE(logs.Has("error configuring WGS"));
}

TEST_F(ItpService, AppUpgradeFailureResetsTheTunnelService) {
  // Without a reporting token: the reset goes first, then the plain error.
  tokens->valid = false;
  auto svc = Make();
  auto r = svc->Configure(ctx, {.IsAppUpgrade = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "could not configure WGS, user is not authenticated");
  // A missing reporting token gives an ordinary error with no code, unlike the failures that
  // CodeOf() unpacks.
  EXPECT_EQ(r.error().As<vek::customerror::StructuredError>(), nullptr);
  ASSERT_EQ(wgsAPI->PostCount(), 1u);
  EXPECT_FALSE(wgsAPI->Last().is_dnsfilter_enabled);
  // The reset sends a resolver list that is present and empty, not an absent one.
  EXPECT_EQ(wgsAPI->Last().nameservers, Strings{});

  // Without the upgrade flag nothing is posted.
  r = svc->Configure(ctx, {});
  ASSERT_FALSE(r.has_value());
  // The count is still 1, from the first run, so the reset belongs to upgrades only.
  EXPECT_EQ(wgsAPI->PostCount(), 1u);

  // A failed POST on upgrade: the reset follows it.
  tokens->valid = true;
  wgsAPI->postErr = errors::New("connection refused");
  r = svc->Configure(ctx, {.IsAppUpgrade = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), 1000);
  // The total is 3: one reset from the first run, then the refused configuration and the reset
  // after it. postErr is still set, so that last reset fails too and is only logged, while the
  // caller gets the error of the first failure.
  ASSERT_EQ(wgsAPI->PostCount(), 3u);
  EXPECT_TRUE(wgsAPI->posts[1].is_dnsfilter_enabled);
  EXPECT_FALSE(wgsAPI->posts[2].is_dnsfilter_enabled);
  EXPECT_TRUE(logs.Has("error removing WGS on upgrade after failure"));
}

TEST_F(ItpService, RegistrationOnlyWhenDNSFilteringIsOn) {
  for (bool dnsOn : {false, true}) {
    SCOPED_TRACE(dnsOn);
    itpAPI->registers = 0;
    // The fake certificate service is shared by both rounds, so its list is emptied for the count
    // to be that of one round. After the loop it holds what the second round, with DNS on,
    // installed.
    certs->installs.clear();
    org->cfg = Org(dnsOn);
    auto r = Make()->Configure(ctx, {.IsRegistration = true});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(itpAPI->registers, dnsOn ? 1 : 0);
    EXPECT_EQ(certs->installs.size(), dnsOn ? 1u : 0u);
  }
  EXPECT_EQ(certs->installs[0], (std::pair<std::string, std::string>{"https://deck.example", "org-7"}));
}

// A refused address does not fail the run: it is posted as an empty string and URL filtering stays
// on. A listener on another interface would offer the local agent to the network.
TEST_F(ItpService, OnlyALoopbackListenAddressReachesTheTunnelService) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:9090", "127.0.0.1:9090"}, {"127.3.4.5:1", "127.3.4.5:1"}, {"[::1]:8080", "[::1]:8080"},
      {"", ""},
      {"0.0.0.0:8080", ""},  {"10.1.2.3:8080", ""},  {"[::]:8080", ""}, {"localhost:8080", ""},
      {"127.0.0.1", ""},     {"127.0.0.1:0", ""},    {"127.0.0.1:65536", ""}, {"127.0.0.1:80x", ""},
      {"::1:8080", ""},      {"[::1]8080", ""},
  };
  auto svc = Make();
  for (const auto& [given, posted] : cases) {
    SCOPED_TRACE(given);
    org->cfg = Org(true, URL(true, given));
    auto r = svc->Configure(ctx, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(wgsAPI->Last().url_filter_cfg.local_listen_address, posted);
    EXPECT_TRUE(wgsAPI->Last().url_filter_cfg.is_url_filter_enabled);
  }
}

// ---- Remove ----

TEST_F(ItpService, UnregisterResetsAndRemovesTheInterceptionCAs) {
  wgsAPI->current.vek_proxy_cfg = Sites({"https://a.example:443"});
  ASSERT_FALSE(pac->Set("pac"));
  // The first CA is made to fail, so the second can be removed only if the loop goes on.
  certs->failingCN = "Root CA";
  auto err = Make()->Remove(ctx, {.IsUnregister = true});
  ASSERT_FALSE(err) << err.Message();
  // Unregistering must work without the cloud's organisation data, so it is not fetched at all.
  EXPECT_EQ(org->calls, 0);
  ASSERT_EQ(wgsAPI->postedJSON.size(), 1u);
  // The hosted sites are gone and trusted_networks_config is left out altogether, while the
  // organisation's name stays, taken from the admin settings.
  EXPECT_EQ(wgsAPI->postedJSON[0],
            R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":[],"nrpt_config":false,)"
            R"("org_name":"Example Org","url_filter_cfg":{"is_url_filter_enabled":false},"vek_proxy_cfg":{}})");
  EXPECT_EQ(certs->removed, (Strings{"Root CA", "Mid CA"}));  // the failure does not stop the loop
  // The stored list is emptied even though the removal of one CA failed.
  EXPECT_TRUE(admin->Get().urlFilteringCertificates.empty());
  EXPECT_FALSE(fs::exists(pacPath()));
  EXPECT_EQ(itpAPI->Statuses(), (std::vector<std::pair<bool, std::string>>{{false, ""}}));
  EXPECT_TRUE(logs.Has("unable to remove URL filtering certificate"));
}

// The error from the tunnel service is returned, but it must not cut the cleanup short, or the
// interception CAs would stay in the trust store of a device that is no longer managed.
TEST_F(ItpService, UnregisterWhileTheTunnelServiceIsDownStillRemovesTheCAs) {
  wgsAPI->postErr = errors::New("connection refused");
  auto err = Make()->Remove(ctx, {.IsUnregister = true});
  EXPECT_EQ(err.Message(), "error removing WGS config: connection refused");
  EXPECT_EQ(certs->removed, (Strings{"Root CA", "Mid CA"}));
  EXPECT_TRUE(admin->Get().urlFilteringCertificates.empty());
  // The cloud is not told that filtering is off, because the tunnel service did not accept the
  // reset.
  EXPECT_TRUE(itpAPI->Statuses().empty());
}

// An unreachable cloud doesn't block a plain removal; the reset then carries empty trusted
// networks. Once the cloud answers again, the real ones are sent.
TEST_F(ItpService, RemoveKeepsTrustedNetworksAndTheCAsWhenNotUnregistering) {
  org->err = errors::New("cloud down");
  auto svc = Make();
  ASSERT_FALSE(svc->Remove(ctx, {.UserCode = "1234"}));
  // The empty organisation's trusted networks.
  EXPECT_EQ(wgsAPI->Last().trusted_networks_config, vek::cache::TrustedNetworksConfig{});
  org->err = {};
  ASSERT_FALSE(svc->Remove(ctx, {}));
  EXPECT_EQ(wgsAPI->Last().trusted_networks_config->ssids, Strings{"office"});
  EXPECT_TRUE(certs->removed.empty());
  EXPECT_EQ(admin->Get().urlFilteringCertificates.size(), 2u);
  // The first entry belongs to the first Remove call, which succeeded and passed the user's code
  // on although the organisation fetch had failed.
  EXPECT_EQ(itpAPI->Statuses()[0], (std::pair<bool, std::string>{false, "1234"}));
}

// ---- RemoveITP and its re-enable ----

TEST_F(ItpService, RemoveITPChangesNothingWhenTheCloudRefuses) {
  itpAPI->statusErr = errors::New("forbidden");
  auto err = Make()->RemoveITP(ctx, {.UserRequested = true, .UserCode = "c"});
  EXPECT_EQ(err.Message(), "error setting ITP status to false: forbidden");
  // The cloud is asked first, so its refusal leaves the tunnel service untouched and no deadline
  // on disk.
  EXPECT_EQ(wgsAPI->PostCount(), 0u);
  EXPECT_FALSE(fs::exists(statePath()));
  // This is twice the default delay of 150 ms, so a re-enable scheduled in spite of the refusal
  // would show up as a POST.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wgsAPI->PostCount(), 0u);
}

TEST_F(ItpService, RemoveITPSwitchesFilteringOffForAWhile) {
  auto svc = Make();
  ASSERT_TRUE(svc->Configure(ctx, {}).has_value());
  const auto before = wgsAPI->Last();
  ASSERT_FALSE(svc->RemoveITP(ctx, {.UserRequested = true, .UserCode = "c"}));
  ASSERT_EQ(wgsAPI->PostCount(), 2u);
  // The expected value starts from what was posted before and clears just the filtering fields.
  // Comparing the whole struct proves that the organisation's name, trusted networks and the rest
  // are kept.
  auto off = before;
  off.is_dnsfilter_enabled = false;
  off.external_device_id.clear();
  off.nameservers = Strings{};
  off.url_filter_cfg = wgs::URLFilterCfg{};
  EXPECT_EQ(wgsAPI->Last(), off);
  EXPECT_FALSE(fs::exists(pacPath()));
  // The deadline file may be read and written by its owner alone.
  EXPECT_EQ(testutil::Mode(statePath()), 0600);
  // The hour passes: configured again from the organisation.
  ASSERT_TRUE(Eventually([&] { return wgsAPI->PostCount() == 3; }));
  // The file is polled for because the POST can be visible a moment before the re-enable has
  // cleared its state.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(statePath()); }));
  EXPECT_TRUE(wgsAPI->Last().is_dnsfilter_enabled);
  EXPECT_TRUE(Eventually([&] { return logs.Has("re-enabling after user-requested disable"); }));
}

// A successful Configure ends the switch-off: the deadline file goes at once and the pending timer
// no longer acts. The two POSTs are the switch-off and the Configure; a third after 400 ms would
// come from the 200 ms timer.
TEST_F(ItpService, ConfigureWithinTheHourStopsTheReenable) {
  auto svc = Make(200ms);
  ASSERT_FALSE(svc->RemoveITP(ctx, {.UserRequested = true}));
  ASSERT_TRUE(svc->Configure(ctx, {}).has_value());
  EXPECT_FALSE(fs::exists(statePath()));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(wgsAPI->PostCount(), 2u);
  EXPECT_FALSE(logs.Has("re-enabling after user-requested disable"));
}

// In the time line, the first switch-off at 0 ms would end at 400 ms. The second at about 250 ms
// moves the end to about 650 ms. At 500 ms there must still be just two POSTs, which shows that
// the first timer was replaced and not merely joined by another.
TEST_F(ItpService, SecondSwitchOffRestartsTheHour) {
  auto svc = Make(400ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(svc->RemoveITP(ctx, {.UserRequested = true}));
  std::this_thread::sleep_for(250ms);
  ASSERT_FALSE(svc->RemoveITP(ctx, {.UserRequested = true}));
  const auto second = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(t0 + 500ms);
  // On a slow machine the second delay may itself have run out by now, and a third POST would be
  // right. The check is skipped then, so that the test doesn't fail on timing.
  if (std::chrono::steady_clock::now() < second + 400ms) EXPECT_EQ(wgsAPI->PostCount(), 2u);
  ASSERT_TRUE(Eventually([&] { return wgsAPI->PostCount() == 3; }));
  // A leftover first timer would add a fourth POST, so the count is taken again after the
  // re-enable.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wgsAPI->PostCount(), 3u);
}

// Stopping a timer is not enough when its callback has already started and is waiting for the
// lock. Once it gets the lock it must notice that a newer change was made and do nothing, or it
// would switch filtering back on against that change.
TEST_F(ItpService, ReenableThatFiredDuringANewerChangeIsSuperseded) {
  auto svc = Make(100ms);
  ASSERT_FALSE(svc->RemoveITP(ctx, {.UserRequested = true}));
  // A newer switch-off holds the lock (waiting for the cloud) while the timer fires.
  itpAPI->statusGate.Close();
  std::thread newer([&] { EXPECT_FALSE(svc->RemoveITP(ctx, {.UserRequested = false})); });
  // The newer call is now known to be inside its change, so the timer can't slip in before it.
  ASSERT_TRUE(Eventually([&] { return itpAPI->statusGate.Waiting() == 1; }));
  // The re-enable logs this line before it waits for the lock, so the message can appear while the
  // gate is still closed. Opening the gate only now forces the order that the test is about.
  ASSERT_TRUE(Eventually([&] { return logs.Has("re-enabling after user-requested disable"); }));
  itpAPI->statusGate.Open();
  newer.join();
  ASSERT_TRUE(Eventually([&] { return logs.Has("ITP re-enable superseded, skipping"); }));
  // The two POSTs are the two switch-offs; the superseded re-enable made none.
  EXPECT_EQ(wgsAPI->PostCount(), 2u);
  EXPECT_FALSE(wgsAPI->Last().is_dnsfilter_enabled);
}

// ---- the switch-off across a restart ----

TEST_F(ItpService, SwitchOffSurvivesARestart) {
  struct Case {
    const char* name;
    std::string state;  // empty: no file
    std::chrono::nanoseconds reenableAfter;
    std::chrono::milliseconds notBefore;
    bool reenables;
  };
  // A deadline further off than one delay is cut down to the delay: with 10h on file and a delay
  // of 300ms, filtering is back after about 300 ms, so a changed clock can't keep it off. A file
  // that can't be parsed counts as already due, which errs towards filtering being on. No file
  // means no switch-off was pending.
  const Case cases[] = {
      {"past deadline", DeadlineIn(-5min), 1h, 0ms, true},
      {"future deadline", DeadlineIn(300ms), 1h, 150ms, true},
      {"deadline beyond one delay", DeadlineIn(10h), 300ms, 150ms, true},
      {"unreadable", "{\"deadlineUnixMs\": \"soon\"", 1h, 0ms, true},
      {"no file", "", 1h, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wgsAPI = std::make_shared<FakeWGS>();
    fs::remove(statePath());
    // The file has to be in place before Make(), since the service picks up a pending switch-off
    // when it is created.
    if (!c.state.empty()) WriteState(c.state);
    auto svc = Make(c.reenableAfter);
    // Halfway through the 300 ms wait nothing may have been posted, which tells a kept deadline
    // from an immediate re-enable.
    if (c.notBefore > 0ms) {
      std::this_thread::sleep_for(c.notBefore);
      EXPECT_EQ(wgsAPI->PostCount(), 0u);
    }
    if (c.reenables) {
      ASSERT_TRUE(Eventually([&] { return wgsAPI->PostCount() == 1; }));
      EXPECT_TRUE(wgsAPI->Last().is_dnsfilter_enabled);
      EXPECT_TRUE(Eventually([&] { return !fs::exists(statePath()); }));
      // After a restart the tunnel service may not be up yet, so the re-enable waits for it before
      // configuring.
      EXPECT_GE(wgsAPI->readyWaits, 1);
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(wgsAPI->PostCount(), 0u);
    }
  }
}

// Both ways of ending a switch-off, Configure and Remove, must delete the deadline file. If one
// left it behind, the next start would switch filtering on again although the user or
// administrator had since settled its state.
TEST_F(ItpService, RestartAfterTheSwitchOffEndedDoesNotSwitchBack) {
  {
    auto svc = Make(1h);
    ASSERT_FALSE(svc->RemoveITP(ctx, {.UserRequested = true}));
    ASSERT_TRUE(fs::exists(statePath()));
    ASSERT_TRUE(svc->Configure(ctx, {}).has_value());
    EXPECT_FALSE(fs::exists(statePath()));
    ASSERT_FALSE(svc->RemoveITP(ctx, {.UserRequested = true}));
    ASSERT_FALSE(svc->Remove(ctx, {}));
    EXPECT_FALSE(fs::exists(statePath()));
  }
  // The first service is gone by now, so the count can't move because of it. Only the start of the
  // second one could raise it.
  const size_t posts = wgsAPI->PostCount();
  auto svc = Make(1h);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wgsAPI->PostCount(), posts);
}

// ---- forwarding ----

TEST_F(ItpService, ForwardingFollowsTheSavedURLFilterFlag) {
  auto svc = Make();
  SavedURLFilter(false);
  svc->ForwardVantorsAndExcludeDomains(ctx);
  // The saved flag governs vantors alone; exclude domains go out with URL filtering off as well.
  EXPECT_TRUE(wgsAPI->vantors.empty());
  EXPECT_EQ(wgsAPI->excludes.size(), 1u);
  SavedURLFilter(true);
  itpAPI->vantorErr = errors::New("cloud down");
  svc->ForwardVantorsAndExcludeDomains(ctx);
  // A failed vantor fetch sends no vantors, but does not keep the exclude domains from being sent.
  EXPECT_TRUE(wgsAPI->vantors.empty());
  EXPECT_EQ(wgsAPI->excludes.size(), 2u);
  // Without a valid reporting token nothing is forwarded, so the count of exclude domains stays at
  // 2 even though the vantor error is cleared.
  tokens->valid = false;
  itpAPI->vantorErr = {};
  svc->ForwardVantorsAndExcludeDomains(ctx);
  EXPECT_EQ(wgsAPI->excludes.size(), 2u);
}

// ---- hosted-website proxy ----

TEST_F(ItpService, RefreshPostsOnlyAChange) {
  struct Case {
    const char* name;
    std::optional<wgs::VEKProxyConfig> current;
    wgs::VEKProxyConfig given;
    bool posted;
    bool enabled;
  };
  auto withPAC = Sites({"https://a.example:443"});
  // An upstream PAC that is present but empty is not equal to an absent one, so this differs from
  // Sites() with the same list and must be posted.
  withPAC.upstream_pac = "";
  // Two settings are equal only when their optional fields match in presence as well as in value.
  // The answer's enabled flag depends on the given list having entries, not on whether anything
  // was posted.
  const Case cases[] = {
      {"same sites", Sites({"https://a.example:443"}), Sites({"https://a.example:443"}), false, true},
      {"other sites", Sites({"https://a.example:443"}), Sites({"https://b.example:443"}), true, true},
      {"empty list while running", Sites({"https://a.example:443"}), Sites({}), true, false},
      {"present empty list against absent list", wgs::VEKProxyConfig{}, Sites({}), true, false},
      {"absent settings never equal", std::nullopt, wgs::VEKProxyConfig{}, true, false},
      {"absent against present empty PAC", Sites({"https://a.example:443"}), withPAC, true, true},
      {"both empty", wgs::VEKProxyConfig{}, wgs::VEKProxyConfig{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wgsAPI = std::make_shared<FakeWGS>();
    // This field has nothing to do with the proxy. It must come back in the POST, which shows that
    // the refresh changes one section of the current configuration and doesn't build a new one.
    wgsAPI->current.org_name = "kept";
    wgsAPI->current.vek_proxy_cfg = c.current;
    auto svc = Make();
    // The mark is set after Make(), which replaces the manager. It must be cleared in every case,
    // including those where nothing is posted.
    ASSERT_FALSE(enforce->SetIsDisabledByUser(true));
    auto r = svc->ConfigureVEKProxy(ctx, c.given);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->vekProxyEnabled, c.enabled);
    EXPECT_EQ(wgsAPI->PostCount(), c.posted ? 1u : 0u);
    if (c.posted) {
      EXPECT_EQ(wgsAPI->Last().vek_proxy_cfg, c.given);
      EXPECT_EQ(wgsAPI->Last().org_name, "kept");
    }
    EXPECT_FALSE(enforce->IsDisabledByUser());
  }
}

TEST_F(ItpService, RefreshRefusesANonLoopbackListenAddress) {
  auto svc = Make();
  ASSERT_FALSE(enforce->SetIsDisabledByUser(true));
  for (const char* addr : {"0.0.0.0", "192.0.2.1", "::", "localhost", "127.0.0.1:80"}) {
    SCOPED_TRACE(addr);
    auto cfg = Sites({"https://a.example:443"});
    cfg.proxy_listen_address = addr;
    auto r = svc->ConfigureVEKProxy(ctx, cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("only a loopback address is accepted"), std::string::npos);
  }
  EXPECT_EQ(wgsAPI->PostCount(), 0u);
  // A refused refresh must not count as the proxy being enabled again, so the user's mark stays.
  EXPECT_TRUE(enforce->IsDisabledByUser());
  for (const char* addr : {"127.0.0.1", "127.0.0.9", "::1"}) {
    SCOPED_TRACE(addr);
    auto cfg = Sites({"https://a.example:443"});
    cfg.proxy_listen_address = addr;
    ASSERT_TRUE(svc->ConfigureVEKProxy(ctx, cfg).has_value());
    EXPECT_EQ(wgsAPI->Last().vek_proxy_cfg->proxy_listen_address, addr);
  }
}

TEST_F(ItpService, DisableWhileOffPostsButSchedulesNothing) {
  // The section is present but has no sites, which counts as the proxy being off.
  wgsAPI->current.vek_proxy_cfg = wgs::VEKProxyConfig{};
  auto svc = Make(100ms);
  ASSERT_FALSE(svc->RemoveVEKProxy(ctx));
  // The empty section is posted even though nothing was running. There is nothing to bring back,
  // though, so no mark is set and no re-enable is scheduled.
  ASSERT_EQ(wgsAPI->PostCount(), 1u);
  EXPECT_NE(wgsAPI->postedJSON[0].find(R"("vek_proxy_cfg":{})"), std::string::npos);
  EXPECT_FALSE(enforce->IsDisabledByUser());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wgsAPI->PostCount(), 1u);
  EXPECT_EQ(services->calls, 0);
}

TEST_F(ItpService, DisableWhileOnComesBackFromTheCloudAfterTheDelay) {
  wgsAPI->current.vek_proxy_cfg = Sites({"https://a.example:443"});
  auto svc = Make(150ms);
  ASSERT_FALSE(svc->RemoveVEKProxy(ctx));
  EXPECT_TRUE(enforce->IsDisabledByUser());
  EXPECT_EQ(wgsAPI->Last().vek_proxy_cfg, wgs::VEKProxyConfig{});
  ASSERT_TRUE(Eventually([&] { return wgsAPI->PostCount() == 2; }));
  // The sites come from a fresh fetch from the cloud and not from what was running before, so
  // changes made during the pause are picked up.
  EXPECT_EQ(wgsAPI->Last().vek_proxy_cfg, Sites({"https://wiki.corp.example:443"}));
  // The mark is cleared only after the POST has succeeded, so it may lag a little behind the count
  // seen above.
  EXPECT_TRUE(Eventually([&] { return !enforce->IsDisabledByUser(); }));
}

TEST_F(ItpService, MarkFollowsWhatTheTunnelServiceReallyHas) {
  // A disable whose POST fails leaves the mark clear.
  wgsAPI->current.vek_proxy_cfg = Sites({"https://a.example:443"});
  wgsAPI->postErr = errors::New("connection refused");
  auto svc = Make(100ms);
  auto err = svc->RemoveVEKProxy(ctx);
  EXPECT_EQ(err.Message(), "error removing VEK proxy config: connection refused");
  // The proxy is still running at the tunnel service, so a mark saying that the user disabled it
  // would be untrue.
  EXPECT_FALSE(enforce->IsDisabledByUser());

  // A re-enable whose fetch fails leaves the mark set.
  wgsAPI->postErr = {};
  services->err = errors::New("cloud down");
  // The failed POST left the sites in place, so this second call again finds the proxy on and
  // schedules a re-enable.
  ASSERT_FALSE(svc->RemoveVEKProxy(ctx));
  ASSERT_TRUE(enforce->IsDisabledByUser());
  ASSERT_TRUE(Eventually([&] { return logs.Has("re-enable failed"); }));
  EXPECT_TRUE(enforce->IsDisabledByUser());
  EXPECT_EQ(wgsAPI->Last().vek_proxy_cfg, wgs::VEKProxyConfig{});
}

// Both calls stop the pending re-enable but leave different marks: enabling clears it, while
// unregistering leaves it as it was. Enabling doesn't bring the sites back by itself, so the last
// configuration is empty in both rounds.
TEST_F(ItpService, EnableOrUnregisterWithinTheHourStopsTheReenable) {
  for (bool unregister : {false, true}) {
    SCOPED_TRACE(unregister);
    wgsAPI = std::make_shared<FakeWGS>();
    wgsAPI->current.vek_proxy_cfg = Sites({"https://a.example:443"});
    services->calls = 0;
    auto svc = Make(150ms);
    ASSERT_FALSE(svc->RemoveVEKProxy(ctx));
    if (unregister) {
      ASSERT_FALSE(svc->Remove(ctx, {.IsUnregister = true}));
    } else {
      ASSERT_FALSE(svc->EnableVEKProxy(ctx));
    }
    const size_t posts = wgsAPI->PostCount();
    // More than twice the 150 ms delay passes here; a timer still alive would have fetched the
    // sites and posted them.
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(wgsAPI->PostCount(), posts);
    EXPECT_EQ(services->calls, 0);
    EXPECT_EQ(enforce->IsDisabledByUser(), unregister);
    EXPECT_EQ(wgsAPI->Last().vek_proxy_cfg, wgs::VEKProxyConfig{});
  }
}

TEST_F(ItpService, EnableFailsWhenTheMarkCannotBeWritten) {
  // A regular file stands where the path needs a directory, so the write fails for any user.
  // Removing permissions would not stop a test that runs as root.
  std::ofstream(dir.path() / "blocked") << "";
  enforcePath = (dir.path() / "blocked" / "enforce-proxy.json").string();
  auto err = Make()->EnableVEKProxy(ctx);
  // rfind with position 0 matches only at the start of the string, which makes this a prefix
  // check. The rest of the message is left open and is printed if the check fails.
  EXPECT_EQ(err.Message().rfind("error clearing enforce proxy disabled flag: error writing enforce proxy config", 0),
            0u)
      << err.Message();
}

// An exception that leaves a thread's function ends the whole process, so the re-enable must catch
// it and log its text along with the name of what was being re-enabled.
TEST_F(ItpService, ExceptionInAReenableIsCaught) {
  wgsAPI->current.vek_proxy_cfg = Sites({"https://a.example:443"});
  services->throwIt = true;
  auto svc = Make(50ms);
  ASSERT_FALSE(svc->RemoveVEKProxy(ctx));
  ASSERT_TRUE(Eventually([&] { return logs.Has("panic in re-enable timer"); }));
  auto e = logs.With("panic in re-enable timer")[0];
  EXPECT_EQ(e.value("target", ""), "VEK proxy");
  EXPECT_EQ(e.value("r", ""), "services exploded");
  // The service goes on.
  services->throwIt = false;
  // This call shows that the exception left no lock held and the service still usable.
  EXPECT_FALSE(svc->EnableVEKProxy(ctx));
}

// ---- concurrency ----

TEST_F(ItpService, ChangesNeverOverlapAtTheTunnelService) {
  // The delay keeps each POST in progress long enough for a second one to run into it if the
  // service did not hold its lock across the whole change.
  wgsAPI->postDelay = 20ms;
  wgsAPI->current.vek_proxy_cfg = Sites({"https://a.example:443"});
  auto svc = Make(1h);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 3; ++j) {
        // The sum shifts each thread's starting point: thread 0 runs cases 0, 1, 2 and thread 3
        // runs 3, 0, 1. Over the twelve calls each kind of change comes up three times, mixed
        // across the threads.
        switch ((i + j) % 4) {
          case 0: (void)svc->Configure(ctx, {}); break;
          case 1: (void)svc->ConfigureVEKProxy(ctx, Sites({"https://s" + std::to_string(j) + ".example:443"})); break;
          case 2: (void)svc->RemoveVEKProxy(ctx); break;
          default: (void)svc->RemoveITP(ctx, {.UserRequested = true}); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wgsAPI->overlapped);
  // Twelve calls are made, but a refresh that finds nothing new posts nothing, so the bound is a
  // little lower. It guards against a run that avoids overlap merely because most calls failed
  // early.
  EXPECT_GE(wgsAPI->PostCount(), 10u);
}

}  // namespace
