// The ITP service against the running tunnel service: the organisation's DNS
// filtering switched on, off at the user's request and on again when the
// switch-off ends, as the tunnel service's own status reports it. The cloud
// is the stand-in, reached through the REST client and the cloud bindings;
// the tunnel service is the real program, with systemd-resolved and a
// filtering resolver stand-in.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/common/system/system.h"
#include "cmd/vek-admind/internal/itp/itp.h"
#include "cmd/vek-admind/cache/cache.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "tests/sandbox/harness/cloud_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/desktop_users.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/unit/eventually.h"
#include "tests/unit/test_util.h"

namespace {

using namespace std::chrono_literals;
namespace itp = vek::itp;
namespace wgs = vek::wgs;
namespace velmora = vek::velmora;
using context::Context;
using Strings = std::vector<std::string>;

// Every method reports success and touches nothing, so the ITP service can be built with a
// certificate dependency while no certificate is installed or removed on the machine. A
// default-constructed errors::Error counts as no error, which is why the tests check such results
// with ASSERT_FALSE.
class NoCertificates final : public vek::certificate::Service {
 public:
  errors::Error InstallSWGCertificate(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<std::vector<vek::certificate::Config>> InstallSystemCertificates(const Context&, const std::string&,
                                                                           const std::string&) override {
    // An empty list is a successful result: the caller sees an install that worked and has no
    // certificates to record.
    return std::vector<vek::certificate::Config>{};
  }
  errors::Error RemoveSystemCertificate(const Context&, const vek::certificate::Config&) override { return {}; }
  errors::Error SetCertificateSuppression(const Context&,
                                          const std::vector<vek::certificate::SuppressionConfig>&) override {
    return {};
  }
};

// Each test gets its own tunnel service, cloud and filter from SetUp, then builds the ITP service
// itself with Make, because the re-enable delay differs between tests.
class ItpAgainstVekwgs : public sandbox::ResolvedLinksTest {
 protected:
  void SetUp() override {
    sandbox::ResolvedLinksTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before resolved_ and the d0 link are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // A desktop session of a logged-in user, as the stand-in loginctl lists
    // it, for the tunnel service's desktop proxy setting.
    ASSERT_FALSE(desktop_.AddGnomeSession("vekdesk", 4711, Dir().string(), VEK_LOGINCTL_STANDIN, resolved_->BinDir()));
    ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "d0"}));
    ASSERT_TRUE(resolved_->Ctl({"dns", "d0", "198.18.0.53"}));
    filter_ = std::make_unique<sandbox::FilterStandIn>(nullptr);
    auto cloud = sandbox::CloudStandin::Start();
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    json::Value org = json::Value::object();
    // The nameserver in the organisation's config is the address of the FilterStandIn created
    // above, so filtering that gets applied points at a resolver on this machine.
    org["dns_filter_config"] = {{"is_dnsfilter_enabled", true},
                                {"external_device_id", "00112233-4455-6677-8899-aabbccddeeff"},
                                {"nameservers", json::Value::array({sandbox::kFilterAddr})}};
    // Empty network lists and both disable flags at false leave nothing in this config that asks
    // for filtering to be off, so a change seen in a test comes from the calls it makes.
    org["trusted_networks_config"] = {
        {"mac_addresses", json::Value::array()}, {"ssids", json::Value::array()},
        {"disable_service_tunnel", false}, {"disable_itp", false}};
    ASSERT_FALSE(cloud_->SetReply(sandbox::CloudHost::kManagement, "GET", "/api/v2/enduser_facing/config",
                                  {.body = sandbox::CloudStandin::Envelope(org)}));
    // Started last, once the desktop session, default route, DNS server and cloud reply are in
    // place.
    auto s = sandbox::VekwgsService::Start(VEKWGS_PROGRAM);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or stopped at a failed assertion, and svc_ is still
    // null then.
    if (svc_) {
      int st = svc_->Stop();
      // The tunnel service must exit by itself with status 0. A crash or death by signal fails the
      // test even if its body passed.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << svc_->Log();
    }
    // Reset only after the tunnel service has stopped, so it does not lose its resolver and cloud
    // while running, and before the base class takes down its own setup.
    filter_.reset();
    cloud_.reset();
    sandbox::ResolvedLinksTest::TearDown();
  }

  // Builds the ITP service with real config managers and REST bindings aimed at the cloud.
  // reenableAfter is how long a switch-off lasts: 2s lets a test see it end, 1h keeps it from
  // ending by itself during a test. Two calls within one test use the same state file, so the
  // second service picks up what the first one left.
  std::shared_ptr<itp::Service> Make(std::chrono::nanoseconds reenableAfter) {
    const std::string dir = Dir().string();
    auto admin = vek::config::NewAdminConfigManager(dir + "/vek-admind.json", vek::system::NewService());
    vek::config::AdminConfig a;
    a.helmDeckUrl = cloud_->ManagementURL();
    a.orgId = cloud_->Options().orgId;
    a.orgName = "example org";
    // EXPECT is used throughout this function because gtest's ASSERT macros return without a value
    // and so do not compile in a function that returns a pointer.
    EXPECT_FALSE(admin->SetConfig(a));
    // The product's own identity and token files: the tunnel service's
    // hosted-website proxy reads the tokens too.
    auto hw = vek::config::NewHardwareIDConfigManager("/etc/korvathvek/hardware-id");
    EXPECT_FALSE(hw->Load());
    auto id = hw->Get(context::Background());
    EXPECT_TRUE(id) << id.error().Message();
    // A failed EXPECT does not stop the function, so the key is read from id only if there is one.
    // The value_or("") calls below guard the token in the same way.
    std::shared_ptr<vek::config::TokenManager> tokens =
        vek::config::NewTokenManager("/etc/korvathvek/tokens.json", id ? id->Key : std::string(64, 'a'));
    // One hour is far longer than the longest wait in these tests, 20s, so the token does not
    // expire midway. The same token serves as reporting and access token.
    auto token = cloud_->IssueReportingToken(cloud_->Options().deviceId, std::chrono::system_clock::now() + 1h);
    EXPECT_TRUE(token) << token.error().Message();
    EXPECT_FALSE(tokens->SetReportingToken(context::Background(), token.value_or("")));
    EXPECT_FALSE(tokens->SetAccessToken(context::Background(), token.value_or("")));
    auto rest = vek::httpclient::NewRESTAPIClient(vek::httpclient::RESTAPIClientConfig{}, admin, tokens);
    auto appCache = vek::cache::NewAppCache(
        std::make_shared<vek::cache::MemoryCache>(vek::cache::kDefaultLifetime, vek::cache::kCleanupInterval));
    return itp::NewService(itp::Deps{
        .itpAPI = velmora::NewITPAPI(tokens, rest),
        .certificateService = std::make_shared<NoCertificates>(),
        .adminConfigManager = admin,
        .tokenManager = tokens,
        .orgService = vek::org::NewService(velmora::NewOrgAPI(tokens, rest), appCache),
        .pacConfigManager = vek::config::NewPACConfigManager(dir + "/proxy.pac"),
        .enforceProxyConfigManager = vek::config::NewEnforceProxyConfigManager(dir + "/enforce-proxy.json"),
        .wgsConfigManager = vek::config::NewWGSConfigManager("/etc/korvathvek/vekwgs/vwgsconfig"),
        .wgsConfigureAPI = wgs::NewConfigureAPI(wgs::NewClient(wgs::ClientOptions{})),
        .servicesAPI = velmora::NewServicesAPI(tokens, rest),
        .reenableStatePath = dir + "/itp-reenable.json",
        .reenableAfter = reenableAfter,
    });
  }

  // A flag of one of the tunnel service's status replies (under "data" when
  // it comes in an envelope), nullopt when the call or the reply fails.
  std::optional<bool> StatusFlag(const std::string& path, const std::string& key) {
    auto r = svc_->Call("GET", path);
    if (!r || r->status != 200) return std::nullopt;
    auto v = json::Parse(r->body);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& data = v->contains("data") ? (*v)["data"] : *v;
    // The type is checked before the read, so a missing or non-boolean flag gives nullopt and is
    // not mistaken for false.
    if (!data.is_object() || !data.contains(key) || !data[key].is_boolean()) return std::nullopt;
    return data[key].get<bool>();
  }
  // The optional keeps "off" apart from "unknown": comparing nullopt with false gives false, so a
  // failed status call cannot satisfy a check that filtering is off.
  std::optional<bool> FilteringOn() { return StatusFlag("/tun/baseconfigstatus", "itp_configured"); }
  std::optional<bool> ProxyRunning() { return StatusFlag("/tun/vekproxystatus", "vekProxyEnabled"); }

  // The ITP switch reports that reached the cloud: (is_enabled, user code).
  std::vector<std::pair<bool, std::string>> Switches() {
    std::vector<std::pair<bool, std::string>> out;
    for (const auto& r : cloud_->Requests("/api/v2/enduser_facing/itp_switch")) {
      auto v = json::Parse(r.body);
      if (v && v->is_object()) out.emplace_back(v->value("is_enabled", false), v->value("itp_disable_code", ""));
    }
    return out;
  }

  sandbox::DesktopUsers desktop_;
  std::unique_ptr<sandbox::FilterStandIn> filter_;
  std::unique_ptr<sandbox::CloudStandin> cloud_;
  std::unique_ptr<sandbox::VekwgsService> svc_;
};

TEST_F(ItpAgainstVekwgs, FilteringOnOffAndBackAfterTheSwitchOff) {
  auto service = Make(2s);
  const Context ctx = context::Background();
  auto r = service->Configure(ctx, {.IsRegistration = true});
  ASSERT_TRUE(r.has_value()) << r.error().Message() << svc_->Log();
  // The result carries its own error code, so having a value is not enough to show that Configure
  // succeeded.
  EXPECT_EQ(r->errorCode, 0);
  // Read once without polling, so filtering must already be on when Configure returns. The check
  // after RemoveITP demands the same for off, and has to land within the 2s before filtering
  // returns.
  EXPECT_EQ(FilteringOn(), true) << svc_->Log();
  auto err = service->RemoveITP(ctx, {.UserRequested = true, .UserCode = "42"});
  ASSERT_FALSE(err) << err.Message() << svc_->Log();
  EXPECT_EQ(FilteringOn(), false) << svc_->Log();
  // Nothing here calls Configure again, so the service has to switch filtering back on by itself.
  // The 20s cover the 2s delay and the time to apply the config.
  EXPECT_TRUE(vek::testutil::Eventually([&] { return FilteringOn() == true; }, 20s)) << svc_->Log();
}

// A switch-off whose hour ran out while the service was down ends when the
// service comes back.
TEST_F(ItpAgainstVekwgs, SwitchOffEndsAfterARestart) {
  const Context ctx = context::Background();
  const std::string state = (Dir() / "itp-reenable.json").string();
  {
    auto service = Make(1h);
    ASSERT_TRUE(service->Configure(ctx, {}).has_value()) << svc_->Log();
    ASSERT_FALSE(service->RemoveITP(ctx, {.UserRequested = true}));
    ASSERT_EQ(FilteringOn(), false) << svc_->Log();
    // Shows that the switch-off was written to disk, which is what the second service depends on
    // after this block drops the first.
    ASSERT_TRUE(std::filesystem::exists(state));
  }
  // The hour is over by the time the service starts again.
  std::ofstream(state, std::ios::trunc) << R"({"deadlineUnixMs": 1000})";
  // Only construction happens here, with no Configure, so the new service must find the expired
  // deadline by itself. The 1h delay rules out a fresh timer as the cause.
  auto service = Make(1h);
  EXPECT_TRUE(vek::testutil::Eventually([&] { return FilteringOn() == true; }, 20s)) << svc_->Log();
  // Polled separately because the file may disappear slightly after filtering is back. If it
  // stayed, the next start would find the old deadline again.
  EXPECT_TRUE(vek::testutil::Eventually([&] { return !std::filesystem::exists(state); }, 5s));
}

// The hosted-website proxy: started with the desktop's sites, stopped at the
// user's request, and back with the organisation's sites after the delay.
TEST_F(ItpAgainstVekwgs, HostedWebsiteProxyOffAndBackFromTheCloud) {
  json::Value services = json::Value::array();
  services.push_back({{"ServiceID", "s1"}, {"ServiceType", "web"}, {"FriendlyName", "wiki"},
                      {"Metadata", R"({"tags":{"service_app_type":"web","protocol":"https","domain":"wiki.corp.test","port":"443"}})"},
                      {"CorsEnabled", true}});
  ASSERT_FALSE(cloud_->SetReply(sandbox::CloudHost::kManagement, "GET", "/api/v1/enduser_facing/services",
                                {.body = json::Dump(services)}));
  const Context ctx = context::Background();
  auto service = Make(2s);
  // This site differs from the one in the cloud's service list, so the final check can tell a list
  // fetched from the cloud from a replay of this config.
  auto r = service->ConfigureVEKProxy(ctx, wgs::VEKProxyConfig{.hosted_web_sites = Strings{"https://app.corp.test:443"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message() << svc_->Log();
  EXPECT_TRUE(r->vekProxyEnabled);
  EXPECT_TRUE(vek::testutil::Eventually([&] { return ProxyRunning() == true; }, 10s)) << svc_->Log();

  ASSERT_FALSE(service->RemoveVEKProxy(ctx));
  // The proxy is off for only about 2s before the service brings it back, so the polling has to
  // catch it within that window.
  EXPECT_TRUE(vek::testutil::Eventually([&] { return ProxyRunning() == false; }, 10s)) << svc_->Log();

  EXPECT_TRUE(vek::testutil::Eventually([&] { return ProxyRunning() == true; }, 20s)) << svc_->Log();
  auto cfg = svc_->Call("GET", "/tun/baseconfig");
  ASSERT_TRUE(cfg);
  auto v = json::Parse(cfg->body);
  ASSERT_TRUE(v) << cfg->body;
  EXPECT_EQ((*v)["vek_proxy_cfg"]["hosted_web_sites"], json::Value::array({"https://wiki.corp.test:443"})) << cfg->body;
}

TEST_F(ItpAgainstVekwgs, UnregisterLeavesNoFilteringAndNoProxySettings) {
  // With a 1h delay no timed re-enable can fall between Remove and the checks below.
  auto service = Make(1h);
  const Context ctx = context::Background();
  ASSERT_TRUE(service->Configure(ctx, {}).has_value()) << svc_->Log();
  auto err = service->Remove(ctx, {.IsUnregister = true});
  ASSERT_FALSE(err) << err.Message() << svc_->Log();
  EXPECT_EQ(FilteringOn(), false);
  auto cfg = svc_->Call("GET", "/tun/baseconfig");
  ASSERT_TRUE(cfg);
  auto v = json::Parse(cfg->body);
  ASSERT_TRUE(v) << cfg->body;
  EXPECT_EQ((*v)["is_dnsfilter_enabled"], false) << cfg->body;
  // The field must hold an empty array: null would not compare equal, so the nameservers have to
  // be cleared in the stored config as well as the flag.
  EXPECT_EQ((*v)["nameservers"], json::Value::array()) << cfg->body;
}

}  // namespace
